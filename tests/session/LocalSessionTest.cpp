#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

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
};

std::string errorBody(std::uint32_t errCode, const std::string& errMsg) {
    Kiv::Base::MsgError error;
    error.set_errcode(errCode);
    error.set_errmsg(errMsg);
    return error.SerializeAsString();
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
        {"error under 6", 6, PackDataErr, {{9, 90}}, 60},
        {"error under 9", 9, PackDataErr, {}, 90},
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
