// The session's receive path: frame cutting, SM4-CBC decryption, envelope parsing
// and dispatch (KivBaseSession::append of an encrypted session), against the raw
// SM4-CBC speed of crypto::sm4_cbc_decrypt (libgcrypt) on the same bodies.
//
//   bench_receive [--seconds S]
//
// A real session is made over a loopback connection to a peer-kit server, which
// runs the key exchange with it; the bench then feeds the session's read handler
// directly on the connection's loop thread, in 64 KiB reads as the channel delivers
// them. The session kind counts the messages that reach doWork and does nothing else;
// the diagnostic log is not started, so the per-frame DEBUG record is built and dropped.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KivGlobalInfoManager.h"
#include "bench/BenchSupport.h"
#include "crypto/Sm4.h"
#include "net/TcpClient.h"
#include "session/KivAuditSession.h"
#include "tests/peerkit/Envelope.h"
#include "tests/peerkit/Frame.h"
#include "tests/peerkit/Identity.h"
#include "tests/peerkit/PeerServer.h"

using namespace std::chrono_literals;
using namespace Kiv::ComDefine;

namespace {

constexpr std::size_t kReadSize = 64 * 1024;  // what one read of a channel holds at most
constexpr std::size_t kStreamBytes = 16u << 20;

// The audit kind with a doWork that counts what reaches it.
class CountingSession : public KivAuditSession {
public:
    using KivAuditSession::KivAuditSession;
    void doWork(std::shared_ptr<Kiv::Business::MessageData>) override { handled.fetch_add(1); }
    std::atomic<std::size_t> handled{0};
};

// The trust keys the session checks offers against, loaded as the daemon loads them.
void trustServer(const peerkit::Identity& server) {
    const auto dir = std::filesystem::temp_directory_path() / ("kiv-bench-receive-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "config");
    std::ofstream(dir / "config" / "config.ini") << "[Trust]\nServerKey=" << server.publicKeyHex() << "\n";
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    KivGlobalInfoManager::getInstance()->loadConfig();
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(dir);
}

// Whole frames of the server, encrypted under key, back to back.
struct Stream {
    std::string bytes;
    std::vector<std::string> bodies;  // the ciphertexts, for the raw decryption
    std::size_t bodyBytes = 0;
};

Stream makeStream(const peerkit::SessionKey& key, std::size_t commandBytes) {
    Stream stream;
    const std::string commandData(commandBytes, 'x');
    for (std::uint32_t seq = 1; stream.bytes.size() < kStreamBytes || stream.bodies.size() < 16; ++seq) {
        const auto message = peerkit::makeMessage("kivNetDevice", peerkit::kDaemonId, seq, PackDataReq,
                                                  peerkit::businessData(Module_HostInfo, hostInfo_getSystemRes,
                                                                        commandData));
        auto cipher = crypto::sm4_cbc_encrypt(key.key, key.iv, message.SerializeAsString());
        if (!cipher) throw std::runtime_error("SM4 encryption failed");
        stream.bytes += peerkit::encodeFrame(*cipher);
        stream.bodyBytes += cipher->size();
        stream.bodies.push_back(std::move(*cipher));
    }
    return stream;
}

// Bytes per second of the best of three runs of at least seconds/3 each.
template <typename Pass>
double bestRate(double seconds, std::size_t bytesPerPass, Pass pass) {
    double best = 0;
    for (int run = 0; run < 3; ++run) {
        std::size_t passes = 0;
        const auto start = bench::Clock::now();
        do {
            pass();
            ++passes;
        } while (bench::secondsSince(start) < seconds / 3);
        best = std::max(best, static_cast<double>(passes * bytesPerPass) / bench::secondsSince(start));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3;
    if (argc == 3 && std::strcmp(argv[1], "--seconds") == 0) {
        seconds = std::atof(argv[2]);
    } else if (argc != 1) {
        std::cerr << "usage: bench_receive [--seconds S]\n";
        return 2;
    }
    const auto server = peerkit::Identity::generate();
    trustServer(server);

    peerkit::PeerServer peer(net::Address::tcp("127.0.0.1", 0), server, "kivNetDevice", "server");
    peer.setRecordFrames(false);
    if (const auto error = peer.start()) {
        std::cerr << "bench_receive: " << error.message() << '\n';
        return 1;
    }
    std::promise<std::shared_ptr<CountingSession>> made;
    auto client = std::make_unique<net::TcpClient>();
    client->onConnection = [&made, once = std::make_shared<std::once_flag>()](const net::SocketChannelPtr& channel) {
        if (!channel->isConnected()) return;
        std::call_once(*once, [&] {
            auto session = KivBaseSession::create<CountingSession>(channel->fd(), channel);
            session->setType(Session_Audit);
            session->initCert();
            made.set_value(session);
        });
    };
    client->createsocket(peer.boundAddress());
    client->start();
    const auto session = made.get_future().get();
    const auto connection = peer.waitForConnection(5s);
    if (!connection || !connection->waitForKeyExchange(5s)) {
        std::cerr << "bench_receive: no key exchange\n";
        return 1;
    }
    const auto key = *connection->sessionKey();

    std::cout << "receive path (KivBaseSession::append, encrypted) vs raw SM4-CBC decryption, "
              << bench::machineDescription() << "\n"
              << "rates over the ciphertext bodies; reads of " << kReadSize / 1024 << " KiB\n\n";
    bench::Table table({"body", "frame bytes", "append MB/s", "append frames/s", "raw SM4 MB/s", "ratio"});
    double ratio64k = 0;
    std::size_t fed = 0;
    for (const std::size_t body : {std::size_t{100}, std::size_t{4096}, std::size_t{65536}}) {
        const Stream stream = makeStream(key, body);
        const double append = bestRate(seconds, stream.bodyBytes, [&] {
            std::promise<void> done;
            client->loop()->runInLoop([&] {
                for (std::size_t at = 0; at < stream.bytes.size(); at += kReadSize) {
                    net::Buffer read{stream.bytes.data() + at, std::min(kReadSize, stream.bytes.size() - at)};
                    session->append(read);
                }
                done.set_value();
            });
            done.get_future().wait();
            fed += stream.bodies.size();
        });
        const double raw = bestRate(seconds, stream.bodyBytes, [&] {
            for (const auto& cipher : stream.bodies) {
                if (!crypto::sm4_cbc_decrypt(key.key, key.iv, cipher)) std::abort();
            }
        });
        const double framesPerSecond = append / static_cast<double>(stream.bodyBytes) * static_cast<double>(stream.bodies.size());
        if (body == 65536) ratio64k = append / raw;
        table.add({bench::bodyLabel(body), std::to_string(stream.bytes.size() / stream.bodies.size()),
                   bench::fixed(append / 1e6, 1), bench::fixed(framesPerSecond, 0), bench::fixed(raw / 1e6, 1),
                   bench::fixed(append / raw, 2)});
    }
    // Every frame must have gone the whole way; a dropped one would flatter the rate.
    const auto deadline = bench::Clock::now() + 30s;
    while (session->handled.load() < fed && bench::Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (session->handled.load() != fed) {
        std::cerr << "bench_receive: " << session->handled.load() << " of " << fed << " frames reached doWork\n";
        return 1;
    }
    table.print();
    std::cout << "\nreceive/raw for 64 KiB bodies: " << bench::fixed(ratio64k, 2) << " (target >= 0.50)\n";
    client.reset();
    return 0;
}
