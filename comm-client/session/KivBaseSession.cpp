#include "session/KivBaseSession.h"

#include <cassert>
#include <chrono>
#include <cstdlib>
#include <exception>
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

void KivBaseSession::assertOnLoopThread() const {
    [[maybe_unused]] const auto loop = m_channel ? m_channel->loop() : nullptr;
    assert(!loop || loop->isInLoopThread());
}

void KivBaseSession::setType(ESessionType type) { m_type.store(type); }

ESessionType KivBaseSession::getType() const { return m_type.load(); }

std::shared_ptr<net::SocketChannel> KivBaseSession::getChannel() const { return m_channel; }

KivBaseSession::~KivBaseSession() {
    if (m_refusedFrames) m_refusedFrames->end();
}

void KivBaseSession::dropFramesPastTheBound(std::string warnText) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    if (!m_channel) return;
    m_channel->setWriteBoundPolicy(net::SocketChannel::WriteBoundPolicy::RefuseFrame);
    m_refusedFrames = std::make_unique<KivDropCount>(std::move(warnText));
}

void KivBaseSession::swapKeyEnd() {}

// ---- sending ----

void KivBaseSession::writeBody(const std::string& body) { sendBody({body}); }

void KivBaseSession::writeBody(google::protobuf::Message& msg) { writeBody(msg.SerializeAsString()); }

bool KivBaseSession::writeEnvelope(const MessageData& head, EModuleType module, ECmdType cmd,
                                   std::string_view commandData) {
    const std::string prefix = KivEnvelope::prefixOf(head, module, cmd, commandData.size());
    return sendBody({prefix, commandData});
}

void KivBaseSession::sendReqMsg(const std::string& body, ECmdType cmd, EModuleType module, int extra) {
    sendRequest({cmd, module, extra, nullptr}, body);
}

void KivBaseSession::sendReqMsgWithCallback(STReqParams& params) {
    sendRequest({params.cmd, params.module, 0, answerCallbackOf(params)}, params.body);
}

void KivBaseSession::sendRequest(Request request, std::string_view commandData) {
    {
        const auto lock = lockSendState();
        // A held request keeps the time it was made; only its number waits for the wire.
        request.createTime = nowMicroseconds();
        if (sendState() == SendState::AwaitingKeyExchange) {
            hold({std::string(commandData), std::move(request)});
            return;
        }
        queueRequest(request, commandData);
    }
    flush();
}

bool KivBaseSession::sendBody(std::initializer_list<std::string_view> pieces) {
    // Once the session has switched, the key never changes: the frame is encrypted
    // before the lock is taken, so that the session's other sends do not wait for it.
    std::optional<std::string> frame;
    if (m_encrypted.load()) frame = frameOf(pieces);
    bool taken = true;
    {
        const auto lock = lockSendState();
        switch (sendState()) {
        case SendState::AwaitingKeyExchange: {
            std::string body;
            for (const auto piece : pieces) body += piece;
            hold({std::move(body), std::nullopt});
            return true;
        }
        case SendState::Open:
            taken = frame ? queueFrame(std::move(*frame)) : queueBody(pieces);
            break;
        case SendState::Closed:
            return true;
        }
    }
    flush();
    return taken;
}

void KivBaseSession::flush() {
    // The system call comes after the lock: the session's other senders queue behind
    // it meanwhile, and the thread that is sending takes their frames along.
    if (m_channel) m_channel->flush();
}

std::unique_lock<std::mutex> KivBaseSession::lockSendState() {
    std::unique_lock<std::mutex> lock(m_sendMutex);
    m_keyExchangeEnded.wait(lock, [this] {
        return m_keyExchangeThread == std::thread::id() || m_keyExchangeThread == std::this_thread::get_id();
    });
    return lock;
}

KivBaseSession::SendState KivBaseSession::sendState() const {
    if (!m_channel || !m_channel->isOpened()) return SendState::Closed;
    // Until the exchange is done nothing but its own frames may travel.
    if (m_keyExchangeDone || m_keyExchangeThread == std::this_thread::get_id()) return SendState::Open;
    return SendState::AwaitingKeyExchange;
}

void KivBaseSession::hold(HeldSend send) {
    const bool full = m_heldSends.size() >= kMaxHeldBodies ||
                      (!m_heldSends.empty() && m_heldBytes + send.data.size() > kMaxHeldBytes);
    // A dropped request is treated as if the session did not exist: its callback goes
    // with it uncalled, and it registered nothing.
    if (full) return;
    m_heldBytes += send.data.size();
    m_heldSends.push_back(std::move(send));
}

