#pragma once

#include "Kiv.Base.pb.h"
#include "Kiv.Business.pb.h"
#include "Kiv.EncAndDec.pb.h"

#include "net/SocketChannel.h"
#include "tests/peerkit/Frame.h"
#include "tests/peerkit/Identity.h"
#include "tests/peerkit/KeyExchange.h"
#include "tests/peerkit/ReceivedFrame.h"
#include "tests/peerkit/Recorder.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace peerkit {

class PeerConnection;

// Called on the peer's loop thread for every frame but the key answer, after it is recorded.
using FrameHandler = std::function<void(PeerConnection&, const ReceivedFrame&)>;
// One readable line per event (connections, key exchanges, what a service saw).
using EventLog = std::function<void(const std::string&)>;

// A frame whose body is at least this long counts as bulk traffic.
inline constexpr std::size_t kBulkFrameBytes = 64 * 1024;

// What a peer offers when a connection comes up.
struct OfferPolicy {
    bool send = true;                            // false: the peer stays silent
    std::optional<Identity> signer;              // nullopt: the peer's own identity
    std::function<void(Kiv::EncAndDec::PubKeyInfo&)> tamper; // malformed offers: edit the fields before sending
};

// One accepted connection of the daemon, seen from the peer: it offers a key,
// takes the daemon's key answer, then speaks SM4. Every frame is recorded.
//
// Threads: the receive path runs on the server's loop thread; sending, the
// recordings and the waits work from any thread.
class PeerConnection {
public:
    enum class KeyState { NotOffered, Offered, Established, AnswerRejected };

    struct Setup {
        Identity identity;  // signs offers
        std::string peerId; // strFromUserId of this peer's frames
        std::string name;   // for event lines: "<name> #<number>"
        int number = 0;     // 1 for the first connection of its server
        FrameHandler onFrame;
        EventLog log;
        bool recordFrames = true; // false: frames reach onFrame only (long load runs)
    };

    // On the channel's loop thread, before it starts reading: takes over its
    // read handler and makes the offer that policy asks for.
    static std::shared_ptr<PeerConnection> attach(const net::SocketChannelPtr& channel, Setup setup,
                                                  const OfferPolicy& policy);

    // Sends a fresh offer (also a second one); false when none could be made or policy.send is false.
    bool sendKeyOffer(const OfferPolicy& policy);

    // Sending. Frames go out in the order of the calls, encrypted once the key is known.
    // A request under this peer's next sequence number, counted per connection
    // from 1 (the key offer takes the first); returns that number.
    uint32_t sendRequest(Kiv::ComDefine::EModuleType module, Kiv::ComDefine::ECmdType cmd,
                         const std::string& commandData);
    // Any kind of frame under this peer's next sequence number (an unsolicited answer, say).
    uint32_t sendNumbered(Kiv::ComDefine::EPackDataType kind, Kiv::ComDefine::EModuleType module,
                          Kiv::ComDefine::ECmdType cmd, const std::string& commandData);
    // An answer under the request's nSeqId, module and command.
    void sendAnswer(const Kiv::Business::MessageData& request, const std::string& commandData,
                    Kiv::ComDefine::EPackDataType kind = Kiv::ComDefine::PackDataAsr);
    // A PackDataErr under the request's nSeqId whose byBusinessdata is the MsgError itself.
    void sendError(const Kiv::Business::MessageData& request, const Kiv::Base::MsgError& error);
    // Serialized as it is, also when required fields are missing.
    void sendMessage(const Kiv::Business::MessageData& message);
    // One frame around body (encrypted once the key is known).
    void sendBody(const std::string& body);
    // The bytes as they are: no header, no encryption.
    void sendRawBytes(const std::string& bytes);
    void close();
    // A peer that is slow to read: reading stops after the read under way, so that the
    // daemon's frames back up into its own queue, and goes on at resumeReading().
    void pauseReading();
    void resumeReading();

    // State.
    KeyState keyState() const;
    bool isEncrypted() const { return keyState() == KeyState::Established; }
    bool waitForKeyExchange(std::chrono::milliseconds timeout) const;
    std::optional<SessionKey> sessionKey() const;
    bool isOpen() const;
    bool waitForClose(std::chrono::milliseconds timeout) const;
    int number() const { return m_setup.number; }
    const std::string& peerAddress() const { return m_peerAddress; }
    const std::string& peerId() const { return m_setup.peerId; }

    // Recordings: every frame received, in order, the key answer included (none
    // when the setup turned recording off).
    const Recorder<ReceivedFrame>& frames() const { return m_frames; }
    std::optional<ReceivedFrame> waitFor(const FramePredicate& matches, std::chrono::milliseconds timeout) const {
        return m_frames.waitFor(matches, timeout);
    }
    std::vector<ReceivedFrame> snapshot() const { return m_frames.snapshot(); }
    // Bytes of the frames of at least kBulkFrameBytes received so far, those of one still
    // arriving included: how far bulk traffic has come, apart from the small frames beside it.
    std::uint64_t bulkBytesReceived() const { return m_bulkBytesReceived.load(); }

    // Called by the server when the channel has closed.
    void onClosed();

private:
    struct Token {
        explicit Token() = default;
    };

public:
    PeerConnection(Token, const net::SocketChannelPtr& channel, Setup setup); // through attach()

private:
    void onBytes(const char* data, size_t size);
    void onFrame(ReassembledFrame reassembled);
    bool takeKeyAnswer(const ReceivedFrame& frame);
    void setKeyState(KeyState state);
    void sendBodyLocked(const std::string& body);
    void log(const std::string& text) const;

    const net::SocketChannelPtr m_channel;
    const Setup m_setup;
    const std::string m_peerAddress;
    FrameReassembler m_reassembler; // loop thread only
    std::uint64_t m_bulkBytesOfWholeFrames = 0; // loop thread only
    std::atomic<std::uint64_t> m_bulkBytesReceived{0};

    // Sending: sequence numbers, the keys and the writes in one order.
    mutable std::mutex m_sendMutex;
    uint32_t m_nextSeq = 1;
    std::shared_ptr<const crypto::Sm2KeyPair> m_ephemeral;
    std::optional<SessionKey> m_sessionKey;

    mutable std::mutex m_stateMutex;
    mutable std::condition_variable m_stateChanged;
    KeyState m_keyState = KeyState::NotOffered;
    bool m_closed = false;

    Recorder<ReceivedFrame> m_frames;
};

using PeerConnectionPtr = std::shared_ptr<PeerConnection>;

} // namespace peerkit
