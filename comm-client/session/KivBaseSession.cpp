#include "session/KivBaseSession.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "Kiv.EncAndDec.pb.h"
#include "KivAsyncLog.h"
#include "KivConsole.h"
#include "KivGlobalInfoManager.h"
#include "KivManagerFactory.h"
#include "KivThreadManager.h"
#include "crypto/Sm2KeyFile.h"
#include "session/KivEnvelope.h"
#include "session/KivFrame.h"

using Kiv::Business::Businessdata;
using Kiv::Business::MessageData;

namespace {

constexpr char kOwnName[] = "kivsecRovav";

// Console lines of the session layer: standard output, never the log.
void consoleLine(const char* text) { KivConsole::out().writef("%s\n", text); }

std::uint64_t nowMicroseconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 1000);
}

std::shared_ptr<KivBaseSession::AnswerCallback> answerCallbackOf(const STReqParams& params) {
    if (params.kindCallback) return params.kindCallback;
    if (!params.callback) return nullptr;
    return std::make_shared<KivBaseSession::AnswerCallback>(
        [callback = params.callback](std::string commandData, EPackDataType) {
            if (*callback) (*callback)(std::move(commandData));
        });
}

}  // namespace

KivBaseSession::KivBaseSession(int fd, std::shared_ptr<net::SocketChannel> channel)
    : m_peerNames{{Session_Local, "zuvoviz"}, {Session_Policy, "kivNetDevice"}, {Session_Audit, "kivNetLog"}},
      m_channel(std::move(channel)),
      m_fd(fd) {
    m_sessionMgr = KivManagerFactory::getInstance()->getSessionManager();
    m_message = std::make_shared<KivMessage>();
    m_threadMgr = KivManagerFactory::getInstance()->getThreadManager();
}

void KivBaseSession::bindReadHandler() {
    if (!m_channel) return;
    m_channel->onread = [session = self()](net::Buffer& buf) { session->append(buf); };
}

std::shared_ptr<KivBaseSession> KivBaseSession::self() {
    return std::static_pointer_cast<KivBaseSession>(shared_from_this());
}

void KivBaseSession::setType(ESessionType type) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_type = type;
}

ESessionType KivBaseSession::getType() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_type;
}

std::shared_ptr<net::SocketChannel> KivBaseSession::getChannel() const { return m_channel; }

KivBaseSession::~KivBaseSession() {
    if (m_refusedFrames) m_refusedFrames->end();
}

void KivBaseSession::dropFramesPastTheBound(std::string warnText) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_channel) return;
    m_channel->setWriteBoundPolicy(net::SocketChannel::WriteBoundPolicy::RefuseFrame);
    m_refusedFrames = std::make_unique<KivDropCount>(std::move(warnText));
}

void KivBaseSession::swapKeyEnd() {}

// ---- sending ----

KivBaseSession::SendScope::SendScope(KivBaseSession& session) : m_session(session) {
    m_session.m_mutex.lock();
    ++m_session.m_sendScopes;
}

KivBaseSession::SendScope::~SendScope() {
    const bool outermost = --m_session.m_sendScopes == 0;
    m_session.m_mutex.unlock();
    // Frames queued under the lock keep their order; the system call comes after it,
    // so that the session's other senders do not wait for it.
    if (outermost && m_session.m_channel) m_session.m_channel->flush();
}

void KivBaseSession::writeBody(const std::string& body) { writePieces({body}); }

bool KivBaseSession::writeEnvelope(const MessageData& head, EModuleType module, ECmdType cmd,
                                   std::string_view commandData) {
    const std::string prefix = KivEnvelope::prefixOf(head, module, cmd, commandData.size());
    return writePieces({prefix, commandData});
}

bool KivBaseSession::writePieces(std::initializer_list<std::string_view> pieces) {
    // Once encryption is on, the key never changes: the frame is built and encrypted
    // before the lock is taken, so that the session's reads and other sends do not
    // wait for it.
    if (m_encrypted.load() && m_encDec) {
        auto frame = frameOf(pieces);
        SendScope scope(*this);
        return writeWireFrame(std::move(frame));
    }
    // Only the key exchange's own frames and held requests come here: small bodies.
    std::string body;
    for (const auto piece : pieces) body += piece;
    SendScope scope(*this);
    if (waitsForKeyExchange()) {
        hold(body.size(), [this, body] { writeFrame(body); });
        return true;
    }
    return writeFrame(body);
}

