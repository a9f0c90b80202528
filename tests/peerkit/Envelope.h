#pragma once

#include "Kiv.Business.pb.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace peerkit {

// The daemon's own sender id; the peers address their frames to it.
inline constexpr char kDaemonId[] = "kivsecRovav";

// Microseconds since the Unix epoch, as nCreate_time carries them.
uint64_t nowMicros();

// Serialized Businessdata {module, ModuleData {cmd, commandData}}.
std::string businessData(Kiv::ComDefine::EModuleType module, Kiv::ComDefine::ECmdType cmd,
                         std::string_view commandData);

// A complete MessageData stamped now.
Kiv::Business::MessageData makeMessage(const std::string& from, const std::string& to, uint32_t seq,
                                       Kiv::ComDefine::EPackDataType kind, std::string byBusinessdata);

// The three levels read back; fields that are absent read as their defaults
// (Module_unkonw, policy_min, empty data), as the daemon reads them.
Kiv::ComDefine::EModuleType moduleOf(const Kiv::Business::MessageData& message);
Kiv::ComDefine::ECmdType commandOf(const Kiv::Business::MessageData& message);
std::string commandDataOf(const Kiv::Business::MessageData& message);

// Readable names for event lines ("policy_notify", "PackDataAsr"); the number for an undeclared value.
std::string commandName(int cmd);
std::string kindName(int kind);

} // namespace peerkit
