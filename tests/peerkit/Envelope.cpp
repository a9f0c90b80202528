/*
 * Builds and reads back the two-level envelope: MessageData carries a serialized Businessdata,
 * which holds the module and a ModuleData with the command and its data. Each reader reparses
 * byBusinessdata on every call and never fails. Bytes that do not parse give default values, which
 * is also how the daemon reads them. The name helpers turn enum numbers into text for log lines.
 */
#include "tests/peerkit/Envelope.h"

#include <chrono>

namespace peerkit {

namespace {

// The result may be partly filled; any field that did not parse reads as its default.
Kiv::Business::Businessdata parseBusinessdata(const Kiv::Business::MessageData& message) {
    Kiv::Business::Businessdata business;
    // Partial: an error frame carries a MsgError here, and reading it must not fail loudly.
    business.ParsePartialFromString(message.bybusinessdata());
    return business;
}

} // namespace

uint64_t nowMicros() {
    using namespace std::chrono;
    // Wall-clock time since the epoch, in microseconds.
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::string businessData(Kiv::ComDefine::EModuleType module, Kiv::ComDefine::ECmdType cmd,
                         std::string_view commandData) {
    Kiv::Business::Businessdata business;
    business.set_nmoduletype(module);
    business.mutable_moduledata()->set_ncommandid(cmd);
    business.mutable_moduledata()->set_commanddata(std::string(commandData));
    return business.SerializeAsString();
}

Kiv::Business::MessageData makeMessage(const std::string& from, const std::string& to, uint32_t seq,
                                       Kiv::ComDefine::EPackDataType kind, std::string byBusinessdata) {
    Kiv::Business::MessageData message;
    message.set_strfromuserid(from);
    message.set_strtosessionid(to);
    message.set_nseqid(seq);
    message.set_ndatatype(kind);
    // The timestamp is taken when the message is built, not when it is sent.
    message.set_ncreate_time(nowMicros());
    message.set_bybusinessdata(std::move(byBusinessdata));
    return message;
}

Kiv::ComDefine::EModuleType moduleOf(const Kiv::Business::MessageData& message) {
    return parseBusinessdata(message).nmoduletype();
}

Kiv::ComDefine::ECmdType commandOf(const Kiv::Business::MessageData& message) {
    return parseBusinessdata(message).moduledata().ncommandid();
}

std::string commandDataOf(const Kiv::Business::MessageData& message) {
    return parseBusinessdata(message).moduledata().commanddata();
}

std::string commandName(int cmd) {
    // An undeclared number, for example 9999, comes back as "9999" instead of going through the
    // enum's name table.
    if (!Kiv::ComDefine::ECmdType_IsValid(cmd)) {
        return std::to_string(cmd);
    }
    return Kiv::ComDefine::ECmdType_Name(static_cast<Kiv::ComDefine::ECmdType>(cmd));
}

std::string kindName(int kind) {
    // Same guard as commandName, for data kinds.
    if (!Kiv::ComDefine::EPackDataType_IsValid(kind)) {
        return std::to_string(kind);
    }
    return Kiv::ComDefine::EPackDataType_Name(static_cast<Kiv::ComDefine::EPackDataType>(kind));
}

} // namespace peerkit