void KivBaseSession::writeBody(google::protobuf::Message& msg) { writeBody(msg.SerializeAsString()); }

bool KivBaseSession::waitsForKeyExchange() const {
    // Until the key exchange is done nothing but its own frames may travel in clear.
    return m_channel && m_channel->isOpened() && !m_encrypted.load() && !m_sendingKeyExchange;
}

void KivBaseSession::hold(std::size_t bodyBytes, std::function<void()> send) {
    const bool full = m_heldSends.size() >= kMaxHeldBodies ||
                      (!m_heldSends.empty() && m_heldBytes + bodyBytes > kMaxHeldBytes);
    // A dropped request is treated as if the session did not exist: its callback goes
    // with it uncalled, and it registered nothing.
    if (full) return;
    m_heldBytes += bodyBytes;
    // A held request keeps the time it was made; only its number waits for the wire.
    m_heldSends.push_back([this, createTime = nowMicroseconds(), send = std::move(send)] {
        m_heldCreateTime = createTime;
        send();
        m_heldCreateTime.reset();
    });
}

bool KivBaseSession::writeFrame(const std::string& body) {
    SendScope scope(*this);
    if (!m_channel || !m_channel->isOpened()) return true;
    return writeWireFrame(frameOf({body}));
}

std::string KivBaseSession::frameOf(std::initializer_list<std::string_view> body) const {
    if (!m_encrypted.load()) return KivFrame::encode(body, nullptr);
    // Without crypto state an encrypted session has no wire body to give.
    return m_encDec ? KivFrame::encode(body, m_encDec.get()) : KivFrame::encode({}, nullptr);
}

bool KivBaseSession::writeWireFrame(std::string frame) {
    SendScope scope(*this);
    if (!m_channel || !m_channel->isOpened()) return true;
    if (m_channel->queue(std::move(frame))) {
        if (m_refusedFrames) m_refusedFrames->passed();
        return true;
    }
    // A channel that closes past its bound (or meanwhile) has dropped the frame as before.
    if (!m_channel->isOpened()) return true;
    if (m_refusedFrames) m_refusedFrames->dropped();
    return false;
}

void KivBaseSession::forgetRefusedRequest(std::uint32_t seq) {
    // It never was: the wire still carries 1, 2, 3 ..., and nothing waits for its answer.
    m_seq.store(static_cast<int>(seq));
    m_seqExtras.erase(static_cast<int>(seq));
    takeCallback(static_cast<int>(seq));
}

void KivBaseSession::sendHeldBodies() {
    SendScope scope(*this);
    std::deque<std::function<void()>> held;
    held.swap(m_heldSends);
    m_heldBytes = 0;
    // Each body is let go once it has been written.
    while (!held.empty()) {
        const auto send = std::move(held.front());
        held.pop_front();
        send();
    }
}

void KivBaseSession::sendKeyExchangeFrame(const std::string& body, ECmdType cmd) {
    SendScope scope(*this);
    m_sendingKeyExchange = true;
    sendReqMsg(body, cmd, Kiv::ComDefine::Module_Base, 0);
    m_sendingKeyExchange = false;
}

std::shared_ptr<MessageData> KivBaseSession::buildReqMsgHead() {
    auto head = std::make_shared<MessageData>();
    head->set_strfromuserid(kOwnName);
    const auto name = m_peerNames.find(getType());
    head->set_strtosessionid(name != m_peerNames.end() ? name->second : std::string());
    head->set_nseqid(static_cast<std::uint32_t>(m_seq.fetch_add(1)));
    head->set_ndatatype(Kiv::ComDefine::PackDataReq);
    head->set_ncreate_time(m_heldCreateTime.value_or(nowMicroseconds()));
    return head;
}

void KivBaseSession::sendReqMsg(const std::string& body, ECmdType cmd, EModuleType module, int extra) {
    SendScope scope(*this);
    if (waitsForKeyExchange()) {
        hold(body.size(), [this, body, cmd, module, extra] { sendReqMsg(body, cmd, module, extra); });
        return;
    }
    const auto head = buildReqMsgHead();
    if (extra != 0) m_seqExtras[static_cast<int>(head->nseqid())] = extra;
    if (!writeEnvelope(*head, module, cmd, body)) forgetRefusedRequest(head->nseqid());
}

