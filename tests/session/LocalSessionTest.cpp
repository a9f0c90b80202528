#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Kiv.Base.pb.h"
#include "session/KivLocalSession.h"
#include "tests/peerkit/Envelope.h"

using namespace Kiv::ComDefine;

namespace {

// A local session without a connection, whose remembered extras can be read.
class ProbeLocalSession : public KivLocalSession {
public:
    using KivLocalSession::KivLocalSession;

    std::map<int, int> seqExtras() const {
        std::lock_guard<std::mutex> answers(m_answersMutex);
        return m_seqExtras;
    }
    // As a request numbered seq on the wire would remember its extra.
    void remember(std::uint32_t seq, int extra) {
        std::lock_guard<std::mutex> answers(m_answersMutex);
        rememberExtra(static_cast<int>(seq), extra);
    }
};

std::string errorBody(std::uint32_t errCode, const std::string& errMsg) {
    Kiv::Base::MsgError error;
    error.set_errcode(errCode);
    error.set_errmsg(errMsg);
    return error.SerializeAsString();
}

// The service's error answer to the request numbered seq.
std::shared_ptr<Kiv::Business::MessageData> errorAnswer(std::uint32_t seq) {
    return std::make_shared<Kiv::Business::MessageData>(
        peerkit::makeMessage("zuvoviz", "kivsecRovav", seq, PackDataErr, errorBody(3, "refused")));
}

// The id that an error answer carries once handled; nullopt when its body is not a MsgError.
std::optional<std::uint32_t> idOf(const Kiv::Business::MessageData& answer) {
    Kiv::Base::MsgError error;
    if (!error.ParseFromString(answer.bybusinessdata())) return std::nullopt;
    return error.nid();
}

}  // namespace