std::shared_ptr<MessageData> KivBaseSession::buildReqMsgHead(std::uint64_t createTime) {
    auto head = std::make_shared<MessageData>();
    head->set_strfromuserid(kOwnName);
    const auto name = m_peerNames.find(getType());
    head->set_strtosessionid(name != m_peerNames.end() ? name->second : std::string());
    head->set_nseqid(m_seq++);
    head->set_ndatatype(Kiv::ComDefine::PackDataReq);
    head->set_ncreate_time(createTime);
    return head;
}

void KivBaseSession::queueRequest(const Request& request, std::string_view commandData) {
    const auto head = buildReqMsgHead(request.createTime);
    const int seq = static_cast<int>(head->nseqid());
    // The record is sendReqMsgWithCallback's, also for a request that was held.
    if (request.callback) {
        KIV_LOG_AS(KivAsyncLog::LogLevel::DEBUG, "sendReqMsgWithCallback") << "call back bind id : " << head->nseqid();
    }
    {
        // Registered before the frame is queued, so that its answer cannot come first.
        std::lock_guard<std::mutex> answers(m_answersMutex);
        if (request.extra != 0) rememberExtra(seq, request.extra);
        if (request.callback) m_callbacks[seq] = request.callback;
    }
    const std::string prefix = KivEnvelope::prefixOf(*head, request.module, request.cmd, commandData.size());
    if (queueBody({prefix, commandData})) return;
    // It never was: the wire still carries 1, 2, 3 ..., and nothing waits for its answer.
    m_seq = head->nseqid();
    takeCallback(seq);
    takeExtra(seq);
}

void KivBaseSession::rememberExtra(int seq, int extra) {
    m_seqExtras[seq] = extra;
    if (m_seqExtras.size() <= kMaxSeqExtras) return;
    // The oldest number is the one that follows the newest round the circle: the lowest
    // until the numbers wrap.
    auto oldest = m_seqExtras.upper_bound(seq);
    if (oldest == m_seqExtras.end()) oldest = m_seqExtras.begin();
    m_seqExtras.erase(oldest);
}

std::optional<int> KivBaseSession::takeExtra(int seq) {
    std::lock_guard<std::mutex> answers(m_answersMutex);
    const auto remembered = m_seqExtras.find(seq);
    if (remembered == m_seqExtras.end()) return std::nullopt;
    const int extra = remembered->second;
    m_seqExtras.erase(remembered);
    return extra;
}

bool KivBaseSession::queueBody(std::initializer_list<std::string_view> pieces) {
    if (!m_channel || !m_channel->isOpened()) return true;
    return queueFrame(frameOf(pieces));
}

std::string KivBaseSession::frameOf(std::initializer_list<std::string_view> body) const {
    if (!m_encrypted.load()) return KivFrame::encode(body, nullptr);
    // Without crypto state an encrypted session has no wire body to give.
    return m_encDec ? KivFrame::encode(body, m_encDec.get()) : KivFrame::encode({}, nullptr);
}

bool KivBaseSession::queueFrame(std::string frame) {
    if (m_channel->queue(std::move(frame))) {
        if (m_refusedFrames) m_refusedFrames->passed();
        return true;
    }
    // A channel that closes past its bound (or meanwhile) has dropped the frame as before.
    if (!m_channel->isOpened()) return true;
    if (m_refusedFrames) m_refusedFrames->dropped();
    return false;
}

std::size_t KivBaseSession::pendingCallbacks() const {
    std::lock_guard<std::mutex> answers(m_answersMutex);
    return m_callbacks.size();
}

std::shared_ptr<KivBaseSession::AnswerCallback> KivBaseSession::takeCallback(int seq) {
    std::lock_guard<std::mutex> answers(m_answersMutex);
    const auto pending = m_callbacks.find(seq);
    if (pending == m_callbacks.end()) return nullptr;
    auto callback = std::move(pending->second);
    m_callbacks.erase(pending);
    return callback;
}

// ---- receiving ----