void KivBaseSession::sendReqMsgWithCallback(STReqParams& params) {
    SendScope scope(*this);
    if (waitsForKeyExchange()) {
        hold(params.body.size(), [this, params]() mutable { sendReqMsgWithCallback(params); });
        return;
    }
    const auto head = buildReqMsgHead();
    if (const auto callback = answerCallbackOf(params)) {
        KIV_DEBUG << "call back bind id : " << head->nseqid();
        // Registered before the write, so that its answer cannot come first.
        std::lock_guard<std::mutex> callbacks(m_callbackMutex);
        m_callbacks[static_cast<int>(head->nseqid())] = callback;
    }
    if (!writeEnvelope(*head, params.module, params.cmd, params.body)) forgetRefusedRequest(head->nseqid());
}

std::size_t KivBaseSession::pendingCallbacks() const {
    std::lock_guard<std::mutex> callbacks(m_callbackMutex);
    return m_callbacks.size();
}

std::shared_ptr<KivBaseSession::AnswerCallback> KivBaseSession::takeCallback(int seq) {
    std::lock_guard<std::mutex> callbacks(m_callbackMutex);
    const auto pending = m_callbacks.find(seq);
    if (pending == m_callbacks.end()) return nullptr;
    auto callback = std::move(pending->second);
    m_callbacks.erase(pending);
    return callback;
}

// ---- receiving ----

void KivBaseSession::append(net::Buffer& buf) {
    // Frames are cut, decrypted and matched with their callbacks without the session
    // lock: only the key exchange takes it, so reading never waits for a send.
    std::lock_guard<std::mutex> receiving(m_receiveMutex);
    std::string_view input(buf.data(), buf.size());
    std::string frame;
    // Every frame of one read is handled in turn, also after one that was dropped.
    while (takeFrame(input, frame)) {
        if (!m_encrypted.load()) {
            openClearFrame(std::string_view(frame).substr(kFrameHeaderSize));
            continue;
        }
        const auto msg = openEncryptedFrame(std::move(frame));
        if (!msg || msg->ndatatype() == Kiv::ComDefine::PackDataAck) continue;
        KIV_DEBUG << "recv asr id: " << msg->nseqid();
        auto callback = takeCallback(static_cast<int>(msg->nseqid()));
        if (!callback) {
            queueWork(msg);
            continue;
        }
        KIV_DEBUG << "callfunc is call:" << msg->nseqid() << static_cast<std::uint64_t>(msg->bybusinessdata().size());
        queueAnswer(std::move(callback), *msg);
    }
}

bool KivBaseSession::takeFrame(std::string_view& input, std::string& frame) {
    std::string& data = m_message->data;
    if (data.size() < kFrameHeaderSize) {
        const std::size_t take = std::min(kFrameHeaderSize - data.size(), input.size());
        data.append(input.substr(0, take));
        input.remove_prefix(take);
        if (data.size() < kFrameHeaderSize) return false;
        std::copy(data.begin(), data.end(), m_message->header.begin());
        m_message->bodyLength = KivFrame::bodyLengthOf(m_message->header);
        if (m_message->bodyLength > kMaxBodyLength) {
            m_message = std::make_shared<KivMessage>();
            input = {};
            if (m_channel) m_channel->close();
            return false;
        }
        // One allocation for the whole frame instead of one copy per growth step. Pages
        // become resident only as bytes arrive, so a header alone does not make the
        // session hold more than it has received.
        data.reserve(kFrameHeaderSize + m_message->bodyLength);
    }
    const std::size_t frameSize = kFrameHeaderSize + m_message->bodyLength;
    const std::size_t take = std::min(frameSize - data.size(), input.size());
    data.append(input.substr(0, take));
    input.remove_prefix(take);
    if (data.size() < frameSize) return false;
    // The frame leaves whole: no second copy of a large body.
    frame = std::move(data);
    m_message = std::make_shared<KivMessage>();
    return true;
}

void KivBaseSession::openClearFrame(std::string_view body) {
    // Before the key exchange only the peer's key offer counts. The exchange runs under
    // the session lock, so that no send of this session overtakes its answer.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    MessageData msg;
    msg.ParseFromArray(body.data(), static_cast<int>(body.size()));
    Businessdata business;
    business.ParseFromString(msg.bybusinessdata());
    if (business.nmoduletype() == Kiv::ComDefine::Module_Base &&
        business.moduledata().ncommandid() == Kiv::ComDefine::base_publicCertDown) {
        answerKeyOffer(business.moduledata().commanddata());
    }
}

