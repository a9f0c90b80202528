// The responding half of the key exchange: a session in clear gets one key offer
// whose PubKeyInfo the input makes up (any key bytes; a signature by the right trust
// key, by the other one, cut short, with bytes after it, or made up), or whose
// command data is the input's raw bytes, then one request of the peer.
//
// Properties checked besides memory safety:
//   - the session answers and turns to encryption exactly when the key is 64 bytes and
//     the first 64 signature bytes are a signature of it by the connection's trust key;
//     a made-up signature is never taken;
//   - an answer to the harness's ephemeral key opens to a key and IV, and the request
//     that follows under them reaches doWork; without an exchange nothing does.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <string>

#include "Kiv.EncAndDec.pb.h"
#include "fuzz/SessionHarness.h"
#include "tests/peerkit/Envelope.h"
#include "tests/peerkit/KeyExchange.h"

using namespace Kiv::ComDefine;

namespace {

enum Flag : std::uint8_t {
    kRawCommandData = 1 << 0,
    kEphemeralKey = 1 << 1,   // else key bytes of the input
    kSigned = 1 << 2,         // else signature bytes of the input
    kOtherTrustKey = 1 << 3,  // signed, but with the trust key of the other connections
    kCutSignature = 1 << 4,
    kTrailingBytes = 1 << 5,
    kSameRead = 1 << 6,       // the request comes in the offer's read
};

struct Offer {
    std::string frame;
    bool acceptable = false;  // what the session must do with it
    bool ephemeral = false;
    bool known = true;        // false for raw command data, whose fate is not predicted
};

Offer makeOffer(FuzzedDataProvider& input, std::uint8_t flags, ESessionType type) {
    Offer offer;
    if (flags & kRawCommandData) {
        offer.known = false;
        offer.frame = fuzz::keyOfferFrame(input.ConsumeRandomLengthString(512));
        return offer;
    }
    offer.ephemeral = flags & kEphemeralKey;
    const std::string pubKey = offer.ephemeral ? crypto::bytes_string(fuzz::harnessKeys().ephemeral.publicKey())
                                               : input.ConsumeRandomLengthString(160);
    Kiv::EncAndDec::PubKeyInfo info;
    if (flags & kSigned) {
        const auto& signer = flags & kOtherTrustKey ? fuzz::otherTrustOf(type) : fuzz::trustOf(type);
        info.ParseFromString(fuzz::signedPubKeyInfo(signer, pubKey));
        const std::string original = info.bypubkeysign();
        std::string signature = original;
        if (flags & kCutSignature) signature.resize(input.ConsumeIntegralInRange<std::size_t>(0, 63));
        if (flags & kTrailingBytes) signature += input.ConsumeRandomLengthString(32);
        info.set_bypubkeysign(signature);
        // Judged from the final bytes: trailing bytes may rebuild what the cut took away.
        offer.acceptable = pubKey.size() == 64 && !(flags & kOtherTrustKey) && signature.size() >= 64 &&
                           signature.compare(0, 64, original) == 0;
    } else {
        info.set_bypubkey(pubKey);
        info.set_bypubkeysign(input.ConsumeRandomLengthString(160));
    }
    offer.frame = fuzz::keyOfferFrame(info.SerializePartialAsString());
    return offer;
}

template <typename Kind>
void exchange(ESessionType type, const fuzz::RegisteredPeers& peers, std::uint8_t flags, const Offer& offer) {
    fuzz::SessionRun<Kind> run(type, peers);
    auto& session = run.session();
    const std::string request = peerkit::makeMessage("peer", peerkit::kDaemonId, 42, PackDataReq,
                                                     peerkit::businessData(Module_Base, base_State, "after"))
                                    .SerializeAsString();
    const bool sameRead = flags & kSameRead;
    run.read(sameRead ? offer.frame + peerkit::encodeFrameUnder(std::nullopt, request) : offer.frame);

    const bool answered = !session.keyAnswers.empty();
    if (answered != session.encrypted()) fuzz::fail("answered and encrypted disagree");
    if (session.keyAnswers.size() > 1) fuzz::fail("one offer, two answers");
    if (offer.known && answered != offer.acceptable) {
        fuzz::fail(offer.acceptable ? "a valid offer was refused" : "an offer without a valid signature was taken");
    }
    std::optional<peerkit::SessionKey> key;
    if (answered && offer.ephemeral) {
        key = peerkit::openKeyAnswer(fuzz::harnessKeys().ephemeral, session.keyAnswers.front());
        if (!key) fuzz::fail("the key answer does not open with the offered key");
    }
    if (!sameRead) run.read(peerkit::encodeFrameUnder(key, request));
    if (!answered && !session.handed.empty()) fuzz::fail("a frame got through without an exchange");
    // A request in clear after the switch (in the offer's read, or without the key) is
    // up to chance under a drawn key; under the known key it must arrive, once.
    if (key && !sameRead && session.handed.size() != 1) fuzz::fail("the request after the exchange was lost");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::harnessKeys();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto type = static_cast<ESessionType>(input.ConsumeIntegralInRange<int>(Session_Local, Session_LocalLog));
    const auto flags = input.ConsumeIntegral<std::uint8_t>();
    const Offer offer = makeOffer(input, flags, type);
    const fuzz::RegisteredPeers peers;
    fuzz::withSessionKind(type, [&](auto* kind) {
        exchange<std::remove_pointer_t<decltype(kind)>>(type, peers, flags, offer);
    });
    return 0;
}