TEST(LocalSessionAck, AnAnswerUsesItsRememberedIdAndLetsGoOfWhatItAnswers) {
    struct Case {
        const char* name;
        std::uint32_t seq;
        EPackDataType kind;
        std::map<int, int> extrasAfter;
        std::optional<std::uint32_t> idSet;  // nullopt: the body stays as it came
    };
    const Case cases[] = {
        {"error under 6", 6, PackDataErr, {{5, 50}, {9, 90}}, 60},
        {"error under 9", 9, PackDataErr, {{5, 50}, {6, 60}}, 90},
        {"error under 4, not remembered", 4, PackDataErr, {{5, 50}, {6, 60}, {9, 90}}, std::nullopt},
        {"error under 7, not remembered", 7, PackDataErr, {{5, 50}, {6, 60}, {9, 90}}, std::nullopt},
        {"answer under 6", 6, PackDataAsr, {{5, 50}, {9, 90}}, std::nullopt},
        {"answer under 7, not remembered", 7, PackDataAsr, {{5, 50}, {6, 60}, {9, 90}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto session = KivBaseSession::create<ProbeLocalSession>(-1, nullptr);
        // Requests 1 to 9; those under 5, 6 and 9 carry an extra value.
        for (int seq = 1; seq <= 9; ++seq) {
            const int extra = seq == 5 || seq == 6 || seq == 9 ? seq * 10 : 0;
            session->sendReqMsg("", base_State, Module_Base, extra);
        }
        ASSERT_EQ(session->seqExtras(), (std::map<int, int>{{5, 50}, {6, 60}, {9, 90}}));

        const std::string body = errorBody(3, "refused");
        auto msg = std::make_shared<Kiv::Business::MessageData>(
            peerkit::makeMessage("zuvoviz", "kivsecRovav", c.seq, c.kind, body));
        session->processAck(msg);

        EXPECT_EQ(session->seqExtras(), c.extrasAfter);
        if (!c.idSet) {
            EXPECT_EQ(msg->bybusinessdata(), body);
            continue;
        }
        Kiv::Base::MsgError error;
        ASSERT_TRUE(error.ParseFromString(msg->bybusinessdata()));
        EXPECT_EQ(error.nid(), *c.idSet);
        EXPECT_EQ(error.errcode(), 3u);
        EXPECT_EQ(error.errmsg(), "refused");
    }
}

// A local service that answers every pushed policy must not make the session remember
// more and more; a pushed security-log record is no answer and lets nothing go.
TEST(LocalSessionAck, PushedPoliciesAnsweredInAnyOrderLeaveNothingRemembered) {
    constexpr int kPushes = 1000;
    const auto session = KivBaseSession::create<ProbeLocalSession>(-1, nullptr);
    for (int seq = 1; seq <= kPushes; ++seq) session->sendReqMsg("policy", measure_Start, Module_Measure, seq + 7000);
    ASSERT_EQ(session->seqExtras().size(), static_cast<std::size_t>(kPushes));

    const auto answer = [&](int seq, EPackDataType kind, ECmdType cmd, const std::string& data) {
        session->doWork(std::make_shared<Kiv::Business::MessageData>(peerkit::makeMessage(
            "zuvoviz", "kivsecRovav", static_cast<std::uint32_t>(seq), kind, peerkit::businessData(Module_Measure, cmd, data))));
    };
    answer(1, PackDataAsr, audit_Content, "a pushed record under a pending number");
    EXPECT_EQ(session->seqExtras().size(), static_cast<std::size_t>(kPushes));
    // From the newest down, so that no answer ends older requests on their behalf.
    for (int seq = kPushes; seq >= 1; --seq) answer(seq, PackDataAsr, measure_Start, "done");
    EXPECT_TRUE(session->seqExtras().empty()) << session->seqExtras().size() << " entries left";
}

// Pool workers hand the service's answers over in any order: an error answer must find
// the id of its own push also after the answers to newer pushes were handled.
TEST(LocalSessionAck, ErrorAnswersCarryTheIdOfTheirOwnPushInWhateverOrderTheyAreHandled) {
    constexpr std::uint32_t kPushes = 200;
    std::vector<std::uint32_t> oldestFirst(kPushes);
    std::iota(oldestFirst.begin(), oldestFirst.end(), 1u);
    std::vector<std::uint32_t> shuffled = oldestFirst;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(2024));
    const struct {
        const char* name;
        std::vector<std::uint32_t> order;
    } cases[] = {
        {"oldest first", oldestFirst},
        {"newest first", {oldestFirst.rbegin(), oldestFirst.rend()}},
        {"shuffled", shuffled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto session = KivBaseSession::create<ProbeLocalSession>(-1, nullptr);
        for (std::uint32_t seq = 1; seq <= kPushes; ++seq) {
            session->sendReqMsg("policy", measure_Start, Module_Measure, static_cast<int>(7000 + seq));
        }
        std::vector<std::uint32_t> lost;
        for (const std::uint32_t seq : c.order) {
            const auto answer = errorAnswer(seq);
            session->processAck(answer);
            if (idOf(*answer) != 7000 + seq) lost.push_back(seq);
        }
        EXPECT_TRUE(lost.empty()) << lost.size() << " error answers lack the id of their push, the first under "
                                  << lost.front();
        EXPECT_TRUE(session->seqExtras().empty()) << session->seqExtras().size() << " entries left";
    }
}

// Pushes that are never answered cost a bounded amount: past the cap the oldest ids go,
// and an error answer to one of them is passed on as the service sent it.
TEST(LocalSessionAck, PastTheCapTheOldestRememberedIdsGoFirst) {
    constexpr std::uint32_t kCap = KivBaseSession::kMaxSeqExtras;
    constexpr std::uint32_t kPastTheCap = 3;
    const auto session = KivBaseSession::create<ProbeLocalSession>(-1, nullptr);
    for (std::uint32_t seq = 1; seq <= kCap + kPastTheCap; ++seq) {
        session->sendReqMsg("policy", measure_Start, Module_Measure, static_cast<int>(seq + 7));
    }
    const auto extras = session->seqExtras();
    ASSERT_EQ(extras.size(), kCap);
    EXPECT_EQ(extras.begin()->first, static_cast<int>(kPastTheCap + 1)) << "the oldest entry kept";
    EXPECT_EQ(extras.rbegin()->first, static_cast<int>(kCap + kPastTheCap)) << "the newest entry kept";

    const auto dropped = errorAnswer(kPastTheCap);
    session->processAck(dropped);
    EXPECT_EQ(dropped->bybusinessdata(), errorBody(3, "refused")) << "an error answer to a push whose id was let go";
    const auto kept = errorAnswer(kPastTheCap + 1);
    session->processAck(kept);
    EXPECT_EQ(idOf(*kept), kPastTheCap + 8) << "an error answer to the oldest push still remembered";
}

// The wire's numbers wrap at 32 bits (and turn negative as int at 2^31): the entry that
// goes is still the oldest, never the one just made.
TEST(LocalSessionAck, PastTheCapTheOldestGoesAlsoWhereTheNumbersWrap) {
    constexpr std::uint32_t kCap = KivBaseSession::kMaxSeqExtras;
    const struct {
        const char* name;
        std::uint32_t first;
    } cases[] = {
        {"across 2^31", 0x80000000u - kCap / 2},
        {"across 2^32", 0u - kCap / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto session = KivBaseSession::create<ProbeLocalSession>(-1, nullptr);
        // One more than the cap, numbered on from first as the wire counts.
        for (std::uint32_t i = 0; i <= kCap; ++i) session->remember(c.first + i, static_cast<int>(i + 1));
        const auto extras = session->seqExtras();
        EXPECT_EQ(extras.size(), kCap);
        EXPECT_EQ(extras.count(static_cast<int>(c.first)), 0u) << "the oldest entry stayed";
        EXPECT_EQ(extras.count(static_cast<int>(c.first + 1)), 1u) << "the second oldest entry went";
        EXPECT_EQ(extras.count(static_cast<int>(c.first + kCap)), 1u) << "the newest entry went";
    }
}