std::shared_ptr<MessageData> KivBaseSession::openEncryptedFrame(std::string&& frame) const {
    // Decrypted in place, and the business data moved on: a large body stays in one buffer.
    if (!m_encDec || !m_encDec->decryptBody(frame, kFrameHeaderSize) || frame.size() == kFrameHeaderSize) {
        return nullptr;
    }
    auto msg = std::make_shared<MessageData>();
    // A body that does not parse goes on with what was read and defaults for the rest.
    KivEnvelope::parseMessage(*msg, std::move(frame), kFrameHeaderSize);
    return msg;
}

void KivBaseSession::queueWork(std::shared_ptr<MessageData> msg) {
    auto packet = std::make_shared<STLogPacket>();
    packet->data = std::move(msg);
    // The packet holds the session until doWork has run.
    packet->func = [session = self()](std::shared_ptr<MessageData> message) { session->doWork(std::move(message)); };
    m_threadMgr->addPacket(std::move(packet));
}

void KivBaseSession::queueAnswer(std::shared_ptr<AnswerCallback> callback, MessageData& answer) {
    std::string commandData;
    if (!answer.bybusinessdata().empty()) {
        Businessdata business;
        KivEnvelope::parseBusiness(business, std::move(*answer.mutable_bybusinessdata()));
        // Moved out, not copied: answers can be batches of hundreds of kilobytes.
        if (business.has_moduledata()) commandData = std::move(*business.mutable_moduledata()->mutable_commanddata());
    }
    m_threadMgr->addWork([callback = std::move(callback), commandData = std::move(commandData),
                          kind = answer.ndatatype()]() mutable {
        if (callback && *callback) (*callback)(std::move(commandData), kind);
    });
}

// ---- key exchange ----

void KivBaseSession::answerKeyOffer(const std::string& commandData) {
    if (!m_encDec) return;
    Kiv::EncAndDec::PubKeyInfo offer;
    offer.ParseFromString(commandData);
    // A key or signature of the wrong size is refused like a bad signature.
    if (!m_encDec->verifyPeerOffer(offer.bypubkey(), offer.bypubkeysign())) {
        consoleLine("verify failed");
        return;
    }
    consoleLine("verify success");
    m_encDec->setPeerPubKey(*crypto::fixed_bytes<64>(offer.bypubkey()));

    switch (m_encDec->drawSessionKey()) {
    case KivEncDecUtil::EKeyDraw::Drawn:
        break;
    case KivEncDecUtil::EKeyDraw::OpenFailed:
        consoleLine("Failed to open /dev/urandom");
        return;
    case KivEncDecUtil::EKeyDraw::ReadFailed:
        consoleLine("Failed to read from /dev/urandom");
        KivConsole::flush(KivConsole::kEndWait);
        // No orderly stop exists; the other threads must not run exit-time destructors.
        std::_Exit(1);
    }

    auto cipher = m_encDec->encryptSessionKey();
    if (!cipher) consoleLine("enc数据失败");
    Kiv::EncAndDec::EncMsgData answer;
    answer.set_bymsg(cipher.value_or(std::string()));
    sendKeyExchangeFrame(answer.SerializeAsString(), Kiv::ComDefine::base_cmsKeyUp);

    m_encrypted.store(true);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    swapKeyEnd();
    sendHeldBodies();
}

void KivBaseSession::sendPubKey1Toclient(std::string keyPath) {
    std::error_code error;
    if (!std::filesystem::exists(keyPath, error)) {
        KIV_ERROR << "not private key";
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_encDec) return;
    Kiv::EncAndDec::PubKeyInfo offer;
    offer.set_bypubkey("");
    offer.set_bypubkeysign("");
    if (!m_encDec->generateOwnKey()) {
        consoleLine("GenerateSm2Key error");
    } else if (const auto signer = crypto::sm2_private_key_info_decrypt_from_pem(
                   keyPath, KivGlobalInfoManager::getInstance()->getKeyFilePassword());
               !signer) {
        consoleLine("密钥错误");
    } else if (const auto signedKey = m_encDec->signOwnKey(*signer)) {
        offer.set_bypubkey(crypto::bytes_string(signedKey->first));
        offer.set_bypubkeysign(crypto::bytes_string(signedKey->second));
    }
    sendKeyExchangeFrame(offer.SerializeAsString(), Kiv::ComDefine::base_publicCertDown);
}
