#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "IKivObject.h"
#include "Kiv.Business.pb.h"
#include "net/Buffer.h"
#include "net/SocketChannel.h"
#include "session/KivDropCount.h"
#include "session/KivEncDecUtil.h"
#include "session/KivFrame.h"
#include "session/KivSessionTypes.h"

class IKivThreadManager;

// The receive state of a session: the bytes of the frame being received, header
// included.
struct KivMessage {
    std::string data;
    std::uint64_t bodyLength = 0;
    std::array<std::uint8_t, 134> header{};
};

// One client connection: framing, the key exchange, SM4 bodies, request envelopes and
// answer callbacks. The concrete kinds say what happens with unsolicited frames.
//
// Every session is made by create(), which installs the channel's read handler with a
// reference to the session; the channel lets that handler go after its close handler
// has run, so a read never reaches a destroyed session.
class KivBaseSession : public IKivObject {
public:
    static constexpr std::size_t kFrameHeaderSize = KivFrame::kHeaderSize;
    // A header that announces more is taken for a broken or hostile peer.
    static constexpr std::uint32_t kMaxBodyLength = 64u << 20;
    // Requests made before the key exchange wait, up to this many and this many bytes
    // of bodies (one alone is always held); later ones are dropped.
    static constexpr std::size_t kMaxHeldBodies = 1024;
    static constexpr std::size_t kMaxHeldBytes = kMaxBodyLength;
    // Released at once after the exchange, the held frames and the exchange's own must
    // stay within the channel's write bound, so that the release never closes it.
    static_assert(2 * kMaxHeldBytes + kMaxBodyLength <= net::SocketChannel::kDefaultMaxWriteQueueBytes);
    // Far above any burst of pushes (a key exchange holds 1024 requests); some 3 MiB when full.
    static constexpr std::size_t kMaxSeqExtras = 64 * kMaxHeldBodies;
    // A pending answer callback; it learns the answer's frame kind. The plain callback of
    // STReqParams is kept wrapped and does not see the kind.
    using AnswerCallback = std::function<void(std::string, EPackDataType)>;

    template <typename Session>
    static std::shared_ptr<Session> create(int fd, std::shared_ptr<net::SocketChannel> channel) {
        auto session = std::make_shared<Session>(fd, channel);
        static_cast<KivBaseSession&>(*session).bindReadHandler();
        return session;
    }

    // Creates the session's crypto state with the trust key of its kind.
    virtual void initCert() = 0;
    // Frames and writes one body (encrypted once the key exchange is done); from any thread.
    virtual void writeBody(const std::string& body);
    virtual void writeBody(google::protobuf::Message& msg);
    // One request; its callback, when set, is kept under the request's sequence number.
    virtual void sendReqMsgWithCallback(STReqParams& params);
    // An unsolicited message of the peer, on a worker thread.
    virtual void doWork(std::shared_ptr<Kiv::Business::MessageData> msg) = 0;
    // The offering half of the key exchange, signed with the key in keyPath. Sent from
    // the connection's loop thread, after this returns when called from another.
    virtual void sendPubKey1Toclient(std::string keyPath);
    // One request without a callback; a non-zero extra is kept under its sequence number.
    virtual void sendReqMsg(const std::string& body, ECmdType cmd, EModuleType module, int extra);
    // Runs right after the switch to encryption, on the connection's loop thread.
    virtual void swapKeyEnd();

    // The channel's read handler, on the connection's loop thread.
    void append(net::Buffer& buf);

    void setType(ESessionType type);
    ESessionType getType() const;
    // Answer callbacks still waiting; lets tests see that answered requests let theirs go.
    std::size_t pendingCallbacks() const;
    std::shared_ptr<net::SocketChannel> getChannel() const;
    // For a connection that is not opened again: a frame that would take the channel's
    // queue past its bound is dropped instead of closing it, and the drops are said in
    // WARN records that begin with warnText. A dropped request never was: its number
    // goes to the next one, and its callback goes uncalled.
    void dropFramesPastTheBound(std::string warnText);

protected:
    KivBaseSession(int fd, std::shared_ptr<net::SocketChannel> channel);
    // Says the drops of a burst that is still going on.
    ~KivBaseSession();

    // Writes head with the business data of module, cmd and commandData, as writeBody of
    // that whole message would, without copying commandData into the layers around it.
    // False when the channel refused the frame (see dropFramesPastTheBound).
    bool writeEnvelope(const Kiv::Business::MessageData& head, EModuleType module, ECmdType cmd,
                       std::string_view commandData);

    std::shared_ptr<IKivSessionManager> m_sessionMgr;
    std::map<ESessionType, std::string> m_peerNames;
    std::shared_ptr<KivEncDecUtil> m_encDec;
    std::shared_ptr<net::SocketChannel> m_channel;
    int m_fd;
    std::shared_ptr<IKivThreadManager> m_threadMgr;
    // Set once, on the loop thread, by the switch to encryption; the key never changes after.
    std::atomic<bool> m_encrypted{false};
    // What waits for an answer, by sequence number. A leaf lock: nothing else is locked
    // or called while it is held.
    mutable std::mutex m_answersMutex;
    std::map<int, int> m_seqExtras;                                // guarded by m_answersMutex
    std::map<int, std::shared_ptr<AnswerCallback>> m_callbacks;  // guarded by m_answersMutex

