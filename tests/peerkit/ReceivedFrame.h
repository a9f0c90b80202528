#pragma once

#include "Kiv.Business.pb.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace peerkit {

// One frame from the daemon as a peer received it.
struct ReceivedFrame {
    // nullopt when the body did not decrypt or is no complete MessageData.
    std::optional<Kiv::Business::MessageData> message;
    bool encrypted = false;         // arrived after the switch to SM4, so the body was ciphertext
    bool reservedBytesZero = true;  // header bytes 4 to 133 were zero
    std::string body;               // as it travelled
    std::chrono::steady_clock::time_point receivedAt;

    bool isKind(Kiv::ComDefine::EPackDataType kind) const;
    // A request (PackDataReq) of the daemon with this command id.
    bool isRequestFor(Kiv::ComDefine::ECmdType cmd) const;
    // A frame other than a request, under this sequence number.
    bool isAnswerTo(uint32_t seq) const;
    // Module, command id and command data of the message; defaults when absent.
    Kiv::ComDefine::EModuleType module() const;
    Kiv::ComDefine::ECmdType command() const;
    std::string commandData() const;
};

using FramePredicate = std::function<bool(const ReceivedFrame&)>;

FramePredicate requestFor(Kiv::ComDefine::ECmdType cmd);
FramePredicate answerTo(uint32_t seq);

} // namespace peerkit
