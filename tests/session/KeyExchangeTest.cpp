/*
 * Drives a session through the key exchange from the peer's side and checks each outcome. The peer
 * sends an SM2 key offer signed with a trust key; the session prints "verify success" or "verify
 * failed". A verified offer is answered in clear with a base_cmsKeyUp request carrying an SM4 key
 * and IV drawn from /dev/urandom, and from then on bodies are encrypted and later frames are read
 * under that key. The tests cover frames around the offer in one read, rejected offers, an
 * exception in swapKeyEnd, SM4-CBC padding, a failing /dev/urandom and the session's own key-file
 * offer. Tests that replace /dev/urandom run only when KIV_IN_NAMESPACE is set.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/io_context.hpp>

#include "Kiv.EncAndDec.pb.h"
#include "SessionTestSupport.h"
#include "crypto/Sm2KeyFile.h"
#include "crypto/Sm3.h"
#include "tests/core/ConsoleCapture.h"
#include "tests/core/UrandomReplacement.h"
#include "tests/peerkit/Envelope.h"
#include "tests/peerkit/Frame.h"
#include "tests/peerkit/KeyExchange.h"

using namespace sessiontest;
using namespace Kiv::ComDefine;
namespace fs = std::filesystem;

namespace {

// Only whether the variable is set matters, not its value.
bool inNamespace() { return std::getenv("KIV_IN_NAMESPACE") != nullptr; }

std::size_t count(const std::string& text, const std::string& line) {
    // Counts non-overlapping occurrences, each search resuming after the end of the last match;
    // multi-line patterns check that lines were printed next to each other.
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++n;
    return n;
}

// The key offer of the peer as a frame, signed by signer, with its ephemeral key.
std::pair<std::string, crypto::Sm2KeyPair> offerFrame(const peerkit::Identity& signer) {
    // An empty optional from makeKeyOffer becomes an exception rather than a frame with nothing in
    // it.
    auto offer = peerkit::makeKeyOffer(signer.keyPair());
    if (!offer) throw std::runtime_error("no key offer");
    const std::string body = peerkit::keyOfferMessage("peer", 1, offer->info.SerializeAsString()).SerializeAsString();
    // The ephemeral key pair is returned with the frame because it is what opens the session's key
    // answer in openKeyAnswer.
    return {peerkit::encodeFrame(body), std::move(offer->ephemeral)};
}

// A session that the test feeds by hand: its channel is open and has no loop, so its
// frames are queued and never sent, and every step runs on the calling thread.
struct HandFedSession {
    HandFedSession() {
        // The sockets' context outlives every channel, also one a stuck thread still holds.
        static asio::io_context* const context = new asio::io_context;
        trustedPeers();  // the trust keys, before the session reads them
        int fds[2];
        // fds[0] becomes the session's socket; fds[1] stays with the test as the peer's end and is
        // closed in the destructor.
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error(std::strerror(errno));
        peerFd = fds[1];
        channel = std::make_shared<net::SocketChannel>(
            net::EventLoopPtr(), net::SocketChannel::Socket(*context, asio::generic::stream_protocol(AF_UNIX, 0), fds[0]),
            net::Address::unixSocket(""), true);
        // The cast relies on makeSession<RecordingSession> having made a RecordingSession, whose
        // hooks and counters the tests use.
        session = std::static_pointer_cast<RecordingSession>(makeSession<RecordingSession>(Session_Audit, fds[0], channel));
    }
    ~HandFedSession() {
        // Without a loop the channel never closes in it, which would let go of the session.
        channel->onread = nullptr;
        ::close(peerFd);
    }

    int peerFd = -1;
    // Kept so the destructor can clear its read callback and tests can ask whether it is still
    // open.
    net::SocketChannelPtr channel;
    std::shared_ptr<RecordingSession> session;
};

}  // namespace

// An offer is fed by hand and the swapKeyEnd hook throws. While the hook runs, a send from another
// thread must stay blocked. Once the exception has left append, that send and a later one must
// both return and the channel must be closed.
TEST(SessionKeyExchange, AnExchangeLeftByAnExceptionClosesTheSessionAndLetsEveryWaitingSendGo) {
    HandFedSession fed;
    // The sending threads hold only a weak pointer, so they do not keep the session alive
    // themselves.
    const std::weak_ptr<RecordingSession> weak = fed.session;
    std::unique_ptr<SendingThread> during;
    fed.session->setOnSwapKeyEnd([&](RecordingSession&) {
        during = std::make_unique<SendingThread>(weak, "during the exchange");
        // Room for the other thread to reach its send, which waits for the exchange.
        std::this_thread::sleep_for(kQuiet);
        EXPECT_FALSE(during->sent()) << "a send got through while the exchange ran";
        throw std::runtime_error("swapKeyEnd failed");
    });
    const std::string offer = offerFrame(trustedPeers().server).first;
    // append gets the offer as if read from the socket and runs the whole exchange on this thread.
    net::Buffer read{offer.data(), offer.size()};
    // The exception goes on to the caller that fed the offer.
    EXPECT_THROW(fed.session->append(read), std::runtime_error);
    // If the hook never ran, during is null and the checks below would dereference it.
    ASSERT_TRUE(during) << "swapKeyEnd did not run";
    const SendingThread after(weak, "after the exchange");
    EXPECT_TRUE(during->waitForSent(kWait)) << "the send made during the exchange never returned";
    EXPECT_TRUE(after.waitForSent(kWait)) << "a send after the exchange never returned";
    EXPECT_FALSE(fed.channel->isOpened()) << "the half-done exchange left the session open";
}

TEST(SessionKeyExchange, ValidOfferIsAnsweredInClearAndEveryLaterBodyIsEncrypted) {
    kivtest::ConsoleCapture capture(kivtest::ConsoleCapture::Stream::Stdout);
    Link link = connectSession(Session_Audit, trustedPeers().server);
    ASSERT_TRUE(link.session && link.session->waitForEncryption(kWait));
    const std::string console = capture.take();
    // Exactly one offer, the one from connectSession's peer, is verified, and none fails.
    EXPECT_EQ(count(console, "verify success\n"), 1u);
    EXPECT_EQ(count(console, "verify failed\n"), 0u);
    EXPECT_EQ(link.session->swapKeyEnds.load(), 1);

    // peerkit took the key answer only because it decrypted to 32 bytes, key then IV.
    ASSERT_TRUE(link.connection->frames().waitForCount(1, kWait));
    const auto answer = link.connection->snapshot().at(0);
    EXPECT_FALSE(answer.encrypted);
    ASSERT_TRUE(answer.message);
    EXPECT_EQ(answer.message->ndatatype(), PackDataReq);
    EXPECT_EQ(answer.module(), Module_Base);
    EXPECT_EQ(answer.command(), base_cmsKeyUp);
    EXPECT_EQ(answer.message->nseqid(), 1u);
    ASSERT_TRUE(link.connection->sessionKey());

    // After the switch, a request of the session must reach the peer encrypted with its command
    // data intact.
    link.session->sendReqMsg("after the switch", base_State, Module_Base, 0);
    const auto frame = link.connection->waitFor(peerkit::requestFor(base_State), kWait);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->encrypted);
    EXPECT_EQ(frame->commandData(), "after the switch");

    // A request of the peer, encrypted under the new key, must reach the session's work record
    // with its seq and data.
    const uint32_t seq = link.connection->sendRequest(Module_Base, base_State, "from the peer");
    const auto work = link.session->work.waitFor([](const auto&) { return true; }, kWait);
    ASSERT_TRUE(work);
    EXPECT_EQ(work->nseqid(), seq);
    EXPECT_EQ(peerkit::commandDataOf(*work), "from the peer");

    // A further offer is now an ordinary encrypted message.
    ASSERT_TRUE(link.connection->sendKeyOffer({}));
    // Work now holds two messages, the earlier request and the offer read as an ordinary message;
    // swapKeyEnds staying at 1 shows no second exchange ran.
    EXPECT_TRUE(link.session->work.waitForCount(2, kWait));
    EXPECT_EQ(link.session->swapKeyEnds.load(), 1);
}

TEST(SessionKeyExchange, OffersThatDoNotVerifyAreDroppedAndTheSessionStaysClear) {
    using PubKeyInfo = Kiv::EncAndDec::PubKeyInfo;
    struct Case {
        const char* name;
        std::optional<peerkit::Identity> signer;
        std::function<void(PubKeyInfo&)> tamper;
        bool verifies;
    };
    // Each case spoils the offer in one way, through the signer or by changing the PubKeyInfo
    // after it is built; only trailing bytes on the signature still verify.
    const Case cases[] = {
        {"signed with the other trust key", trustedPeers().local, nullptr, false},
        {"signed with an unknown key", peerkit::Identity::generate(), nullptr, false},
        {"key changed after signing", std::nullopt,
         [](PubKeyInfo& info) { info.mutable_bypubkey()->at(63) ^= 1; }, false},
        {"key of 63 bytes", std::nullopt, [](PubKeyInfo& info) { info.mutable_bypubkey()->pop_back(); }, false},
        {"key of 65 bytes", std::nullopt, [](PubKeyInfo& info) { info.mutable_bypubkey()->push_back('\0'); }, false},
        {"no key", std::nullopt, [](PubKeyInfo& info) { info.clear_bypubkey(); }, false},
        {"signature of 63 bytes", std::nullopt, [](PubKeyInfo& info) { info.mutable_bypubkeysign()->pop_back(); },
         false},
        {"no signature", std::nullopt, [](PubKeyInfo& info) { info.clear_bypubkeysign(); }, false},
        {"signature with trailing bytes", std::nullopt,
         [](PubKeyInfo& info) { info.mutable_bypubkeysign()->append("trailing"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kivtest::ConsoleCapture capture(kivtest::ConsoleCapture::Stream::Stdout);
        // With silentPeer the test sends every offer itself, so each link sees exactly the offers
        // below.
        Link link = connectSession(Session_Audit, trustedPeers().server, silentPeer());
        ASSERT_TRUE(link.session);
        peerkit::OfferPolicy policy;
        policy.signer = c.signer;
        policy.tamper = c.tamper;
        ASSERT_TRUE(link.connection->sendKeyOffer(policy));
        if (!c.verifies) {
            // A proper offer after the dropped one shows that it was handled, and is answered.
            ASSERT_TRUE(link.connection->sendKeyOffer({}));
        }
        ASSERT_TRUE(link.connection->waitForKeyExchange(kWait));
        const std::string console = capture.take();
        // A rejected offer prints one "verify failed"; either way exactly one offer passes, the
        // proper follow-up or the trailing-bytes case itself.
        EXPECT_EQ(count(console, "verify failed\n"), c.verifies ? 0u : 1u);
        EXPECT_EQ(count(console, "verify success\n"), 1u);
        // One key answer.
        EXPECT_TRUE(link.connection->frames().waitForCount(1, kWait));
        // No second frame within kQuiet: the dropped offer got no answer of its own.
        EXPECT_FALSE(link.connection->frames().waitForCount(2, kQuiet));
    }
}

// A request and an empty-bodied frame ahead of the offer in the same read are dropped, not queued:
// the offer is still answered and nothing reaches work.
TEST(SessionKeyExchange, FramesBeforeTheOfferAreDroppedAndTheOfferInTheSameReadCounts) {
    Link link = connectSession(Session_Audit, trustedPeers().server, silentPeer());
    ASSERT_TRUE(link.session);
    const std::string request =
        peerkit::encodeFrame(peerMessage(7, PackDataReq, peerkit::businessData(Module_Base, base_State, "early")));
    const auto offer = offerFrame(trustedPeers().server);
    link.connection->sendRawBytes(request + peerkit::frameHeader(0) + offer.first);
    const auto answer = link.connection->waitFor(peerkit::requestFor(base_cmsKeyUp), kWait);
    ASSERT_TRUE(answer);
    // Opening the answer with the offer's ephemeral key shows it was made for this offer.
    EXPECT_TRUE(peerkit::openKeyAnswer(offer.second, answer->commandData()));
    EXPECT_TRUE(link.session->waitForEncryption(kWait));
    EXPECT_FALSE(link.session->work.waitForCount(1, kQuiet));
}

// /dev/urandom is replaced by 32 known bytes, so the session's key is known in advance: 0xa0 to
// 0xaf become the key and 0xb0 to 0xbf the IV. The read that carries the offer also carries
// requests 2 and 3 under that key, with a clear frame between them.
TEST(SessionKeyExchange, FramesAfterTheOfferInTheSameReadAreReadUnderTheNewKey) {
    if (!inNamespace()) GTEST_SKIP() << "needs the test namespace";
    const auto& peers = trustedPeers();
    std::string drawn;
    for (int i = 0; i < 32; ++i) drawn += static_cast<char>(0xa0 + i);
    peerkit::SessionKey known;
    std::copy(drawn.begin(), drawn.begin() + 16, known.key.begin());
    std::copy(drawn.begin() + 16, drawn.end(), known.iv.begin());
    // Replaced before connectSession, so the session draws these bytes for its key.
    kivtest::UrandomReplacement replaced(kivtest::UrandomReplacement::Kind::Bytes, drawn);

    Link link = connectSession(Session_Audit, peers.server, silentPeer());
    ASSERT_TRUE(link.session);
    const auto offer = offerFrame(peers.server);
    const auto request = [&](uint32_t seq) {
        return peerkit::encodeFrameUnder(known, peerMessage(seq, PackDataReq, peerkit::businessData(Module_Base, base_State, "x")));
    };
    link.connection->sendRawBytes(offer.first + request(2) + peerkit::encodeFrameUnder(std::nullopt, "clear") + request(3));

    const auto answer = link.connection->waitFor(peerkit::requestFor(base_cmsKeyUp), kWait);
    ASSERT_TRUE(answer);
    const auto opened = peerkit::openKeyAnswer(offer.second, answer->commandData());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->key, known.key);
    EXPECT_EQ(opened->iv, known.iv);
    // Exactly two messages reach work, requests 2 and 3 read under the new key; the clear frame
    // between them is not handled.
    ASSERT_TRUE(link.session->work.waitForCount(2, kWait));
    EXPECT_FALSE(link.session->work.waitForCount(3, kQuiet));
    std::vector<uint32_t> seqs;
    for (const auto& msg : link.session->work.snapshot()) seqs.push_back(msg.nseqid());
    // Sorted, so only which messages arrived is checked, not their order.
    std::sort(seqs.begin(), seqs.end());
    EXPECT_EQ(seqs, (std::vector<uint32_t>{2, 3}));
}

// SM4 works on 16-byte blocks, and a body that fills whole blocks gains a full padding block: 0
// and 15 bytes give 16, while 16 and 17 give 32.
TEST(SessionKeyExchange, BodiesAreSm4CbcFromTheSameKeyAndIvWithAWholePadBlockOnAFullOne) {
    Link link = connectSession(Session_Audit, trustedPeers().server);
    ASSERT_TRUE(link.session);
    const struct {
        std::string plain;
        std::size_t wireSize;
    } bodies[] = {{"", 16}, {std::string(15, 'a'), 16}, {std::string(16, 'a'), 32}, {std::string(16, 'a'), 32},
                  {std::string(17, 'a'), 32}};
    for (const auto& body : bodies) link.session->writeBody(body.plain);
    ASSERT_TRUE(link.connection->frames().waitForCount(1 + std::size(bodies), kWait));
    const auto frames = link.connection->snapshot();
    const auto key = *link.connection->sessionKey();
    for (std::size_t i = 0; i < std::size(bodies); ++i) {
        SCOPED_TRACE(i);
        // frames[0] is the key answer, so body i is frame i+1.
        const auto& frame = frames[i + 1];
        EXPECT_TRUE(frame.reservedBytesZero);
        EXPECT_EQ(frame.body.size(), bodies[i].wireSize);
        EXPECT_EQ(crypto::sm4_cbc_decrypt(key.key, key.iv, frame.body), bodies[i].plain);
    }
    // The two equal 16-byte bodies encrypt to equal bytes, so each body starts again from the same
    // key and IV rather than chaining on from the last.
    EXPECT_EQ(frames[3].body, frames[4].body);
}

// Left in clear, the session could never carry a frame: the connection closes instead,
// and the rest of the read that brought the offer is not handled.
TEST(SessionKeyExchange, UnopenableUrandomClosesTheConnectionWithoutAnAnswer) {
    if (!inNamespace()) GTEST_SKIP() << "needs the test namespace";
    // The trust keys are loaded before /dev/urandom is replaced.
    trustedPeers();
    kivtest::UrandomReplacement replaced(kivtest::UrandomReplacement::Kind::NoDevice);
    Link link = connectSession(Session_Audit, trustedPeers().server, silentPeer());
    ASSERT_TRUE(link.session);
    // Queued while the session is still in clear; it must never reach the peer.
    link.session->sendReqMsg("held", base_State, Module_Base, 0);
    kivtest::ConsoleCapture capture(kivtest::ConsoleCapture::Stream::Stdout);
    const auto offer = offerFrame(trustedPeers().server);
    // Two offers in one read: once the first fails on /dev/urandom, the second must not be
    // handled.
    link.connection->sendRawBytes(offer.first + offer.first);
    const bool closed = link.connection->waitForClose(kWait);
    // The daemon's events report false when the link goes down.
    const bool lost = link.daemon->events().waitFor([](bool up) { return !up; }, kWait).has_value();
    const std::string console = capture.take();
    EXPECT_TRUE(closed) << "the connection stayed open, never to be keyed";
    EXPECT_TRUE(lost) << "the daemon saw no close";
    // The failure to open /dev/urandom is printed right after the single "verify success", and no
    // read failure follows.
    EXPECT_EQ(count(console, "verify success\nFailed to open /dev/urandom\n"), 1u);
    EXPECT_EQ(count(console, "verify success"), 1u) << "the second offer of the read was handled";
    EXPECT_EQ(count(console, "Failed to read"), 0u);
    EXPECT_FALSE(link.session->waitForEncryption(0ms));
    EXPECT_EQ(link.session->swapKeyEnds.load(), 0);
    EXPECT_EQ(link.connection->frames().size(), 0u) << "the peer got frames: the key answer or the held request";
}

namespace {

// Runs a key exchange while /dev/urandom is of the given kind; never returns when the
// daemon ends itself. Console lines go to standard error, where the death test reads.
void exchangeWithUrandom(kivtest::UrandomReplacement::Kind kind) {
    dup2(STDERR_FILENO, STDOUT_FILENO);
    // The replacement must not outlive this child: a mount namespace of its own.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    // Inside the fresh namespace, the trust keys are loaded before the replacement is put in
    // place.
    trustedPeers();
    kivtest::UrandomReplacement replaced(kind);
    Link link = connectSession(Session_Audit, trustedPeers().server);
    // If the process is still alive after kWait the function returns, and EXPECT_EXIT counts that
    // as a failure.
    std::this_thread::sleep_for(kWait);
}

}  // namespace

TEST(SessionKeyExchangeDeathTest, UnreadableOrShortUrandomEndsTheProcessWithStatusOne) {
    if (!inNamespace()) GTEST_SKIP() << "needs the test namespace";
    // The threadsafe style runs each death test in a newly started copy of the test binary, so the
    // child does not inherit threads the parent already started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exchangeWithUrandom(kivtest::UrandomReplacement::Kind::Directory), testing::ExitedWithCode(1),
                "verify success\nFailed to read from /dev/urandom\n");
    // Bytes with no bytes given leaves the read short; like Directory, it must print both lines
    // and exit with status 1.
    EXPECT_EXIT(exchangeWithUrandom(kivtest::UrandomReplacement::Kind::Bytes), testing::ExitedWithCode(1),
                "verify success\nFailed to read from /dev/urandom\n");
}

// sendPubKey1Toclient is given a missing key file, one encrypted with another password and one
// encrypted with kKeyFilePassword. Only two frames reach the peer: first an empty PubKeyInfo, then
// a signed key.
TEST(SessionKeyExchange, OfferingHalfSendsItsOwnKeySignedWithTheKeyFile) {
    const LogCapture records;
    const auto& peers = trustedPeers();
    const auto signer = peerkit::Identity::generate();
    const fs::path dir = fs::temp_directory_path() / ("kiv-keyfile-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string rightPassword = (dir / "right.pem").string();
    const std::string wrongPassword = (dir / "wrong.pem").string();
    ASSERT_TRUE(crypto::sm2_private_key_info_encrypt_to_pem(signer.keyPair(), rightPassword, kKeyFilePassword));
    ASSERT_TRUE(crypto::sm2_private_key_info_encrypt_to_pem(signer.keyPair(), wrongPassword, "another password"));

    Link link = connectSession(Session_Audit, peers.server, silentPeer());
    ASSERT_TRUE(link.session);
    kivtest::ConsoleCapture capture(kivtest::ConsoleCapture::Stream::Stdout);
    link.session->sendPubKey1Toclient((dir / "missing.pem").string());
    link.session->sendPubKey1Toclient(wrongPassword);
    link.session->sendPubKey1Toclient(rightPassword);
    // Each offer decrypts the key file on the loop thread first: slow on a busy machine.
    ASSERT_TRUE(kivtest::waitWhileProgressing([&] { return link.connection->frames().size() >= 2; },
                                              receivedProgress(*link.connection)))
        << link.connection->frames().size() << " of 2 offers";
    const std::string console = capture.take();
    // Of the two failing files, one prints this console line and the other logs "not private key"
    // as an error.
    EXPECT_EQ(count(console, "密钥错误\n"), 1u);
    EXPECT_EQ(records.count("ERROR", "comm-client/session/KivBaseSession:sendPubKey1Toclient", "not private key "), 1u);
    fs::remove_all(dir);

    const auto frames = link.connection->snapshot();
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& frame : frames) {
        EXPECT_FALSE(frame.encrypted);
        EXPECT_EQ(frame.command(), base_publicCertDown);
        EXPECT_EQ(frame.module(), Module_Base);
    }
    Kiv::EncAndDec::PubKeyInfo empty;
    // The partial parse accepts a PubKeyInfo with no fields set.
    empty.ParsePartialFromString(frames[0].commandData());
    EXPECT_EQ(empty.bypubkey(), "");
    EXPECT_EQ(empty.bypubkeysign(), "");

    Kiv::EncAndDec::PubKeyInfo offer;
    ASSERT_TRUE(offer.ParseFromString(frames[1].commandData()));
    // Both fields must convert to 64-byte arrays for the checks below.
    const auto key = crypto::fixed_bytes<64>(offer.bypubkey());
    const auto signature = crypto::fixed_bytes<64>(offer.bypubkeysign());
    ASSERT_TRUE(key && signature);
    // The signature covers the SM3 digest of the raw key bytes, under the public key of the
    // identity written to the key file.
    EXPECT_TRUE(crypto::sm2_do_verify(signer.publicKey(), *crypto::sm3_digest(offer.bypubkey()), *signature));
    EXPECT_TRUE(crypto::sm2_public_key_from_bytes(*key));
    // Sending its own offer does not switch the session to encryption.
    EXPECT_FALSE(link.session->waitForEncryption(kQuiet));
}
