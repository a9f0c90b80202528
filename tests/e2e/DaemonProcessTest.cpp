/*
 * Tests DaemonProcess by starting /bin/sh scripts as children inside the private namespace. They
 * cover the working directory and config file, the captured streams, redirected and closed
 * standard descriptors, exit codes and terminating signals, and arrival stamps. They also cover
 * the cleanup of the child's process group, that a dying test process takes its daemons with it,
 * and the refusal to run outside the namespace. Several tests inspect /proc to see process states
 * and open descriptors.
 */
#include "tests/e2e/DaemonProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

using kiv::e2e::DaemonProcess;
using namespace std::chrono_literals;

namespace {

constexpr char kShell[] = "/bin/sh";

// The state letter of /proc/<pid>/stat, or 0 when the process is gone.
char processState(pid_t pid) {
    // The command name in parentheses may itself hold spaces or ')', so the last ')' is searched;
    // the state letter follows one space later. In "12 (sh) S 1", ')' is at 6 and the state 'S' at
    // 8.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return 0;
    const auto end = text.rfind(')');
    return end == std::string::npos || end + 2 >= text.size() ? 0 : text[end + 2];
}

}  // namespace

TEST(DaemonProcess, RunsInItsWorkDirWithConfigAndCapturesBothStreams) {
    DaemonProcess process(std::string("[IPInfo]\nPORT=7301\n"));
    ASSERT_TRUE(process.start(kShell, {"-c", "pwd; cat config/config.ini; echo oops >&2; exit 3"}));

    const auto exit = process.waitForExit(10s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->exitCode, 3);
    EXPECT_EQ(exit->signal, 0);
    // pwd prints the working directory because the child runs there, cat shows the config written
    // byte for byte, and exit 3 gives exitCode 3 with signal 0.
    EXPECT_EQ(process.stdoutText(), process.workDir() + "\n[IPInfo]\nPORT=7301\n");
    EXPECT_EQ(process.stderrText(), "oops\n");
    EXPECT_EQ(process.workDir().rfind("/tmp/", 0), 0u);
}

TEST(DaemonProcess, StdoutCanGoToAFileNamedFromTheCallersDirectory) {
    // A name relative to the test's own directory; start resolves it before the child changes
    // directory, so the file is made here and not in workDir. The stale line checks that the file
    // is truncated.
    const std::string file = "daemon-stdout-" + std::to_string(getpid()) + ".txt";
    {
        std::ofstream stale(file);
        stale << "left from before\n";
    }
    DaemonProcess process(std::nullopt);
    ASSERT_TRUE(process.start(kShell, {"-c", "echo to-file; echo oops >&2"}, file));
    ASSERT_TRUE(process.waitForExit(10s).has_value());
    std::ifstream written(file);
    const std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    std::remove(file.c_str());
    EXPECT_EQ(text, "to-file\n");
    // stdout that goes to a file is not captured, while stderr still is.
    EXPECT_EQ(process.stdoutText(), "");
    EXPECT_EQ(process.stderrText(), "oops\n");
}

