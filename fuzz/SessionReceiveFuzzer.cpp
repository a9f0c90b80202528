// The receive path of a session (KivBaseSession::append and what it hands on), fed a
// byte stream that the input describes as a script of steps:
//   raw bytes, a frame around a body, a frame around a built message (any frame kind,
//   sequence number, module and command, a pushed policy), a bare header announcing
//   any length, the harness's valid key offer, and a cut that ends the current read.
// The first choices pick the session kind (its real doWork runs) and whether the
// session starts encrypted under the harness key; a session that starts in clear can
// go through a real key exchange (the valid offer), after which the harness frames
// its bodies under the key the session sent.
//
// Properties checked besides memory safety:
//   - every key answer opens with the offered ephemeral key to a 32-byte key and IV,
//     and the session is encrypted once it has answered; at most one answer;
//   - under a known key, the messages and answers handed on are the same whether the
//     stream came in the input's reads or in one read.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Kiv.PolicyNotify.pb.h"
#include "fuzz/SessionHarness.h"
#include "tests/peerkit/Envelope.h"
#include "tests/peerkit/Frame.h"
#include "tests/peerkit/KeyExchange.h"

using namespace Kiv::ComDefine;

namespace {

constexpr std::uint32_t kPendingCallbacks = 3;  // requests 1 to 3 wait for answers
constexpr std::uint32_t kRememberedExtras = 3;  // requests 4 to 6 carry a server request id

// Frame boundaries of the stream as the peer sent it: tells when a header announcing
// more than the bound has arrived, after which the daemon closes the connection and
// no further read comes.
class FrameCursor {
public:
    // Takes the bytes of one read; true when they complete an oversize header.
    bool feed(std::string_view bytes) {
        for (const char byte : bytes) {
            if (m_headerBytes < peerkit::kFrameHeaderSize) {
                if (m_headerBytes < 4) m_length |= std::uint32_t(static_cast<unsigned char>(byte)) << (8 * m_headerBytes);
                if (++m_headerBytes == peerkit::kFrameHeaderSize) {
                    if (m_length > KivBaseSession::kMaxBodyLength) return true;
                    if (m_length == 0) reset();
                }
            } else if (++m_bodyBytes == m_length) {
                reset();
            }
        }
        return false;
    }

private:
    void reset() { m_headerBytes = 0, m_bodyBytes = 0, m_length = 0; }

    std::size_t m_headerBytes = 0;
    std::uint64_t m_bodyBytes = 0;
    std::uint32_t m_length = 0;
};

template <typename Enum>
Enum pickDeclared(FuzzedDataProvider& input, const google::protobuf::EnumDescriptor* descriptor) {
    const int index = input.ConsumeIntegralInRange<int>(0, descriptor->value_count() - 1);
    return static_cast<Enum>(descriptor->value(index)->number());
}

// Businessdata of a pushed policy whose inner command is any declared one.
std::string pushedPolicy(FuzzedDataProvider& input) {
    Kiv::PolicyNotify::BusinessPolicyDown push;
    push.set_nid(input.ConsumeIntegralInRange<std::uint32_t>(0, 8));
    auto* inner = push.mutable_bsdata();
    inner->set_nmoduletype(pickDeclared<EModuleType>(input, EModuleType_descriptor()));
    inner->mutable_moduledata()->set_ncommandid(pickDeclared<ECmdType>(input, ECmdType_descriptor()));
    inner->mutable_moduledata()->set_commanddata(input.ConsumeRandomLengthString(64));
    return push.SerializePartialAsString();
}

// A MessageData of the peer; its business data is built or taken raw from the input.
std::string builtMessage(FuzzedDataProvider& input) {
    const auto kind = pickDeclared<EPackDataType>(input, EPackDataType_descriptor());
    const auto seq = input.ConsumeIntegralInRange<std::uint32_t>(0, kPendingCallbacks + kRememberedExtras + 2);
    std::string business;
    if (input.ConsumeBool()) {
        business = input.ConsumeRandomLengthString(256);
    } else {
        const auto module = pickDeclared<EModuleType>(input, EModuleType_descriptor());
        const auto cmd = input.ConsumeBool() ? policy_notify : pickDeclared<ECmdType>(input, ECmdType_descriptor());
        const std::string data = cmd == policy_notify && input.ConsumeBool() ? pushedPolicy(input)
                                                                             : input.ConsumeRandomLengthString(256);
        business = peerkit::businessData(module, cmd, data);
    }
    auto message = peerkit::makeMessage(input.ConsumeRandomLengthString(16), peerkit::kDaemonId, seq, kind,
                                        std::move(business));
    message.set_ncreate_time(0);
    return message.SerializePartialAsString();
}

template <typename Kind>
class Player {
public:
    Player(ESessionType type, const fuzz::RegisteredPeers& peers, bool startEncrypted) : m_type(type), m_run(type, peers) {
        auto& session = m_run.session();
        if (startEncrypted) {
            session.startEncrypted(fuzz::harnessKeys().sessionKey);
            m_key = fuzz::harnessKeys().sessionKey;
        }
        for (std::uint32_t i = 0; i < kPendingCallbacks; ++i) {
            STReqParams params{"", hostInfo_getSystemRes, Module_HostInfo, nullptr};
            params.kindCallback = std::make_shared<std::function<void(std::string, EPackDataType)>>(
                [&handed = session.handed, seq = i + 1](std::string commandData, EPackDataType kind) {
                    handed.push_back("answer " + std::to_string(seq) + " " + std::to_string(kind) + " " + commandData);
                });
            session.sendReqMsgWithCallback(params);
        }
        for (std::uint32_t i = 0; i < kRememberedExtras; ++i) {
            session.sendReqMsg("", measure_Start, Module_Measure, static_cast<int>(i + 1));
        }
    }

