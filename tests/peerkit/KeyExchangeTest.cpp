#include "tests/peerkit/DaemonStandIn.h"
#include "tests/peerkit/Envelope.h"
#include "tests/peerkit/PeerServer.h"

#include "crypto/Sm3.h"
#include "crypto/Sm4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace peerkit::test {
namespace {

using namespace Kiv::ComDefine;

bool signedBy(const Kiv::EncAndDec::PubKeyInfo& info, const Identity& identity) {
    const auto digest = crypto::sm3_digest(info.bypubkey());
    const auto signature = crypto::fixed_bytes<64>(info.bypubkeysign());
    return digest && signature && crypto::sm2_do_verify(identity.publicKey(), *digest, *signature);
}

// A peer server on an ephemeral loopback port whose peers echo every request.
class KeyExchange : public ::testing::Test {
protected:
    void SetUp() override {
        // Each request is answered with its own command data under its own number, so a round trip
        // proves the frames were read.
        server.setFrameHandler([](PeerConnection& connection, const ReceivedFrame& frame) {
            if (frame.isKind(PackDataReq)) connection.sendAnswer(*frame.message, frame.commandData());
        });
        // start() returns an error code, and an empty one means the server is listening.
        ASSERT_FALSE(server.start());
    }

    DaemonStandIn& connectDaemon(const Identity& trusted) {
        daemon.emplace(server.boundAddress(), trusted.publicKey());
        return *daemon;
    }

    Identity serverIdentity = Identity::generate();
    Identity otherIdentity = Identity::generate();
    PeerServer server{net::Address::tcp("127.0.0.1", 0), serverIdentity, "peer", "test peer"};
    std::optional<DaemonStandIn> daemon; // destroyed before the server
};

TEST_F(KeyExchange, OfferVerifiesWithTheLongTermKeyAndBothSidesSwitchToSm4) {
    auto& daemon = connectDaemon(serverIdentity);
    daemon.start();
    const auto peer = server.waitForConnection(kWait);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(daemon.waitForKeyExchange());
    ASSERT_TRUE(peer->waitForKeyExchange(kWait));

    // The first, and only, offer on this connection.
    const auto offer = daemon.offers().snapshot().at(0);
    EXPECT_TRUE(offer.verified);
    EXPECT_EQ(offer.info.bypubkey().size(), 64u);
    EXPECT_EQ(offer.info.bypubkeysign().size(), 64u);
    EXPECT_FALSE(signedBy(offer.info, otherIdentity));
    ASSERT_TRUE(peer->sessionKey());
    // Both sides hold the same key and IV, so SM4 traffic opens on either end.
    EXPECT_EQ(peer->sessionKey()->key, daemon.sessionKey()->key);
    EXPECT_EQ(peer->sessionKey()->iv, daemon.sessionKey()->iv);

    // The key answer is recorded in clear; what follows travels encrypted.
    const auto keyAnswer = peer->waitFor(requestFor(base_cmsKeyUp), kWait);
    ASSERT_TRUE(keyAnswer);
    EXPECT_FALSE(keyAnswer->encrypted);

    // Daemon to peer: a request, answered (by the echo) under its number.
    const uint32_t daemonSeq = daemon.sendRequest(Module_Measure, measure_Start, "payload");
    const auto request = peer->waitFor(requestFor(measure_Start), kWait);
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->encrypted);
    EXPECT_EQ(request->message->nseqid(), daemonSeq);
    EXPECT_EQ(request->module(), Module_Measure);
    EXPECT_EQ(request->commandData(), "payload");
    const auto plain = crypto::sm4_cbc_decrypt(daemon.sessionKey()->key, daemon.sessionKey()->iv, request->body);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, request->message->SerializeAsString());
    const auto echo = daemon.waitForAnswer(daemonSeq);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->ndatatype(), PackDataAsr);
    EXPECT_EQ(commandOf(*echo), measure_Start);
    EXPECT_EQ(commandDataOf(*echo), "payload");

    // Peer to daemon: its own numbers, the offer took the first.
    EXPECT_EQ(peer->sendRequest(Module_HostInfo, hostInfo_getSystemRes, "q"), 2u);
    const auto fromPeer = daemon.waitForRequest(hostInfo_getSystemRes);
    ASSERT_TRUE(fromPeer);
    EXPECT_EQ(fromPeer->nseqid(), 2u);
    EXPECT_EQ(fromPeer->strfromuserid(), "peer");
    EXPECT_EQ(fromPeer->strtosessionid(), kDaemonId);
    const auto received = daemon.received().snapshot();
    // Offers are not recorded as received, so after the exchange every recorded frame arrived
    // encrypted.
    EXPECT_TRUE(std::all_of(received.begin(), received.end(), [](const auto& r) { return r.encrypted; }));
}

TEST_F(KeyExchange, OfferSignedWithAnotherKeyIsNotAnsweredAndTheConnectionStaysClear) {
    auto& daemon = connectDaemon(otherIdentity);
    daemon.start();
    ASSERT_TRUE(daemon.offers().waitForCount(1, kWait));
    EXPECT_FALSE(daemon.offers().snapshot()[0].verified);

    // A round trip after the offer: nothing came between, both sides speak in clear.
    const uint32_t seq = daemon.sendRequest(Module_Base, base_State, "x");
    const auto answer = daemon.waitForAnswer(seq);
    ASSERT_TRUE(answer);
    const auto peer = server.waitForConnection(kWait);
    EXPECT_EQ(peer->keyState(), PeerConnection::KeyState::Offered);
    const auto frames = peer->snapshot();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(frames[0].encrypted);
    EXPECT_FALSE(daemon.received().snapshot()[0].encrypted);
}

