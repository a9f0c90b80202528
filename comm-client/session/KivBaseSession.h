#pragma once

#include <array>
#include <atomic>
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
    // The offering half of the key exchange, signed with the key in keyPath.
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

    std::shared_ptr<Kiv::Business::MessageData> buildReqMsgHead();
    // Writes head with the business data of module, cmd and commandData, as writeBody of
    // that whole message would, without copying commandData into the layers around it.
    // False when the channel refused the frame (see dropFramesPastTheBound).
    bool writeEnvelope(const Kiv::Business::MessageData& head, EModuleType module, ECmdType cmd,
                       std::string_view commandData);

    std::shared_ptr<IKivSessionManager> m_sessionMgr;
    std::map<ESessionType, std::string> m_peerNames;
    std::map<int, int> m_seqExtras;  // guarded by m_mutex
    std::shared_ptr<KivEncDecUtil> m_encDec;
    std::shared_ptr<net::SocketChannel> m_channel;
    ESessionType m_type = Session_Local;  // guarded by m_mutex
    int m_fd;
    std::shared_ptr<KivMessage> m_message;  // guarded by m_receiveMutex
    std::shared_ptr<IKivThreadManager> m_threadMgr;
    std::atomic<int> m_seq{1};
    std::atomic<bool> m_encrypted{false};
    std::map<int, std::shared_ptr<AnswerCallback>> m_callbacks;  // guarded by m_callbackMutex
    // A leaf lock: nothing else is locked or called while it is held.
    mutable std::mutex m_callbackMutex;

private:
    // Holds m_mutex for a send. Frames written under it are queued on the channel and
    // sent when the outermost scope ends, after it has let the lock go (still under
    // it where an outer holder keeps the lock, as the key exchange does).
    class SendScope {
    public:
        explicit SendScope(KivBaseSession& session);
        ~SendScope();
        SendScope(const SendScope&) = delete;
        SendScope& operator=(const SendScope&) = delete;

    private:
        KivBaseSession& m_session;
    };

    void bindReadHandler();
    std::shared_ptr<KivBaseSession> self();

    // Requires m_mutex. True while sends must wait for the key exchange.
    bool waitsForKeyExchange() const;
    // Requires m_mutex. Keeps send, of a body of that size, until the key exchange is
    // done; drops it when the hold is full.
    void hold(std::size_t bodyBytes, std::function<void()> send);
    // writeBody of the pieces one after the other. These writes return false when the
    // channel refused the frame and stays open; a closed channel drops it as before.
    bool writePieces(std::initializer_list<std::string_view> pieces);
    bool writeFrame(const std::string& body);
    // The frame of a body, encrypted once the key exchange is done.
    std::string frameOf(std::initializer_list<std::string_view> body) const;
    bool writeWireFrame(std::string frame);
    // Requires m_mutex. The request under seq, the last one numbered, was refused.
    void forgetRefusedRequest(std::uint32_t seq);
    void sendHeldBodies();
    // Sends a frame of the key exchange itself, which never waits for the exchange.
    void sendKeyExchangeFrame(const std::string& body, ECmdType cmd);

    // Cuts the next whole frame of the read, header included, into frame; false when
    // the read is used up or the connection is being closed.
    bool takeFrame(std::string_view& input, std::string& frame);
    // A frame before the key exchange: answered when it is the peer's key offer.
    void openClearFrame(std::string_view body);
    // The message of an encrypted frame, which it uses up; null for a frame that is dropped.
    std::shared_ptr<Kiv::Business::MessageData> openEncryptedFrame(std::string&& frame) const;
    void answerKeyOffer(const std::string& commandData);
    // The pending callback under seq, taken out; null when there is none.
    std::shared_ptr<AnswerCallback> takeCallback(int seq);
    void queueWork(std::shared_ptr<Kiv::Business::MessageData> msg);
    // Moves the command data out of answer.
    void queueAnswer(std::shared_ptr<AnswerCallback> callback, Kiv::Business::MessageData& answer);

    // The receive side: held by append, so that reads are handled one at a time.
    std::mutex m_receiveMutex;
    // Sends made before the key exchange, made again after it: a request takes its
    // number when it goes out, so that numbers rise on the wire.
    std::deque<std::function<void()>> m_heldSends;  // guarded by m_mutex
    std::size_t m_heldBytes = 0;                    // guarded by m_mutex
    // While a held request goes out: the time it was made.
    std::optional<std::uint64_t> m_heldCreateTime;  // guarded by m_mutex
    bool m_sendingKeyExchange = false;              // guarded by m_mutex
    int m_sendScopes = 0;                           // guarded by m_mutex
    // Set for the connections that drop frames past the channel's bound.
    std::unique_ptr<KivDropCount> m_refusedFrames;  // guarded by m_mutex
};
