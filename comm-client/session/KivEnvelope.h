#pragma once

#include <cstddef>
#include <string>

#include "Kiv.Business.pb.h"

// The layers around a command's data as they travel: MessageData, whose
// byBusinessdata holds a Businessdata, whose ModuleData holds the command data. A
// large command data is copied neither into nor out of the layers around it.
namespace KivEnvelope {

// The bytes that come before the command data when head carries, as its business
// data, module and a ModuleData of cmd and a command data of that size: prefix and
// command data together are what SerializeAsString of that whole message gives.
// head carries no business data of its own.
std::string prefixOf(const Kiv::Business::MessageData& head, Kiv::ComDefine::EModuleType module,
                     Kiv::ComDefine::ECmdType cmd, std::size_t commandDataSize);

// msg.ParseFromString of the bytes of buffer from offset on, with the business data
// moved out of buffer instead of copied; buffer is used up. Returns what
// ParseFromString returns.
bool parseMessage(Kiv::Business::MessageData& msg, std::string&& buffer, std::size_t offset);

// business.ParseFromString(bytes), with the command data moved out of bytes.
bool parseBusiness(Kiv::Business::Businessdata& business, std::string&& bytes);

}  // namespace KivEnvelope