    // Plays the script: reads as the input cuts them, frames under the key known so far.
    void play(FuzzedDataProvider& input) {
        std::string pending;
        while (input.remaining_bytes() > 0 && !m_closed) {
            switch (input.ConsumeIntegralInRange<int>(0, 5)) {
            case 0:
                pending += input.ConsumeRandomLengthString(512);
                break;
            case 1:
                pending += peerkit::encodeFrameUnder(m_key, input.ConsumeRandomLengthString(512));
                break;
            case 2:
                pending += peerkit::encodeFrameUnder(m_key, builtMessage(input));
                break;
            case 3:
                pending += peerkit::frameHeader(input.ConsumeIntegral<std::uint32_t>());
                break;
            case 4:
                pending += fuzz::validOfferFrame(m_type);
                break;
            case 5:
                read(pending);
                pending.clear();
                break;
            }
        }
        read(pending);
    }

    // Every byte that reached the session, in order.
    void read(const std::string& bytes) {
        if (bytes.empty() || m_closed) return;
        m_closed = m_cursor.feed(bytes);
        m_stream += bytes;
        m_run.read(bytes);
        checkKeyExchange();
    }

    const std::string& stream() const { return m_stream; }
    const std::vector<std::string>& handed() { return m_run.session().handed; }

private:
    void checkKeyExchange() {
        const auto& answers = m_run.session().keyAnswers;
        if (answers.empty()) return;
        if (answers.size() > 1) fuzz::fail("a second key answer");
        if (!m_run.session().encrypted()) fuzz::fail("a key answer, yet the session is in clear");
        if (m_key) return;
        m_key = peerkit::openKeyAnswer(fuzz::harnessKeys().ephemeral, answers.front());
        if (!m_key) fuzz::fail("a key answer that does not open to a key and IV");
    }

    const ESessionType m_type;
    fuzz::SessionRun<Kind> m_run;
    std::optional<peerkit::SessionKey> m_key;
    FrameCursor m_cursor;
    std::string m_stream;
    bool m_closed = false;
};

std::string describe(const std::vector<std::string>& handed) {
    std::string text;
    for (const auto& item : handed) text += "  " + std::to_string(item.size()) + " bytes: " + item.substr(0, 40) + "\n";
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::harnessKeys();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto type = static_cast<ESessionType>(input.ConsumeIntegralInRange<int>(Session_Local, Session_LocalLog));
    const bool startEncrypted = input.ConsumeBool();
    const fuzz::RegisteredPeers peers;
    fuzz::withSessionKind(type, [&](auto* kind) {
        using Kind = std::remove_pointer_t<decltype(kind)>;
        Player<Kind> chunked(type, peers, startEncrypted);
        chunked.play(input);
        if (!startEncrypted) return;
        Player<Kind> whole(type, peers, startEncrypted);
        whole.read(chunked.stream());
        if (chunked.handed() != whole.handed()) {
            fuzz::fail("the reads' boundaries changed what was handed on:\nin the input's reads\n" +
                       describe(chunked.handed()) + "in one read\n" + describe(whole.handed()));
        }
    });
    return 0;
}