TEST(DaemonProcess, StandardStreamsCanStartClosedOrOnADescriptorOfTheTest) {
    int ends[2];
    // Close-on-exec, so the child gets the write end only through the dup2 that
    // ChildStdio.stdoutFd asks for.
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    kiv::e2e::UniqueFd readEnd(ends[0]);
    kiv::e2e::UniqueFd writeEnd(ends[1]);
    // What the shell finds open, on stderr unless that is closed too.
    const std::string report =
        "for fd in 0 1 2; do [ -e /proc/self/fd/$fd ] || echo \"$fd closed\" >&2; done;"
        "[ -e /proc/self/fd/1 ] && echo out; true";
    const struct {
        const char* name;
        kiv::e2e::ChildStdio stdio;
        const char* out;
        const char* err;
    } cases[] = {
        {"stdin closed", {std::nullopt, -1, {0}}, "out\n", "0 closed\n"},
        {"stdout closed", {std::nullopt, -1, {1}}, "", "1 closed\n"},
        {"stdout and stderr closed", {std::nullopt, -1, {1, 2}}, "", ""},
        {"stdout to the test's pipe", {std::nullopt, writeEnd.get(), {}}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonProcess process(std::nullopt);
        ASSERT_TRUE(process.start(kShell, {"-c", report}, c.stdio));
        ASSERT_TRUE(process.waitForExit(10s).has_value());
        EXPECT_EQ(process.stdoutText(), c.out);
        EXPECT_EQ(process.stderrText(), c.err);
    }
    // Closing the test's write end means the read below cannot wait forever; only the pipe case
    // wrote to it, giving four bytes.
    writeEnd.reset();
    char got[16] = {};
    EXPECT_EQ(read(readEnd.get(), got, sizeof got), 4);
    EXPECT_STREQ(got, "out\n");
}

TEST(DaemonProcess, WithoutConfigTextTheWorkDirHasNoConfig) {
    DaemonProcess process(std::nullopt);
    ASSERT_TRUE(process.start(kShell, {"-c", "test -e config/config.ini"}));
    const auto exit = process.waitForExit(10s);
    ASSERT_TRUE(exit.has_value());
    // test -e exits with 1 when the file is missing.
    EXPECT_EQ(exit->exitCode, 1);
}

TEST(DaemonProcess, WaitsForOutputAndReportsTheTerminatingSignal) {
    // The child gets default signal actions even where the test process ignores one.
    struct sigaction ignore {}, previous{};
    ignore.sa_handler = SIG_IGN;
    // SIGTERM is ignored only around start and restored right after; without POSIX_SPAWN_SETSIGDEF
    // the child would inherit SIG_IGN and survive SIGTERM below.
    ASSERT_EQ(sigaction(SIGTERM, &ignore, &previous), 0);
    DaemonProcess process(std::nullopt);
    // exec makes sleep the process with the recorded pid, so the signal reaches it directly.
    const bool started = process.start(kShell, {"-c", "echo ready; exec sleep 30"});
    sigaction(SIGTERM, &previous, nullptr);
    ASSERT_TRUE(started);

    ASSERT_TRUE(process.waitForOutput("ready", 10s));
    // Short timeouts give false while the child is still running and silent.
    EXPECT_FALSE(process.waitForOutput("never printed", 50ms));
    EXPECT_FALSE(process.waitForExit(50ms).has_value());

    ASSERT_TRUE(process.sendSignal(SIGTERM));
    const auto exit = process.waitForExit(10s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->signal, SIGTERM);
    // Once the child has ended, sendSignal refuses.
    EXPECT_FALSE(process.sendSignal(SIGTERM));
}

// Timing tests read when a line came from these stamps, not from when they looked.
TEST(DaemonProcess, StdoutIsStampedWhenItIsReadNotWhenTheTestAsks) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto seconds = [&](Clock::time_point at) { return std::chrono::duration<double>(at - start).count(); };
    DaemonProcess process(std::nullopt);
    // The second line waits for a file that the test makes.
    ASSERT_TRUE(process.start(kShell, {"-c", "echo first; while [ ! -e go ]; do sleep 0.01; done; echo second"}));
    ASSERT_TRUE(process.waitForOutput("first\n", 10s)) << process.stderrText();
    const auto firstSeen = Clock::now();
    // "first\n" is 6 bytes, so offset 6 is the first byte of "second\n", 12 its last byte, and 13
    // lies past the end.
    EXPECT_FALSE(process.stdoutArrival(6).has_value()) << "a stamp for a byte that has not come";
    const auto go = Clock::now();
    std::ofstream(process.workDir() + "/go").close();
    ASSERT_TRUE(process.waitForOutput("second\n", 10s)) << process.stderrText();
    const auto secondSeen = Clock::now();

    const auto first = process.stdoutArrival(0);
    const auto second = process.stdoutArrival(12);
    ASSERT_TRUE(first && second) << "no stamp for a byte that has come";
    // In seconds since the start.
    EXPECT_LE(seconds(*first), seconds(firstSeen)) << "the first line was stamped after the test had seen it";
    // The child cannot print the second line before the go file exists, so its stamp must not
    // precede go.
    EXPECT_GE(seconds(*second), seconds(go)) << "the second line was stamped before the child could write it";
    EXPECT_LE(seconds(*second), seconds(secondSeen)) << "the second line was stamped after the test had seen it";
    EXPECT_FALSE(process.stdoutArrival(13).has_value()) << "a stamp past the end of stdout";
}