    // Keeps extra under seq, the newest number, and lets the oldest entry go past
    // kMaxSeqExtras. Requires m_answersMutex.
    void rememberExtra(int seq, int extra);
    // The extra value under seq, taken out; nullopt when there is none.
    std::optional<int> takeExtra(int seq);

private:
    // What a send does depends on where the connection is.
    enum class SendState {
        AwaitingKeyExchange,  // sends wait in the hold, as data, until the exchange releases them
        Open,                 // requests are numbered, framed (encrypted once switched) and queued
        Closed,               // requests are numbered and keep what they registered; nothing is sent
    };
    // A request as its sender made it; it takes its number when it is queued.
    struct Request {
        ECmdType cmd;
        EModuleType module;
        int extra;  // remembered under the number when not 0
        std::shared_ptr<AnswerCallback> callback;
        std::uint64_t createTime = 0;  // taken with the send state
    };
    // A send that waits for the key exchange: a request, or a body that goes as it is.
    struct HeldSend {
        std::string data;  // the request's command data, or the body
        std::optional<Request> request;
    };

    void bindReadHandler();
    std::shared_ptr<KivBaseSession> self();
    // Asserts that the caller runs on the connection's loop thread (any thread when the
    // channel has no loop, as in tests that feed a session by hand).
    void assertOnLoopThread() const;

    // The send paths of the public calls; each ends with one flush, outside the lock
    // (the release of what was held ends with the read that brought the offer).
    void sendRequest(Request request, std::string_view commandData);
    bool sendBody(std::initializer_list<std::string_view> pieces);
    void flush();

    // Takes m_sendMutex, once no other thread runs the key exchange.
    std::unique_lock<std::mutex> lockSendState();
    // Requires m_sendMutex.
    SendState sendState() const;
    // Keeps send; drops it when the hold is full.
    void hold(HeldSend send);
    std::shared_ptr<Kiv::Business::MessageData> buildReqMsgHead(std::uint64_t createTime);
    // Numbers the request, remembers its extra or callback under the number and queues
    // its frame. A refused frame gives the number back and forgets what it remembered.
    void queueRequest(const Request& request, std::string_view commandData);
    // These return false when the channel refused the frame and stays open; a closed
    // channel drops the frame as it always did. queueFrame needs a channel.
    bool queueBody(std::initializer_list<std::string_view> pieces);
    bool queueFrame(std::string frame);
    // The frame of a body, encrypted once the session has switched.
    std::string frameOf(std::initializer_list<std::string_view> body) const;

    // Cuts the next whole frame of the read, header included, into frame; false when
    // the read is used up or the connection is being closed.
    bool takeFrame(std::string_view& input, std::string& frame);
    // A frame before the key exchange: answered when it is the peer's key offer. False
    // when the exchange had to close the connection.
    bool openClearFrame(std::string_view body);
    // The message of an encrypted frame, which it uses up; null for a frame that is dropped.
    std::shared_ptr<Kiv::Business::MessageData> openEncryptedFrame(std::string&& frame) const;
    // The pending callback under seq, taken out; null when there is none.
    std::shared_ptr<AnswerCallback> takeCallback(int seq);
    void queueWork(std::shared_ptr<Kiv::Business::MessageData> msg);
    // Moves the command data out of answer.
    void queueAnswer(std::shared_ptr<AnswerCallback> callback, Kiv::Business::MessageData& answer);

    // The key exchange, step by step on the loop thread. False ends the exchange; an
    // offer that cannot be answered also closes the connection.
    bool verifyKeyOffer(const std::string& commandData);
    bool answerKeyOffer();
    void switchToEncryption();
    // Opens the connection to every send, and queues what was held, numbered in order.
    void releaseHeldSends();
    // The offering half, on the loop thread.
    void offerKey(const std::string& keyPath);
    // While it lives, the thread that made it runs the key exchange: its sends are the
    // exchange's own and go out at once, and the sends of other threads wait until it
    // ends. An exchange left by an exception closes the channel on its way out, so that
    // the waiting sends find the session closed instead of waiting for good.
    class KeyExchangeScope {
    public:
        explicit KeyExchangeScope(KivBaseSession& session);
        ~KeyExchangeScope();
        KeyExchangeScope(const KeyExchangeScope&) = delete;
        KeyExchangeScope& operator=(const KeyExchangeScope&) = delete;

    private:
        KivBaseSession& m_session;
        const int m_exceptionsBefore;
    };

    std::atomic<ESessionType> m_type{Session_Local};
    // Loop thread only: the frame being received.
    std::shared_ptr<KivMessage> m_message;

    // The send state: where the connection is, the numbering, the hold and the order of
    // the channel's queue. The channel's sends come after it is let go.
    std::mutex m_sendMutex;
    bool m_keyExchangeDone = false;       // guarded by m_sendMutex
    std::thread::id m_keyExchangeThread;  // guarded by m_sendMutex: none when no step runs
    std::condition_variable m_keyExchangeEnded;
    // The next sequence number; it wraps as the wire's 32 bits do.
    std::uint32_t m_seq = 1;            // guarded by m_sendMutex
    std::deque<HeldSend> m_heldSends;   // guarded by m_sendMutex
    std::size_t m_heldBytes = 0;        // guarded by m_sendMutex
    // Set for the connections that drop frames past the channel's bound.
    std::unique_ptr<KivDropCount> m_refusedFrames;  // guarded by m_sendMutex
};
