/*
 * Plays one daemon connection from the peer's side. attach points the channel's reads at onBytes
 * and may send a key offer; onBytes reassembles frames and tallies bulk bytes, and onFrame
 * decrypts each frame when a session key is set, parses it, routes the daemon's plaintext key
 * answer to takeKeyAnswer, and records and dispatches every other frame. Every send holds
 * m_sendMutex, so sequence numbers, the ephemeral and session keys and the writes change in one
 * order. m_stateMutex and m_stateChanged guard the key state and the closed flag for the waits.
 */
#include "tests/peerkit/PeerConnection.h"

#include "tests/peerkit/Envelope.h"

namespace peerkit {

using namespace Kiv::ComDefine;

namespace {

// The daemon's key answer comes as a Module_Base request with base_cmsKeyUp; onFrame checks this
// only for frames that were not encrypted.
bool isKeyAnswer(const Kiv::Business::MessageData& message) {
    return message.ndatatype() == PackDataReq && moduleOf(message) == Module_Base &&
           commandOf(message) == base_cmsKeyUp;
}

} // namespace

std::shared_ptr<PeerConnection> PeerConnection::attach(const net::SocketChannelPtr& channel, Setup setup,
                                                       const OfferPolicy& policy) {
    // make_shared needs a public constructor, and the private Token stops callers outside the
    // class from calling it directly.
    auto connection = std::make_shared<PeerConnection>(Token{}, channel, std::move(setup));
    const auto& from = connection->m_peerAddress;
    connection->log("connected " + (from.empty() ? std::string("over the Unix socket") : "from " + from));
    // The channel owns this handler and the connection owns the channel, so a strong capture would
    // form a cycle; once the connection is gone, incoming bytes are dropped.
    channel->onread = [weak = std::weak_ptr<PeerConnection>(connection)](net::Buffer& buffer) {
        if (auto self = weak.lock()) {
            self->onBytes(buffer.data(), buffer.size());
        }
    };
    // The read handler is set first, so an answer to this offer reaches onBytes.
    if (policy.send) {
        connection->sendKeyOffer(policy);
    }
    return connection;
}

PeerConnection::PeerConnection(Token, const net::SocketChannelPtr& channel, Setup setup)
    : m_channel(channel), m_setup(std::move(setup)), m_peerAddress(channel->peeraddr()) {}

bool PeerConnection::sendKeyOffer(const OfferPolicy& policy) {
    if (!policy.send) {
        return false;
    }
    // An offer can be signed with another identity; the ephemeral pair from makeKeyOffer is kept
    // to open the answer.
    const Identity& signer = policy.signer ? *policy.signer : m_setup.identity;
    auto offer = makeKeyOffer(signer.keyPair());
    if (!offer) {
        log("cannot make a key offer");
        return false;
    }
    // tamper changes the info after makeKeyOffer built it and before it is serialized, so the
    // edited fields go out as they are.
    if (policy.tamper) {
        policy.tamper(offer->info);
    }
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        // A second offer after the exchange leaves the state at Established, and isEncrypted stays
        // true.
        if (m_keyState != KeyState::Established) {
            m_keyState = KeyState::Offered;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        // Replacing the ephemeral means a later answer is opened with the newest offer's pair. The
        // offer takes a sequence number like any request, so the first offer gets 1 and the first
        // request gets 2.
        m_ephemeral = std::make_shared<const crypto::Sm2KeyPair>(std::move(offer->ephemeral));
        const auto message = keyOfferMessage(m_setup.peerId, m_nextSeq++, offer->info.SerializePartialAsString());
        sendBodyLocked(message.SerializePartialAsString());
    }
    log("key offer sent");
    return true;
}

uint32_t PeerConnection::sendRequest(EModuleType module, ECmdType cmd, const std::string& commandData) {
    return sendNumbered(PackDataReq, module, cmd, commandData);
}

uint32_t PeerConnection::sendNumbered(EPackDataType kind, EModuleType module, ECmdType cmd,
                                      const std::string& commandData) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    // The number is taken and written under one lock, so frames from several threads appear on the
    // wire in increasing sequence order.
    const uint32_t seq = m_nextSeq++;
    const auto message = makeMessage(m_setup.peerId, kDaemonId, seq, kind, businessData(module, cmd, commandData));
    sendBodyLocked(message.SerializeAsString());
    return seq;
}

void PeerConnection::sendAnswer(const Kiv::Business::MessageData& request, const std::string& commandData,
                                EPackDataType kind) {
    // An answer is addressed to the request's sender under the request's own nSeqId, so it does
    // not use up one of this peer's sequence numbers.
    sendMessage(makeMessage(m_setup.peerId, request.strfromuserid(), request.nseqid(), kind,
                            businessData(moduleOf(request), commandOf(request), commandData)));
}

void PeerConnection::sendError(const Kiv::Business::MessageData& request, const Kiv::Base::MsgError& error) {
    sendMessage(makeMessage(m_setup.peerId, request.strfromuserid(), request.nseqid(), PackDataErr,
                            error.SerializeAsString()));
}

void PeerConnection::sendMessage(const Kiv::Business::MessageData& message) {
    sendBody(message.SerializePartialAsString());
}

void PeerConnection::sendBody(const std::string& body) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    sendBodyLocked(body);
}