TEST(DaemonProcess, DestructorEndsTheChildAndWhatItStarted) {
    pid_t child = -1;
    pid_t grandchild = -1;
    {
        DaemonProcess process(std::nullopt);
        // The shell backgrounds sleep and prints "bg <pid>"; substr(3) below skips "bg " to get
        // the grandchild's pid.
        ASSERT_TRUE(process.start(kShell, {"-c", "sleep 30 & echo \"bg $!\"; wait"}));
        ASSERT_TRUE(process.waitForOutput("\n", 10s));
        child = process.pid();
        grandchild = std::atoi(process.stdoutText().substr(3).c_str());
        ASSERT_GT(grandchild, 0);
        ASSERT_NE(processState(grandchild), 0);
    }
    // The destructor reaped the child, so its /proc entry is gone.
    EXPECT_EQ(processState(child), 0);
    // The orphaned grandchild is reaped by init: gone or a zombie, never running.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    char state = processState(grandchild);
    // Polled for up to 10 s, since reaping by init happens some time after the group was killed.
    while (state != 0 && state != 'Z' && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        state = processState(grandchild);
    }
    EXPECT_TRUE(state == 0 || state == 'Z') << "state " << state;
}

namespace {

// Reads the FIFO fd (opened without blocking) until text has come; false on timeout.
bool readsUntil(int fd, const std::string& text, std::chrono::milliseconds timeout) {
    // The descriptor is non-blocking, so a read with no data returns at once and the loop sleeps
    // until the deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string got;
    while (got.find(text) == std::string::npos) {
        char chunk[64];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            got.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// True once the FIFO fd reads as ended: nobody holds it open for writing any more.
bool writersGone(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        char chunk[64];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        // On a non-blocking FIFO a read returns 0 only when no writer remains, and fails while a
        // writer holds it without data; any data read is discarded and the read retried at once.
        if (n == 0) return true;
        if (n < 0 && std::chrono::steady_clock::now() >= deadline) return false;
        if (n < 0) std::this_thread::sleep_for(10ms);
    }
}

}  // namespace

// A test process that ends without its destructors still takes the daemons it started
// with it: each test process runs in a namespace of its own (tests/e2e/nsrun), which
// ends with it.
TEST(DaemonProcess, ATestProcessThatDiesTakesTheDaemonsItStartedWithIt) {
    struct Case {
        const char* name;
        const char* how;
        bool killedByTheRunner;
    };
    // c.how is passed on to the dying test process; in the second case it stays until this test
    // sends SIGKILL.
    const Case cases[] = {
        {"it crashes", "abort", false},
        {"the runner kills it, as at a time-out", "stay", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonProcess testProcess(std::nullopt);
        const std::string fifo = testProcess.workDir() + "/stand-in";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
        // Non-blocking, so opening the FIFO for reading does not wait for a writer.
        const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        struct CloseAtEnd {
            int fd;
            ~CloseAtEnd() { close(fd); }
        } closeAtEnd{fd};
        // A namespace of its own, as every test process gets one.
        ASSERT_TRUE(testProcess.start("/usr/bin/env", {"-u", "KIV_IN_NAMESPACE", KIV_SOURCE_DIR "/tests/e2e/nsrun",
                                                       KIV_DYING_TEST_PROCESS, fifo, c.how}));
        ASSERT_TRUE(readsUntil(fd, "up", 20s))
            << "the stand-in to come up\n" << testProcess.stdoutText() << testProcess.stderrText();
        if (c.killedByTheRunner) {
            ASSERT_TRUE(testProcess.sendSignal(SIGKILL));
        }
        ASSERT_TRUE(testProcess.waitForExit(20s)) << "the test process to end";
        // Passes only once every holder of the FIFO's write end has ended.
        EXPECT_TRUE(writersGone(fd, 10s)) << "the stand-in still runs";
    }
}

TEST(DaemonProcess, MissingExecutableFailsTheTest) {
    DaemonProcess process(std::nullopt);
    // EXPECT_NONFATAL_FAILURE catches the ADD_FAILURE from start, whose message contains "cannot
    // start", and start also returns false.
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(process.start("/nonexistent/kivsecRovav")), "cannot start");
}

TEST(DaemonProcess, RefusesToRunOutsideTheNamespace) {
    // Saved so the variable can be restored for the later tests in this process.
    const std::string saved = std::getenv("KIV_IN_NAMESPACE");
    unsetenv("KIV_IN_NAMESPACE");
    EXPECT_NONFATAL_FAILURE(
        {
            DaemonProcess process(std::string("x"));
            EXPECT_TRUE(process.workDir().empty());
            EXPECT_FALSE(process.start(kShell, {"-c", "true"}));
        },
        "KIV_IN_NAMESPACE is not set");
    setenv("KIV_IN_NAMESPACE", saved.c_str(), 1);
}
