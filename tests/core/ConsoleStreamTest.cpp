// A console stream on a pipe that the test reads when it chooses.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "KivConsole.h"
#include "JoiningThread.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kCapacity = 64 << 10;
const std::regex kNotice(R"(kivsecRovav: standard output was blocked, ([0-9]+) lines dropped\n)");

// "<n>: " and then a run of one letter up to `size` bytes with the newline.
std::string numberedLine(int n, std::size_t size, char letter = 'x') {
    std::string line = std::to_string(n) + ": ";
    line.resize(size - 1, letter);
    return line + '\n';
}

class ConsoleStream : public ::testing::Test {
protected:
    void SetUp() override { open(); }
    void TearDown() override { close(); }

    // A fresh pipe and a stream writing to it.
    void open(std::size_t capacity = kCapacity) {
        close();
        m_text.clear();
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        m_read = ends[0];
        m_write = ends[1];
        // The smallest pipe, so that the stream stalls after a page.
        ASSERT_GT(fcntl(m_write, F_SETPIPE_SZ, 4096), 0);
        m_stream = std::make_unique<KivConsoleStream>(m_write, "standard output", capacity);
    }
    void close() {
        if (m_stream) stopAndReadAll();
        if (m_write >= 0) ::close(m_write);
        if (m_read >= 0) ::close(m_read);
        m_write = m_read = -1;
    }

    // Reads until done(m_text) holds; false when the timeout passed first.
    bool readUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done(m_text)) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            if (!readOnce(10)) return done(m_text);
        }
        return true;
    }
    bool readBytes(std::size_t count) {
        const std::size_t target = m_text.size() + count;
        return readUntil([&](const std::string& text) { return text.size() >= target; });
    }
    // Stops the stream, reading meanwhile, and returns everything it wrote.
    const std::string& stopAndReadAll() {
        kivtest::JoiningThread reader([this] { readUntil([](const std::string&) { return false; }, 30s); });
        m_stream.reset();
        ::close(m_write);
        m_write = -1;
        reader.join();
        return m_text;
    }

    std::unique_ptr<KivConsoleStream> m_stream;
    std::string m_text;
    int m_read = -1;
    int m_write = -1;

private:
    // False once the write end has closed.
    bool readOnce(int timeoutMs) {
        pollfd readable{m_read, POLLIN, 0};
        if (poll(&readable, 1, timeoutMs) <= 0) return true;
        char chunk[65536];
        const ssize_t got = read(m_read, chunk, sizeof chunk);
        if (got <= 0) return false;
        m_text.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
};

// While nothing is read, writes still return at once: what fits in the buffer is
// taken whole and in order, the rest is dropped whole and counted, and the count comes
// out before the first line taken afterwards, whichever side queues the notice.
TEST_F(ConsoleStream, StalledStreamTakesWhatFitsDropsTheRestWholeAndNoticesTheCountInOrder) {
    const struct {
        const char* name;
        bool drainedBeforeTheNextLine;
    } cases[] = {
        // Room comes back once the write the writer is blocked in has gone through,
        // while more waits behind it.
        {"room again: the next line brings the notice", false},
        {"written out: the writer adds the notice", true},
    };
    // Several chunks, so that some are still queued when the first has been written.
    constexpr std::size_t kStalledCapacity = 256 << 10;
    constexpr int kLines = 5000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(kStalledCapacity);
        std::vector<bool> taken;
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < kLines; ++i) taken.push_back(m_stream->write(numberedLine(i, 100)));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "writing waited for the stream";

        // What was taken before the first refusal filled the buffer; in all, no more
        // was taken than the buffer and the pipe hold.
        const auto firstRefused = std::find(taken.begin(), taken.end(), false) - taken.begin();
        EXPECT_GE(firstRefused * 100, static_cast<long>(kStalledCapacity) - 100);
        EXPECT_LE(std::count(taken.begin(), taken.end(), true) * 100, static_cast<long>(kStalledCapacity) + 8192);

        int refused = 0;
        if (c.drainedBeforeTheNextLine) {
            // A plain search: a regex over the whole text at every read is too slow under TSan.
            ASSERT_TRUE(readUntil([](const std::string& text) { return text.find(" lines dropped\n") != std::string::npos; }))
                << "no notice once written out";
            EXPECT_TRUE(m_stream->write("after\n"));
        } else {
            while (!m_stream->write("after\n")) {
                ++refused;
                ASSERT_TRUE(readBytes(4096));
            }
            EXPECT_LT(m_text.size(), kStalledCapacity / 2) << "the buffer was written out before room came back";
        }

        // Each run of refused lines is counted once something is taken again.
        std::string expected;
        int dropped = 0;
        const auto take = [&](const std::string& line) {
            if (dropped > 0) {
                expected += "kivsecRovav: standard output was blocked, " + std::to_string(dropped) + " lines dropped\n";
            }
            dropped = 0;
            expected += line;
        };
        for (int i = 0; i < kLines; ++i) {
            if (taken[i]) {
                take(numberedLine(i, 100));
            } else {
                ++dropped;
            }
        }
        dropped += refused;
        take("after\n");
        EXPECT_EQ(stopAndReadAll(), expected);
    }
}

