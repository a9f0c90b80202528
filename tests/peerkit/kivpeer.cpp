// kivpeer: the daemon's three peers on this host's loopback, for the demo.
//
//   kivpeer demo [--server IP:PORT] [--dir DIR]
//
// Writes DIR/config/config.ini for the daemon (server address and trust keys),
// runs the local security service, the local log service and the management
// server with a little content, sends a server command every few seconds once
// the policy connection is up, and prints one line per event until SIGINT or
// SIGTERM.
#include "Kiv.HostInfo.pb.h"

#include "tests/peerkit/Envelope.h"
#include "tests/peerkit/Identity.h"
#include "tests/peerkit/SimulatedLocalService.h"
#include "tests/peerkit/SimulatedLogService.h"
#include "tests/peerkit/SimulatedManagementServer.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

namespace {

using namespace peerkit;
using namespace Kiv::ComDefine;

// Also the sigtimedwait timeout, so a command goes out after each quiet interval of this length.
constexpr int kCommandIntervalSeconds = 5;

struct Options {
    std::string serverIp = "127.0.0.2";
    uint16_t serverPort = 7300;
    std::filesystem::path dir = ".";
};

int usage() {
    std::cerr << "usage: kivpeer demo [--server IP:PORT] [--dir DIR]\n";
    return 2;
}

// Accepts only "demo" followed by flag/value pairs. An unknown flag, or a flag without a value,
// yields nullopt, which main turns into the usage message.
std::optional<Options> parseOptions(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) != "demo") {
        return std::nullopt;
    }
    Options options;
    for (int i = 2; i < argc; i += 2) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) {
            return std::nullopt;
        }
        const std::string value = argv[i + 1];
        if (flag == "--dir") {
            options.dir = value;
        } else if (flag == "--server") {
            // The last colon splits address from port, so the address part may itself contain
            // colons. A leading colon leaves an empty address and is rejected.
            const auto colon = value.rfind(':');
            if (colon == std::string::npos || colon == 0) {
                return std::nullopt;
            }
            char* end = nullptr;
            errno = 0;
            const long port = std::strtol(value.c_str() + colon + 1, &end, 10);
            if (errno != 0 || *end != '\0' || end == value.c_str() + colon + 1 || port < 1 || port > 65535) {
                return std::nullopt;
            }
            options.serverIp = value.substr(0, colon);
            options.serverPort = static_cast<uint16_t>(port);
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// Several services log from their own threads. The mutex keeps each line whole on stdout.
class Printer {
public:
    void operator()(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::cout << "[peer] " << line << std::endl;
    }

private:
    std::mutex m_mutex;
};

bool writeConfig(const Options& options, const Identity& server, const Identity& local, Printer& print) {
    const auto path = options.dir / "config" / "config.ini";
    std::error_code ec;
    // A directory error is held in ec and checked after the write, together with the stream state,
    // so either failure reports the same message.
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path);
    out << renderConfig(options.serverIp, options.serverPort, server.publicKey(), local.publicKey());
    out.close();
    if (ec || !out) {
        std::cerr << "kivpeer: cannot write " << path << "\n";
        return false;
    }
    print("wrote " + path.string() + " (server " + options.serverIp + ":" + std::to_string(options.serverPort) + ")");
    return true;
}

SimulatedLocalService::AuditRecord auditRecord(int type, const std::string& summary) {
    SimulatedLocalService::AuditRecord record;
    record.set_nprocessed(0);
    record.set_ntype(type);
    record.set_struser("root");
    record.set_nresult(1);
    // The current time is narrowed to 32 bits for the record's time field.
    record.set_ntime(static_cast<int32_t>(std::time(nullptr)));
    record.set_nop(1);
    record.set_strsummary(summary);
    record.set_strdesc(summary + " (demo record)");
    record.set_nsubtype(0);
    return record;
}