TEST_F(KeyExchange, OfferPolicyChoosesSignerFieldsOrSilence) {
    const struct {
        const char* name;
        OfferPolicy policy;
        bool offered;
        bool byServer;
        bool byOther;
        size_t signatureSize;
    } cases[] = {
        {"default: the server's identity", {}, true, true, false, 64},
        {"another signer", {true, otherIdentity, nullptr}, true, false, true, 64},
        {"short signature", {true, std::nullopt, [](auto& info) { info.mutable_bypubkeysign()->pop_back(); }},
         true, false, false, 63},
        {"no offer", {false, std::nullopt, nullptr}, false, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.setOfferPolicy(c.policy);
        DaemonStandIn daemon(server.boundAddress(), otherIdentity.publicKey());
        // Held offers are never answered, so each connection stays in clear and the round trip
        // below works in every case.
        daemon.holdOffers();
        daemon.start();
        // After a round trip any offer has arrived: it is sent first.
        const auto answer = daemon.waitForAnswer(daemon.sendRequest(Module_Base, base_State, ""));
        ASSERT_TRUE(answer);
        const auto offers = daemon.offers().snapshot();
        ASSERT_EQ(offers.size(), c.offered ? 1u : 0u);
        if (c.offered) {
            EXPECT_EQ(signedBy(offers[0].info, serverIdentity), c.byServer);
            EXPECT_EQ(signedBy(offers[0].info, otherIdentity), c.byOther);
            EXPECT_EQ(offers[0].info.bypubkeysign().size(), c.signatureSize);
        }
    }
}

TEST_F(KeyExchange, KeyAnswerThatDoesNotOpenToKeyAndIvIsRejected) {
    const struct {
        const char* name;
        std::optional<std::string> plain;
        std::optional<std::string> cipher;
    } cases[] = {
        {"31 bytes", std::string(31, 'k'), std::nullopt},
        {"33 bytes", std::string(33, 'k'), std::nullopt},
        {"no SM2 ciphertext", std::nullopt, std::string("not der")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counting connections first makes waitForConnection wait for this iteration's connection,
        // not an earlier one.
        const size_t before = server.connections().size();
        DaemonStandIn daemon(server.boundAddress(), serverIdentity.publicKey());
        if (c.plain) daemon.setKeyAnswerPlaintext(*c.plain);
        if (c.cipher) daemon.setKeyAnswerCiphertext(*c.cipher);
        daemon.start();
        const auto peer = server.waitForConnection(kWait, before + 1);
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->waitFor(requestFor(base_cmsKeyUp), kWait));
        EXPECT_EQ(peer->keyState(), PeerConnection::KeyState::AnswerRejected);
        EXPECT_FALSE(peer->sessionKey());
        // The peer still speaks in clear (while the stand-in, like the daemon, has switched).
        peer->sendRequest(Module_HostInfo, hostInfo_getSystemRes, "");
        Kiv::Business::MessageData clear;
        const auto request = daemon.received().waitFor(
            [&](const auto& r) { return clear.ParseFromString(r.body) && commandOf(clear) == hostInfo_getSystemRes; },
            kWait);
        ASSERT_TRUE(request);
        // The offer used number 1.
        EXPECT_EQ(clear.nseqid(), 2u);
    }
}

TEST_F(KeyExchange, FramesBeforeTheKeyAnswerTravelInClearBothWays) {
    auto& daemon = connectDaemon(serverIdentity);
    // Holding the offer lets frames pass before any key answer.
    daemon.holdOffers();
    daemon.start();
    ASSERT_TRUE(daemon.offers().waitForCount(1, kWait));
    const uint32_t early = daemon.sendRequest(Module_SystemAudit, policy_lastUploadRecord, "");
    const auto earlyAnswer = daemon.waitForAnswer(early);
    ASSERT_TRUE(earlyAnswer);
    EXPECT_FALSE(daemon.received().snapshot().at(0).encrypted);

    // Releases the held offer; from here on both sides switch.
    ASSERT_TRUE(daemon.answerHeldOffer());
    const auto peer = server.waitForConnection(kWait);
    ASSERT_TRUE(peer->waitForKeyExchange(kWait));
    const uint32_t late = daemon.sendRequest(Module_SystemAudit, policy_lastUploadRecord, "");
    ASSERT_TRUE(daemon.waitForAnswer(late));
    const auto frames = peer->snapshot();
    ASSERT_EQ(frames.size(), 3u); // early request, key answer, late request
    EXPECT_FALSE(frames[0].encrypted);
    EXPECT_FALSE(frames[1].encrypted);
    EXPECT_TRUE(frames[2].encrypted);
    EXPECT_TRUE(daemon.received().snapshot().at(1).encrypted);
}

TEST_F(KeyExchange, ClosesOfEitherSideAreSeenByThePeer) {
    connectDaemon(serverIdentity).start();
    const auto first = server.waitForConnection(kWait);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isOpen());
    EXPECT_EQ(server.current(), first);
    daemon.reset();
    EXPECT_TRUE(first->waitForClose(kWait));
    EXPECT_EQ(server.current(), nullptr);

    connectDaemon(serverIdentity).start();
    // Waits until two connections in total have been seen.
    const auto second = server.waitForConnection(kWait, 2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->number(), 2);
    second->close();
    EXPECT_TRUE(second->waitForClose(kWait));
    // Closed connections stay in the list, so both are still counted.
    EXPECT_EQ(server.connections().size(), 2u);
}

TEST(PeerServerStart, RefusesAddressesOffLoopback) {
    // A wildcard address is refused before anything is bound.
    PeerServer server(net::Address::tcp("0.0.0.0", 0), Identity::generate(), "peer", "test peer");
    EXPECT_EQ(server.start(), std::make_error_code(std::errc::permission_denied));
}

} // namespace
} // namespace peerkit::test
