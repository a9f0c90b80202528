// A test process that has started a daemon and dies without ending it, as one that
// crashes or is killed does. The daemon is a stand-in that holds the FIFO given as
// the first argument open for writing while it runs and writes "up" into it. With
// "abort" the process crashes once the stand-in is up; with "stay" it waits (at most
// a minute) to be killed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "tests/e2e/DaemonProcess.h"

int main(int argc, char** argv) {
    const std::string how = argc == 3 ? argv[2] : "";
    if (how != "abort" && how != "stay") {
        std::fprintf(stderr, "usage: %s FIFO abort|stay\n", argv[0]);
        return 2;
    }
    kiv::e2e::DaemonProcess standIn(std::nullopt);
    if (!standIn.start("/bin/sh", {"-c", "exec 3>\"$1\"; echo up >&3; echo up; exec sleep 60", "stand-in", argv[1]})) {
        return 1;
    }
    if (!standIn.waitForOutput("up", std::chrono::seconds(20))) {
        std::fprintf(stderr, "the stand-in did not come up\n");
        return 1;
    }
    if (how == "abort") std::abort();
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return 0;
}