void fillDemoContent(SimulatedLocalService& local, SimulatedLogService& logs, const Options& options) {
    Kiv::SystemConfig::SystemServerInfo info;
    info.set_strip(options.serverIp);
    info.set_strport(std::to_string(options.serverPort));
    local.setServerInfo(info);
    local.addAuditRecords({auditRecord(1, "measurement failed: /usr/bin/demo"),
                           auditRecord(2, "access denied: /etc/shadow"),
                           auditRecord(3, "protected file changed: /etc/hosts")});
    local.setHandler(hostInfo_getSystemRes, [](PeerConnection& connection, const Kiv::Business::MessageData& request) {
        Kiv::HostInfo::ResourceInfoAsr resources;
        resources.set_ncpurate(7);
        // Sizes are in bytes: 8ull << 30 is 8 GiB, that is 8589934592.
        resources.set_ntotalmem(8ull << 30);
        resources.set_nfreemem(5ull << 30);
        resources.set_ntotaldisk(100ull << 30);
        resources.set_nfreedisk(60ull << 30);
        connection.sendAnswer(request, resources.SerializeAsString());
    });

    using Kiv::PolicyNotify::auditUpType_debug;
    using Kiv::PolicyNotify::auditUpType_packetInfo;
    using Kiv::PolicyNotify::auditUpType_secLog;
    // Every log kind starts at position 0.
    logs.setPositions({{auditUpType_secLog, 0}, {auditUpType_packetInfo, 0}, {auditUpType_debug, 0}});
    logs.addRecords(auditUpType_packetInfo, {{"2024-05-01 10:00:00", "eth0", "link up"},
                                             {"2024-05-01 10:00:05", "eth0", "dhcp lease 10.0.0.5"}});
    logs.addRecords(auditUpType_debug, {{"2024-05-01 10:01:00", "kernel", "usb 1-1: new device"}});
}

} // namespace

int main(int argc, char** argv) {
    const auto options = parseOptions(argc, argv);
    if (!options) {
        return usage();
    }
    // Every thread started below inherits the mask, so only sigtimedwait sees these.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Printer print;
    // The lambda refers to print by reference. print is declared before the services, so it is
    // destroyed after them and outlives every call.
    const EventLog log = [&print](const std::string& line) { print(line); };
    const Identity serverIdentity = Identity::generate();
    const Identity localIdentity = Identity::generate();
    SimulatedLocalService local(localIdentity);
    SimulatedLogService logs(localIdentity);
    SimulatedManagementServer server(serverIdentity, net::Address::tcp(options->serverIp, options->serverPort));
    local.setEventLog(log);
    logs.setEventLog(log);
    server.setEventLog(log);
    fillDemoContent(local, logs, *options);

    const auto started = [&print](const std::string& what, std::error_code ec) {
        if (ec) {
            std::cerr << "kivpeer: cannot start the " << what << ": " << ec.message()
                      << (ec == std::errc::permission_denied ? " (loopback addresses only)" : "") << "\n";
            return false;
        }
        print("listening: " + what);
        return true;
    };
    // Short-circuit order: a failed start skips the later services, and the config is written only
    // once all three are listening.
    if (!started("local service on " + std::string(kLocalServicePath), local.start()) ||
        !started("log service on 127.0.0.1:" + std::to_string(kLogServicePort), logs.start()) ||
        !started("management server on " + options->serverIp + ":" + std::to_string(options->serverPort),
                 server.start()) ||
        !writeConfig(*options, serverIdentity, localIdentity, print)) {
        return 1;
    }

    const timespec interval{kCommandIntervalSeconds, 0};
    while (true) {
        // Returns the signal number when a blocked SIGINT or SIGTERM is pending. Otherwise it
        // returns -1, with errno EAGAIN when the interval simply ran out.
        const int sig = sigtimedwait(&stopSignals, nullptr, &interval);
        if (sig == SIGINT || sig == SIGTERM) {
            print("stopping");
            break;
        }
        // Only a timeout triggers a command; other errors just loop again. Until the daemon has
        // sent its host report, sendCommand returns nullopt and sends nothing.
        if (sig < 0 && errno == EAGAIN) {
            server.sendCommand(Module_HostInfo, hostInfo_getSystemRes, std::string());
        }
    }
    return 0;
}
