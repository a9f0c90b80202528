/*
 * Checks the log statement macros within the test process, with each echoed record captured in
 * m_echoed instead of going to a console. The tests cover four things: the header's file, function
 * and line; a filtered statement never evaluating its arguments; LogHandover echoing whatever the
 * level; and a statement with no echo set.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KivAsyncLog.h"
#include "LogTestSupport.h"

using KivAsyncLog::LogLevel;

namespace {

class KivLogStatementTest : public ::testing::Test {
protected:
    void SetUp() override {
        // SetUp runs before each test body, so every statement in the test sends its full record
        // text to m_echoed.
        KivAsyncLog::m_callback = [this](std::string text) { m_echoed.push_back(std::move(text)); };
    }

    std::vector<std::string> m_echoed;
    int m_evaluations = 0;

    // Counts evaluations of the streamed expression; a filtered statement must leave the count at
    // 0.
    int evaluated() { return ++m_evaluations; }

private:
    logtest::LogGlobalsGuard m_guard;
};

TEST_F(KivLogStatementTest, HeaderNamesTheStatementsFileFunctionAndLine) {
    KIV_INFO << "here";
    // Points at the KIV_INFO line above, the line its header must name.
    const int line = __LINE__ - 1;
    // Inside a lambda, the function name in the header is operator().
    [] { KIV_WARN << "in a lambda"; }();
    const int lambdaLine = __LINE__ - 1;

    ASSERT_EQ(m_echoed.size(), 2u);
    EXPECT_STREQ(KIV_LOG_FILE, "tests/log/KivLogStatementTest");
    // TestBody is the function gtest generates for the test body, and the header's location is
    // closed by "]" and a newline.
    EXPECT_NE(m_echoed[0].find("][tests/log/KivLogStatementTest:TestBody:" + std::to_string(line) + "行]\nhere \n\n"),
              std::string::npos)
        << m_echoed[0];
    EXPECT_NE(m_echoed[1].find("[WARN]"), std::string::npos) << m_echoed[1];
    EXPECT_NE(m_echoed[1].find("][tests/log/KivLogStatementTest:operator():" + std::to_string(lambdaLine) + "行]\n"),
              std::string::npos)
        << m_echoed[1];
}

TEST_F(KivLogStatementTest, FilteredStatementEvaluatesNoArgument) {
    // The table implies the order INFO < DEBUG < WARN < ERROR. A statement passes when its level
    // is at or above the threshold, so an INFO threshold passes DEBUG, while a DEBUG threshold
    // rejects INFO.
    const struct {
        LogLevel threshold;
        LogLevel level;
        bool passes;
    } cases[] = {
        {LogLevel::INFO, LogLevel::INFO, true},    {LogLevel::INFO, LogLevel::DEBUG, true},
        {LogLevel::INFO, LogLevel::ERROR, true},   {LogLevel::DEBUG, LogLevel::INFO, false},
        {LogLevel::DEBUG, LogLevel::DEBUG, true},  {LogLevel::WARN, LogLevel::INFO, false},
        {LogLevel::WARN, LogLevel::DEBUG, false},  {LogLevel::WARN, LogLevel::WARN, true},
        {LogLevel::WARN, LogLevel::ERROR, true},   {LogLevel::ERROR, LogLevel::WARN, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "threshold " << int(c.threshold) << ", level " << int(c.level));
        KivAsyncLog::loglevel.store(static_cast<uint32_t>(c.threshold));
        m_echoed.clear();
        m_evaluations = 0;
        switch (c.level) {
        case LogLevel::INFO: KIV_INFO << evaluated(); break;
        case LogLevel::DEBUG: KIV_DEBUG << evaluated(); break;
        case LogLevel::WARN: KIV_WARN << evaluated(); break;
        case LogLevel::ERROR: KIV_ERROR << evaluated(); break;
        }
        EXPECT_EQ(m_evaluations, c.passes ? 1 : 0);
        EXPECT_EQ(m_echoed.size(), c.passes ? 1u : 0u);
        // is_logged must agree with the macro's own filtering.
        EXPECT_EQ(KivAsyncLog::is_logged(c.level), c.passes);
    }
}

TEST_F(KivLogStatementTest, HandOverEchoesWhateverTheLevel) {
    KivAsyncLog::loglevel.store(static_cast<uint32_t>(LogLevel::ERROR));
    // The handover echoes a DEBUG record even under an ERROR threshold, so it bypasses the level
    // check.
    KivAsyncLog::LogHandover() == (KivAsyncLog::KivLogLine(LogLevel::DEBUG, "f", "g", 1) << "quiet");
    ASSERT_EQ(m_echoed.size(), 1u);
    EXPECT_NE(m_echoed[0].find("[DEBUG]"), std::string::npos);
}

TEST_F(KivLogStatementTest, WithoutEchoOrLoggerAStatementIsHarmless) {
    // No logger is opened anywhere in this file either.
    KivAsyncLog::m_callback = nullptr;
    // An empty echo is not called: calling it would throw std::bad_function_call.
    EXPECT_NO_THROW(KIV_ERROR << "nobody listens");
}

} // namespace
