#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "KivConsole.h"

namespace kivtest {

// The console writes from threads of its own, after the code under test has returned:
// what gtest captured is whole only once the console has written out.
inline void writeOutConsole() {
    EXPECT_TRUE(KivConsole::flush(std::chrono::seconds(10))) << "the console did not write out";
}

// What the code wrote since CaptureStdout / CaptureStderr.
inline std::string capturedStdout() {
    writeOutConsole();
    return ::testing::internal::GetCapturedStdout();
}
inline std::string capturedStderr() {
    writeOutConsole();
    return ::testing::internal::GetCapturedStderr();
}

}  // namespace kivtest