// Bounds are whole lines: one of exactly the capacity fits an empty buffer, one byte
// more never does, and neither is cut.
TEST_F(ConsoleStream, LineOfTheWholeCapacityIsTakenAndALongerOneDroppedWhole) {
    const std::string whole = numberedLine(1, kCapacity, 'a');
    EXPECT_TRUE(m_stream->write(whole));
    ASSERT_TRUE(readBytes(whole.size()));
    ASSERT_TRUE(m_stream->flush(10s));
    EXPECT_FALSE(m_stream->write(numberedLine(2, kCapacity + 1, 'b')));
    EXPECT_TRUE(m_stream->write("next\n"));
    EXPECT_EQ(stopAndReadAll(), whole + "kivsecRovav: standard output was blocked, 1 lines dropped\nnext\n");
}

// flush waits for what was queued before it while the stream takes some of it, however
// slowly, and gives up once the stream has taken nothing for its patience.
TEST_F(ConsoleStream, FlushWaitsWhileTheStreamTakesOutputAndGivesUpWhenItStalls) {
    constexpr int kLines = 4000;  // 400 kB: 100 pipe pages
    open(1 << 20);
    for (int i = 0; i < kLines; ++i) ASSERT_TRUE(m_stream->write(numberedLine(i, 100)));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_stream->flush(300ms));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 3s);

    // A page every 20 ms: the 100 pages take two seconds or more, twice the patience,
    // and a step stays far below it even when a busy machine runs the reader late.
    constexpr auto kPatience = 1s;
    kivtest::JoiningThread reader([this] {
        while (m_text.size() < kLines * 100 && readBytes(1)) std::this_thread::sleep_for(20ms);
    });
    const auto flushStarted = std::chrono::steady_clock::now();
    EXPECT_TRUE(m_stream->flush(kPatience)) << m_text.size() << " of " << kLines * 100 << " bytes read after "
                                            << std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                                             flushStarted).count()
                                            << " s: the stream stood still for its patience of 1 s";
    const auto flushed = std::chrono::steady_clock::now() - flushStarted;
    reader.join();
    EXPECT_EQ(m_text.size(), kLines * 100u);
    EXPECT_GT(flushed, kPatience) << "the reader took less than the patience: the flush was not held past it";
}

