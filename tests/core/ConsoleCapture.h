#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

#include "KivConsole.h"

namespace kivtest {

// The console writes from threads of its own, after the code under test has returned:
// what was captured is whole only once the console has written out.
inline void writeOutConsole() {
    EXPECT_TRUE(KivConsole::flush(std::chrono::seconds(10))) << "the console did not write out";
}

// Captures standard output or standard error from construction to take(). gtest prints
// a failure on standard output as it happens: when an assertion inside the capture ends
// the test, the capture ends on the way out and prints what it holds, the failure's
// message with it.
class ConsoleCapture {
public:
    enum class Stream { Stdout, Stderr };

    explicit ConsoleCapture(Stream stream) : m_stream(stream) {
        if (m_stream == Stream::Stdout) {
            ::testing::internal::CaptureStdout();
        } else {
            ::testing::internal::CaptureStderr();
        }
    }
    ~ConsoleCapture() {
        if (m_taken) return;
        const std::string text = end();
        (m_stream == Stream::Stdout ? std::cout : std::cerr) << text << std::flush;
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // What the code wrote since the capture began, once the console has written out;
    // the capture ends here, so that a failure reported after it shows.
    std::string take() {
        const bool written = KivConsole::flush(std::chrono::seconds(10));
        std::string text = end();
        m_taken = true;
        EXPECT_TRUE(written) << "the console did not write out";
        return text;
    }

private:
    std::string end() const {
        return m_stream == Stream::Stdout ? ::testing::internal::GetCapturedStdout()
                                          : ::testing::internal::GetCapturedStderr();
    }

    const Stream m_stream;
    bool m_taken = false;
};

}  // namespace kivtest