void KivBaseSession::append(net::Buffer& buf) {
    // Reads come one at a time on the loop thread. Frames are cut, decrypted and matched
    // with their callbacks without the send lock, which only a key offer's read takes.
    assertOnLoopThread();
    std::string_view input(buf.data(), buf.size());
    std::string frame;
    // Every frame of one read is handled in turn, also after one that was dropped.
    while (takeFrame(input, frame)) {
        if (!m_encrypted.load()) {
            // An exchange that closed the connection ends the read.
            if (!openClearFrame(std::string_view(frame).substr(kFrameHeaderSize))) return;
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

bool KivBaseSession::openClearFrame(std::string_view body) {
    // Before the key exchange only the peer's key offer counts.
    MessageData msg;
    msg.ParseFromArray(body.data(), static_cast<int>(body.size()));
    Businessdata business;
    business.ParseFromString(msg.bybusinessdata());
    if (business.nmoduletype() != Kiv::ComDefine::Module_Base ||
        business.moduledata().ncommandid() != Kiv::ComDefine::base_publicCertDown) {
        return true;
    }
    {
        const KeyExchangeScope exchange(*this);
        if (!verifyKeyOffer(business.moduledata().commanddata())) return true;
        if (!answerKeyOffer()) return false;
        switchToEncryption();
        releaseHeldSends();
    }
    // The released frames go out after the exchange has ended, so that the sends it
    // kept waiting do not also wait for this system call.
    flush();
    return true;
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
// Every step runs on the loop thread; the answering half does so inside the read that
// brought the offer, so the connection reads nothing else meanwhile.

bool KivBaseSession::verifyKeyOffer(const std::string& commandData) {
    assertOnLoopThread();
    if (!m_encDec) return false;
    Kiv::EncAndDec::PubKeyInfo offer;
    offer.ParseFromString(commandData);
    // A key or signature of the wrong size is refused like a bad signature.
    if (!m_encDec->verifyPeerOffer(offer.bypubkey(), offer.bypubkeysign())) {
        consoleLine("verify failed");
        return false;
    }
    consoleLine("verify success");
    m_encDec->setPeerPubKey(*crypto::fixed_bytes<64>(offer.bypubkey()));
    return true;
}

bool KivBaseSession::answerKeyOffer() {
    assertOnLoopThread();
    switch (m_encDec->drawSessionKey()) {
    case KivEncDecUtil::EKeyDraw::Drawn:
        break;
    case KivEncDecUtil::EKeyDraw::OpenFailed:
        consoleLine("Failed to open /dev/urandom");
        // Left in clear, the session could never carry a frame: the connection closes,
        // and the local ones come back by their reconnect rule for a fresh exchange.
        if (m_channel) m_channel->close();
        return false;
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
    // Queued and flushed before the switch: the last clear frame.
    sendReqMsg(answer.SerializeAsString(), Kiv::ComDefine::base_cmsKeyUp, Kiv::ComDefine::Module_Base, 0);
    return true;
}

void KivBaseSession::switchToEncryption() {
    assertOnLoopThread();
    m_encrypted.store(true);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    // The first encrypted frames, ahead of everything held.
    swapKeyEnd();
}

void KivBaseSession::releaseHeldSends() {
    assertOnLoopThread();
    // Gone after the lock: a refused request's callback may hold the last reference to
    // another session.
    std::deque<HeldSend> held;
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_keyExchangeDone = true;
    held.swap(m_heldSends);
    m_heldBytes = 0;
    // A request takes its number now, so that numbers rise on the wire; each body is
    // let go once its frame is queued.
    for (auto& send : held) {
        if (send.request) {
            queueRequest(*send.request, send.data);
        } else {
            queueBody({send.data});
        }
        std::string().swap(send.data);
    }
}

KivBaseSession::KeyExchangeScope::KeyExchangeScope(KivBaseSession& session)
    : m_session(session), m_exceptionsBefore(std::uncaught_exceptions()) {
    const auto lock = m_session.lockSendState();
    m_session.m_keyExchangeThread = std::this_thread::get_id();
}

KivBaseSession::KeyExchangeScope::~KeyExchangeScope() {
    {
        std::lock_guard<std::mutex> lock(m_session.m_sendMutex);
        // Half done, the exchange can neither be finished nor taken back: the session
        // ends, and the exception goes on to the caller.
        if (std::uncaught_exceptions() > m_exceptionsBefore && m_session.m_channel) m_session.m_channel->close();
        m_session.m_keyExchangeThread = std::thread::id();
    }
    m_session.m_keyExchangeEnded.notify_all();
}

void KivBaseSession::sendPubKey1Toclient(std::string keyPath) {
    std::error_code error;
    if (!std::filesystem::exists(keyPath, error)) {
        KIV_ERROR << "not private key";
        return;
    }
    // On the loop thread, like the answering half, so that one exchange sends at a time.
    auto offer = [session = self(), keyPath = std::move(keyPath)] { session->offerKey(keyPath); };
    if (const auto loop = m_channel ? m_channel->loop() : nullptr) {
        loop->runInLoop(std::move(offer));
    } else {
        offer();
    }
}

void KivBaseSession::offerKey(const std::string& keyPath) {
    assertOnLoopThread();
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
    const KeyExchangeScope exchange(*this);
    sendReqMsg(offer.SerializeAsString(), Kiv::ComDefine::base_publicCertDown, Kiv::ComDefine::Module_Base, 0);
}