// Lines of many threads, some longer than a pipe writes at once, come out whole and in
// each thread's order; every line is either written or counted as dropped.
TEST_F(ConsoleStream, LinesOfConcurrentWritersStayWholeInOrderAndAreAllAccountedFor) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    std::vector<int> taken(kThreads, 0);
    kivtest::JoiningThread reader([this] { readUntil([](const std::string&) { return false; }, 60s); });
    std::vector<kivtest::JoiningThread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::size_t size = 20 + static_cast<std::size_t>((i * 7919 + t * 104729) % 6000);
                if (m_stream->write(numberedLine(t * kPerThread + i, size, static_cast<char>('a' + t)))) ++taken[t];
            }
        });
    }
    for (auto& writer : writers) writer.join();
    // The reader sees the end once the stream has stopped and its descriptor is closed.
    m_stream.reset();
    ::close(m_write);
    m_write = -1;
    reader.join();

    std::vector<int> seen(kThreads, 0);
    std::vector<int> next(kThreads, 0);
    std::size_t dropped = 0;
    std::size_t at = 0;
    while (at < m_text.size()) {
        const std::size_t end = m_text.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a cut line at the end";
        const std::string line = m_text.substr(at, end + 1 - at);
        at = end + 1;
        std::smatch match;
        if (std::regex_match(line, match, kNotice)) {
            dropped += std::stoul(match[1]);
            continue;
        }
        const int n = std::atoi(line.c_str());
        const int t = n / kPerThread;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
        const std::size_t size = 20 + static_cast<std::size_t>(((n % kPerThread) * 7919 + t * 104729) % 6000);
        ASSERT_EQ(line, numberedLine(n, size, static_cast<char>('a' + t))) << "a line cut or mixed";
        EXPECT_GE(n % kPerThread, next[t]) << "thread " << t << " out of order";
        next[t] = n % kPerThread + 1;
        ++seen[t];
    }
    EXPECT_EQ(seen, taken);
    std::size_t total = 0;
    for (const int count : seen) total += static_cast<std::size_t>(count);
    EXPECT_EQ(total + dropped, static_cast<std::size_t>(kThreads * kPerThread));
}

// Two streams on one pipe never cut into each other's lines: long ones because the
// streams of one file share its mutex (standard output and error on one terminal),
// short ones because each write takes whole lines of at most PIPE_BUF bytes, which
// the pipe keeps whole whoever else writes to it.
TEST_F(ConsoleStream, StreamsWritingToOnePipeKeepEachOthersLinesWhole) {
    const struct {
        const char* name;
        bool sharedMutex;
        std::size_t lineSize;
        int lines;
    } cases[] = {
        {"lines longer than PIPE_BUF, one file's mutex", true, 20000, 40},
        {"short lines, another writer", false, 300, 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        m_stream.reset();
        std::mutex oneFile;
        const int second = fcntl(m_write, F_DUPFD_CLOEXEC, 0);
        ASSERT_GE(second, 0);
        std::string expected[2];
        {
            KivConsoleStream out(m_write, "standard output", 4 << 20, c.sharedMutex ? &oneFile : nullptr);
            KivConsoleStream err(second, "standard error", 4 << 20, c.sharedMutex ? &oneFile : nullptr);
            const std::size_t total = 2 * c.lineSize * static_cast<std::size_t>(c.lines);
            kivtest::JoiningThread reader(
                [&] { readUntil([&](const std::string& text) { return text.size() >= total; }, 60s); });
            kivtest::JoiningThread writers[2];
            for (int w = 0; w < 2; ++w) {
                writers[w] = kivtest::JoiningThread([&, w] {
                    for (int i = 0; i < c.lines; ++i) {
                        const std::string line = numberedLine(w * 10000 + i, c.lineSize, w == 0 ? 'o' : 'e');
                        expected[w] += line;
                        (w == 0 ? out : err).write(line);
                    }
                });
            }
            for (auto& writer : writers) writer.join();
            reader.join();
        }
        ::close(second);
        std::string lines[2];
        for (std::size_t at = 0; at < m_text.size();) {
            const std::size_t end = m_text.find('\n', at);
            ASSERT_NE(end, std::string::npos);
            const std::string line = m_text.substr(at, end + 1 - at);
            at = end + 1;
            lines[std::atoi(line.c_str()) >= 10000 ? 1 : 0] += line;
        }
        EXPECT_TRUE(lines[0] == expected[0]) << "standard output's lines were cut";
        EXPECT_TRUE(lines[1] == expected[1]) << "standard error's lines were cut";
    }
}

}  // namespace
