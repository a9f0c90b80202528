/*
 * Tests the log record type: how each streamed argument kind is rendered, how peer text is escaped
 * so it cannot break a record, the header fields of time stamp, level, thread and location, moves,
 * and the growth of the record's buffer. Each test builds a record, most through make_line, takes
 * its text with getLineLogInfo and checks it, splitting header and arguments with the shared
 * logtest helpers. Only the time stamp tests need the fixture that pins TZ to UTC and puts the
 * earlier setting back afterwards.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KivLogLine.h"
#include "LogTestSupport.h"

using KivAsyncLog::KivLogLine;
using KivAsyncLog::LogLevel;

namespace {

// Fixed location, so every header made here ends in the same "[comm-client/Test:fn:7行]" field,
// which RecordWithoutArgumentsIsHeaderAndTwoNewlines relies on.
KivLogLine make_line(LogLevel level = LogLevel::INFO) {
    return KivLogLine(level, "comm-client/Test", "fn", 7);
}

// The text that an escaped peer text stands for, as a reader of the record takes it.
std::string read_back(const std::string& escaped) {
    // Undoes peer_text: \n, \r and \t become control characters, \xHH becomes one byte, and a
    // backslash before any other character yields that character, so "\\\\" reads back as one
    // backslash.
    std::string text;
    for (size_t i = 0; i < escaped.size(); ++i) {
        // A backslash that is the last character has nothing to escape and is kept as it stands.
        if (escaped[i] != '\\' || i + 1 == escaped.size()) {
            text += escaped[i];
            continue;
        }
        switch (escaped[++i]) {
        case 'n': text += '\n'; break;
        case 'r': text += '\r'; break;
        case 't': text += '\t'; break;
        case 'x':
            // Takes the two hex digits after 'x' as one byte, e.g. "\\xe8" gives 0xe8; the index
            // then skips both digits.
            text += static_cast<char>(std::stoi(escaped.substr(i + 1, 2), nullptr, 16));
            i += 2;
            break;
        default: text += escaped[i];
        }
    }
    return text;
}

// The thread id as operator<< prints it, which is the form the header is checked against.
std::string thread_id_text(std::thread::id id) {
    std::ostringstream text;
    text << id;
    return text.str();
}

struct ArgumentCase {
    const char* name;
    std::function<void(KivLogLine&)> stream;
    // The argument text that follows the header, trailing separators included, without the
    // record's closing two newlines.
    std::string expected;
};

TEST(KivLogLineTest, EveryArgumentKindRendersWithItsSeparator) {
    const char* const null_text = nullptr;
    const std::string long_text(500, 'x');
    // Most kinds end in one blank; both char pointer cases end in none, a null pointer adds
    // nothing, and an embedded NUL ends a std::string's text there.
    const ArgumentCase cases[] = {
        {"char", [](KivLogLine& l) { l << 'x'; }, "x "},
        {"int32", [](KivLogLine& l) { l << int32_t{7}; }, "7 "},
        {"negative int32", [](KivLogLine& l) { l << int32_t{-7}; }, "-7 "},
        {"uint32", [](KivLogLine& l) { l << uint32_t{7}; }, "7 "},
        {"int64", [](KivLogLine& l) { l << int64_t{7}; }, "7 "},
        {"negative int64", [](KivLogLine& l) { l << int64_t{-7}; }, "-7 "},
        {"uint64", [](KivLogLine& l) { l << uint64_t{7}; }, "7 "},
        {"uint64 max", [](KivLogLine& l) { l << UINT64_MAX; }, "18446744073709551615 "},
        {"int32 min", [](KivLogLine& l) { l << INT32_MIN; }, "-2147483648 "},
        {"long long", [](KivLogLine& l) { l << -7LL; }, "-7 "},
        {"unsigned long long", [](KivLogLine& l) { l << 7ULL; }, "7 "},
        {"size_t", [](KivLogLine& l) { l << size_t{7}; }, "7 "},
        {"short promotes", [](KivLogLine& l) { l << static_cast<short>(-3); }, "-3 "},
        {"double", [](KivLogLine& l) { l << 3.14159265; }, "3.14159 "},
        {"large double", [](KivLogLine& l) { l << 1e20; }, "1e+20 "},
        {"string literal", [](KivLogLine& l) { l << "abc"; }, "abc "},
        {"const char pointer", [](KivLogLine& l) { const char* p = "abc"; l << p; }, "abc"},
        {"char pointer", [](KivLogLine& l) { char text[] = "abc"; char* p = text; l << p; }, "abc"},
        {"null char pointer", [null_text](KivLogLine& l) { l << null_text; }, ""},
        {"empty char pointer", [](KivLogLine& l) { const char* p = ""; l << p; }, ""},
        {"std::string", [](KivLogLine& l) { l << std::string("abc"); }, "abc "},
        {"empty std::string", [](KivLogLine& l) { l << std::string(); }, " "},
        {"std::string cut at embedded NUL",
         [](KivLogLine& l) { l << std::string("ab\0cd", 5) << 5; },
         "ab 5 "},
        {"sequence", [](KivLogLine& l) { l << "n=" << 3 << std::string("s") << 2u << "end"; },
         "n= 3 s 2 end "},
        {"outgrows the inline buffer", [&long_text](KivLogLine& l) { l << long_text << 42; },
         long_text + " 42 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KivLogLine line = make_line();
        c.stream(line);
        const std::string text = line.getLineLogInfo();
        // Every record ends in "\n\n"; those two bytes are stripped before the arguments are
        // compared, so a case that wrote nothing compares as "".
        ASSERT_GE(text.size(), 2u);
        EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
        EXPECT_EQ(logtest::arguments_of(text.substr(0, text.size() - 2)), c.expected);
    }
}

// Printable ASCII only, and unambiguous: what the record shows reads back as the peer sent it.
TEST(KivLogLineTest, PeerTextCannotBreakItsRecordOrSteerATerminalAndReadsBackAsItCame) {
    const struct {
        const char* name;
        std::string text;
        std::string written;
    } cases[] = {
        {"an address and a port", "127.0.0.1 7300 [::1]:80", "127.0.0.1 7300 [::1]:80"},
        {"a line break and a forged header", "1\n\n[2026-01-01 00:00:00.000000][ERROR][1][x:y:1行]\nforged",
         "1\\n\\n[2026-01-01 00:00:00.000000][ERROR][1][x:y:1\\xe8\\xa1\\x8c]\\nforged"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"terminal escape and delete", "\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"a NUL, which would end the echo", std::string("a\0b", 3), "a\\x00b"},
        {"a backslash is doubled", "a\\b\\", "a\\\\b\\\\"},
        {"a backslash and n", "a\\nb", "a\\\\nb"},
        {"a real line break, unlike backslash and n", "a\nb", "a\\nb"},
        {"a backslash and x with hex digits", "\\x1b", "\\\\x1b"},
        {"0x9b, an 8-bit terminal's control sequence introducer", "\x9b" "2J", "\\x9b2J"},
        {"0x80, the first 8-bit control", "a\x80", "a\\x80"},
        {"0xff", "\xff", "\\xff"},
        {"UTF-8 of several bytes", "端口", "\\xe7\\xab\\xaf\\xe5\\x8f\\xa3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Three checks per case: the exact escaping, printable ASCII only, and a lossless read
        // back through read_back.
        const std::string written = KivAsyncLog::peer_text(c.text);
        EXPECT_EQ(written, c.written);
        // Only 0x20 to 0x7e: as char may be signed, bytes of 0x80 and above compare as negative
        // and fail here too.
        EXPECT_TRUE(std::all_of(written.begin(), written.end(), [](char w) { return w >= 0x20 && w <= 0x7e; }))
            << written;
        EXPECT_EQ(read_back(written), c.text);
        KivLogLine line = make_line();
        line << written;
        const std::string rendered = line.getLineLogInfo();
        // Three newlines are the header's line end and the record's closing pair, so the escaped
        // text adds none of its own.
        EXPECT_EQ(std::count(rendered.begin(), rendered.end(), '\n'), 3) << rendered;
    }
}

TEST(KivLogLineTest, WritableCharArrayIsCopiedNotReferenced) {
    char buffer[16] = "before";
    KivLogLine line = make_line();
    // The array's contents are taken when streamed: overwriting it afterwards leaves "before" in
    // the record, with no blank after it, as for other char pointers.
    line << buffer;
    std::strcpy(buffer, "after");
    EXPECT_EQ(logtest::arguments_of(line.getLineLogInfo()), "before\n\n");
}

TEST(KivLogLineTest, RecordWithoutArgumentsIsHeaderAndTwoNewlines) {
    const std::string text = make_line().getLineLogInfo();
    const std::string header_end = "[comm-client/Test:fn:7行]\n";
    ASSERT_GE(text.size(), header_end.size() + 2);
    // No arguments: the location field's line end is followed straight by the closing "\n\n".
    EXPECT_EQ(text.substr(text.size() - header_end.size() - 2), header_end + "\n\n");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

TEST(KivLogLineTest, LevelNames) {
    const struct {
        LogLevel level;
        const char* name;
    } cases[] = {
        {LogLevel::INFO, "[INFO]"},   {LogLevel::DEBUG, "[DEBUG]"},
        {LogLevel::WARN, "[WARN]"},   {LogLevel::ERROR, "[ERROR]"},
        {static_cast<LogLevel>(7), "[XXXX]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = make_line(c.level).getLineLogInfo();
        // Offset 28 is "[" plus the 26 characters of "YYYY-MM-DD HH:MM:SS.ffffff" plus "]"; a
        // level outside the enum renders as "[XXXX]".
        EXPECT_EQ(text.find(c.name), 28u) << text; // right after the time stamp field
        EXPECT_EQ(make_line(c.level).level(), c.level);
    }
}

TEST(KivLogLineTest, HeaderCarriesTheLoggingThreadInDecimal) {
    std::string text;
    std::string expected;
    std::thread([&] {
        text = make_line().getLineLogInfo();
        expected = thread_id_text(std::this_thread::get_id());
    }).join();
    const auto header = logtest::parse_header(text);
    ASSERT_TRUE(header) << text;
    EXPECT_EQ(header->thread, expected);
    EXPECT_NE(expected, thread_id_text(std::this_thread::get_id()));
}

class TimestampTest : public ::testing::Test {
protected:
    // TZ is saved, set to UTC and applied with tzset so that local time formatting gives fixed
    // text; TearDown restores it or unsets it if it was absent.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        m_hadTz = tz != nullptr;
        if (m_hadTz) {
            m_tz = tz;
        }
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (m_hadTz) {
            setenv("TZ", m_tz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool m_hadTz = false;
    std::string m_tz;
};

TEST_F(TimestampTest, LocalTimeWithMicrosecondsInSixDigits) {
    const uint64_t second = 1797253065; // 2026-12-14 12:57:45 UTC
    const struct {
        uint64_t micros;
        const char* text;
    } cases[] = {
        {second * 1000000 + 123456, "2026-12-14 12:57:45.123456"},
        {second * 1000000 + 42, "2026-12-14 12:57:45.000042"},
        {second * 1000000, "2026-12-14 12:57:45.000000"},
        {second * 1000000 + 999999, "2026-12-14 12:57:45.999999"},
    };
    // The micro part is always zero padded to six digits: 42 renders as ".000042" and 0 as
    // ".000000".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text;
        KivAsyncLog::format_timestamp(text, c.micros);
        EXPECT_EQ(text, c.text);
    }
}

// The bounds come from the clock that stamps the record: std::time reads a coarser one,
// which lags it by up to a second across a second's turn.
TEST_F(TimestampTest, RecordIsStampedWhenBuilt) {
    const auto micros_now = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const long long before = micros_now();
    const std::string text = make_line().getLineLogInfo();
    const long long after = micros_now();
    std::tm stamp{};
    // strptime reads up to the dot and sscanf the six digit fraction; timegm is right here because
    // the fixture set TZ to UTC, so the local stamp equals UTC.
    const char* fraction = strptime(text.c_str(), "[%Y-%m-%d %H:%M:%S.", &stamp);
    ASSERT_NE(fraction, nullptr) << text;
    unsigned long long micros = 0;
    ASSERT_EQ(std::sscanf(fraction, "%6llu]", &micros), 1) << text;
    const long long stamped = static_cast<long long>(timegm(&stamp)) * 1000000 + static_cast<long long>(micros);
    // The stamp must fall between two system_clock reads taken around building the record.
    EXPECT_GE(stamped, before) << text;
    EXPECT_LE(stamped, after) << text;
}

TEST(KivLogLineTest, StartUpRecordShape) {
    KivLogLine line(LogLevel::INFO, "comm-client/main", "serveInit", 12);
    line << "tcpserver init";
    const std::string text = line.getLineLogInfo();
    const auto header = logtest::parse_header(text);
    ASSERT_TRUE(header) << text;
    EXPECT_EQ(header->level, "INFO");
    EXPECT_EQ(header->thread, thread_id_text(std::this_thread::get_id()));
    EXPECT_EQ(header->location, "comm-client/main:serveInit:12行");
    // A literal argument keeps its trailing blank before the closing newlines.
    EXPECT_EQ(header->rest, "tcpserver init \n\n");
}

TEST(KivLogLineTest, MovedRecordRendersTheSame) {
    const std::string long_text(400, 'y');
    // 400 bytes outgrow the 216 inline bytes, so both storage forms of the record are moved.
    for (const bool onHeap : {false, true}) {
        SCOPED_TRACE(onHeap ? "heap buffer" : "inline buffer");
        KivLogLine source = make_line();
        source << (onHeap ? long_text : std::string("short")) << 9;
        const std::string expected = source.getLineLogInfo();
        KivLogLine moved(std::move(source));
        EXPECT_EQ(moved.getLineLogInfo(), expected);
        KivLogLine assigned = make_line(LogLevel::ERROR);
        // Move assignment onto an ERROR record must carry over the text and the INFO level.
        assigned = std::move(moved);
        EXPECT_EQ(assigned.getLineLogInfo(), expected);
        EXPECT_EQ(assigned.level(), LogLevel::INFO);
    }
}

TEST(KivLogLineTest, BufferGrowth) {
    // Header bytes already in the buffer; resize_buffer_if_needed takes the bytes still needed
    // beyond them, so each need is given minus 37.
    const size_t header = 37;
    const struct {
        const char* name;
        std::vector<size_t> needs; // total bytes required, in turn
        std::vector<size_t> sizes; // buffer size after each
    } cases[] = {
        {"fits inline", {216}, {216}},
        {"first growth to 512", {300}, {512}},
        {"first growth beyond 512", {700}, {700}},
        {"doubling", {300, 600}, {512, 1024}},
        {"more than double", {300, 1337}, {512, 1337}},
        {"no shrinking", {300, 100}, {512, 512}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KivLogLine line = make_line();
        EXPECT_EQ(line.buffer_size(), 216u);
        for (size_t i = 0; i < c.needs.size(); ++i) {
            line.resize_buffer_if_needed(c.needs[i] - header);
            EXPECT_EQ(line.buffer_size(), c.sizes[i]) << "need " << c.needs[i];
        }
    }
}

TEST(KivLogLineTest, ArgumentsUpToTheInlineSpaceNeedNoGrowth) {
    KivLogLine line = make_line();
    // With the 37 header bytes these 179 fill the 216 inline bytes exactly, so the next one byte
    // char argument forces the first growth, to 512.
    line << std::string(216 - 37 - 3, 'z'); // tag, the text, blank, NUL: 179 bytes
    EXPECT_EQ(line.buffer_size(), 216u);
    line << 'c';
    EXPECT_EQ(line.buffer_size(), 512u);
}

} // namespace