// The caller holds m_sendMutex. The current m_sessionKey is read here, so frames go out
// unencrypted until takeKeyAnswer stores a key.
void PeerConnection::sendBodyLocked(const std::string& body) { m_channel->write(encodeFrameUnder(m_sessionKey, body)); }

// No framing is added, but the send lock is still held, so these bytes cannot land inside another
// frame's write.
void PeerConnection::sendRawBytes(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_channel->write(bytes);
}

void PeerConnection::close() { m_channel->close(); }

void PeerConnection::pauseReading() { m_channel->pauseReading(); }

void PeerConnection::resumeReading() { m_channel->resumeReading(); }

PeerConnection::KeyState PeerConnection::keyState() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_keyState;
}

// Only Established satisfies the wait, so after an AnswerRejected this waits out the full timeout
// and then returns false.
bool PeerConnection::waitForKeyExchange(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_stateMutex);
    return m_stateChanged.wait_for(lock, timeout, [this] { return m_keyState == KeyState::Established; });
}

// This takes the send lock because takeKeyAnswer writes m_sessionKey under that lock.
std::optional<SessionKey> PeerConnection::sessionKey() const {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    return m_sessionKey;
}

bool PeerConnection::isOpen() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return !m_closed;
}

bool PeerConnection::waitForClose(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_stateMutex);
    return m_stateChanged.wait_for(lock, timeout, [this] { return m_closed; });
}

void PeerConnection::onClosed() {
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        // A repeated close notice returns here without notifying or logging again.
        if (m_closed) {
            return;
        }
        m_closed = true;
    }
    m_stateChanged.notify_all();
    log("closed");
}

void PeerConnection::setKeyState(KeyState state) {
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_keyState = state;
    }
    m_stateChanged.notify_all();
}

// One read can yield zero, one or several complete frames, plus a partial one that the reassembler
// keeps.
void PeerConnection::onBytes(const char* data, size_t size) {
    auto frames = m_reassembler.feed(std::string_view(data, size));
    // Counted before the frames are handled: decrypting a large one takes a while.
    for (const auto& frame : frames) {
        if (frame.body.size() >= kBulkFrameBytes) {
            m_bulkBytesOfWholeFrames += kFrameHeaderSize + frame.body.size();
        }
    }
    const bool bulkArriving = m_reassembler.pendingBodyLength() >= kBulkFrameBytes;
    // The total is recomputed on each read, not added to. Example: a complete 100000-byte body
    // adds kFrameHeaderSize + 100000 to the whole-frame total. A frame announcing a 70000-byte
    // body that is still arriving adds only pendingBytes(); once it completes, it moves into the
    // whole-frame total.
    m_bulkBytesReceived = m_bulkBytesOfWholeFrames + (bulkArriving ? m_reassembler.pendingBytes() : 0);
    for (auto& reassembled : frames) {
        onFrame(std::move(reassembled));
    }
}

void PeerConnection::onFrame(ReassembledFrame reassembled) {
    ReceivedFrame frame;
    frame.receivedAt = std::chrono::steady_clock::now();
    frame.reservedBytesZero = reassembled.reservedBytesZero;
    frame.body = std::move(reassembled.body);
    // The key is read for each frame, so a frame that follows the key answer in the same read is
    // already decrypted.
    const auto key = sessionKey();
    frame.encrypted = key.has_value();
    // When decryption fails, message stays empty, but the frame is still recorded and handed to
    // onFrame.
    const auto plain = key ? crypto::sm4_cbc_decrypt(key->key, key->iv, frame.body) : std::nullopt;
    if (!key || plain) {
        Kiv::Business::MessageData message;
        if (message.ParseFromString(key ? *plain : frame.body)) {
            frame.message = std::move(message);
        }
    }
    // If takeKeyAnswer returns false because no offer is outstanding, the frame falls through and
    // is handled as an ordinary one. A consumed key answer is recorded but never reaches the frame
    // handler.
    if (!frame.encrypted && frame.message && isKeyAnswer(*frame.message) && takeKeyAnswer(frame)) {
        if (m_setup.recordFrames) {
            m_frames.add(std::move(frame));
        }
        return;
    }
    if (m_setup.recordFrames) {
        // This is a copy, because the frame is still needed for the handler below.
        m_frames.add(frame);
    }
    if (m_setup.onFrame) {
        m_setup.onFrame(*this, frame);
    }
}

bool PeerConnection::takeKeyAnswer(const ReceivedFrame& frame) {
    std::shared_ptr<const crypto::Sm2KeyPair> ephemeral;
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        ephemeral = m_ephemeral;
    }
    if (!ephemeral) {
        return false; // nothing offered: an ordinary frame
    }
    const auto key = openKeyAnswer(*ephemeral, frame.commandData());
    if (!key) {
        // A rejected answer is still consumed and the session key is left unchanged, so the
        // traffic that follows stays unencrypted.
        setKeyState(KeyState::AnswerRejected);
        log("key answer rejected: it does not open to a 32-byte key and IV");
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        m_sessionKey = key;
    }
    setKeyState(KeyState::Established);
    log("key exchange done, SM4 from now on");
    return true;
}

void PeerConnection::log(const std::string& text) const {
    if (m_setup.log) {
        // Event lines read "<name> #<number>: text"; without a log callback nothing is written.
        m_setup.log(m_setup.name + " #" + std::to_string(m_setup.number) + ": " + text);
    }
}

} // namespace peerkit
