#include "session/KivEnvelope.h"

#include <google/protobuf/io/coded_stream.h>

#include <cassert>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

using Kiv::Business::Businessdata;
using Kiv::Business::MessageData;
using Kiv::Business::ModuleData;

namespace KivEnvelope {

namespace {

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

void appendVarint(std::string& out, std::uint64_t value) {
    for (; value >= 0x80; value >>= 7) out += static_cast<char>(value | 0x80);
    out += static_cast<char>(value);
}

// The tag and length that precede the payload of a length-delimited field.
void appendFieldHead(std::string& out, int field, std::size_t length) {
    appendVarint(out, static_cast<std::uint32_t>(field) << 3 | kLengthDelimited);
    appendVarint(out, length);
}

// Where the length, the payload and the end of one length-delimited record lie.
struct Record {
    std::size_t lengthBegin;
    std::size_t payloadBegin;
    std::size_t end;
};

struct Occurrences {
    Record last;
    std::size_t count;
};

// The length-delimited records of field among the top-level records of wire. nullopt
// when there is none, or when wire is not a plain run of whole records (groups
// included): such bytes are left to protobuf alone.
std::optional<Occurrences> recordsOf(std::string_view wire, int field) {
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(wire.data()),
                                              static_cast<int>(wire.size()));
    std::optional<Occurrences> found;
    while (static_cast<std::size_t>(in.CurrentPosition()) < wire.size()) {
        const std::uint32_t tag = in.ReadTag();
        if (tag >> 3 == 0) return std::nullopt;
        std::uint64_t skipped64 = 0;
        std::uint32_t skipped32 = 0;
        bool whole = false;
        switch (tag & 7) {
        case kVarint:
            whole = in.ReadVarint64(&skipped64);
            break;
        case kFixed64:
            whole = in.ReadLittleEndian64(&skipped64);
            break;
        case kFixed32:
            whole = in.ReadLittleEndian32(&skipped32);
            break;
        case kLengthDelimited: {
            const auto lengthBegin = static_cast<std::size_t>(in.CurrentPosition());
            whole = in.ReadVarint32(&skipped32);
            const auto payloadBegin = static_cast<std::size_t>(in.CurrentPosition());
            whole = whole && skipped32 <= static_cast<std::uint32_t>(INT32_MAX) && in.Skip(static_cast<int>(skipped32));
            if (whole && static_cast<int>(tag >> 3) == field) {
                const Record record{lengthBegin, payloadBegin, static_cast<std::size_t>(in.CurrentPosition())};
                found = Occurrences{record, found ? found->count + 1 : 1};
            }
            break;
        }
        default:
            break;
        }
        if (!whole) return std::nullopt;
    }
    return found;
}

// wire with the payload of the record that path leads to (field numbers from the
// outside in) left empty, and where that payload lay in wire. nullopt when path leads
// to no record, or through a message field that occurs more than once (such records
// merge, which is left to protobuf).
struct Cut {
    std::string wire;
    std::size_t payloadBegin;
    std::size_t payloadEnd;
};

std::optional<Cut> cutPayload(std::string_view wire, const int* path, std::size_t depth) {
    const auto records = recordsOf(wire, path[0]);
    if (!records || (depth > 1 && records->count != 1)) return std::nullopt;
    const Record& record = records->last;
    Cut cut{std::string(), record.payloadBegin, record.end};
    std::string inner;
    if (depth > 1) {
        auto nested = cutPayload(wire.substr(record.payloadBegin, record.end - record.payloadBegin), path + 1, depth - 1);
        if (!nested) return std::nullopt;
        inner = std::move(nested->wire);
        cut.payloadBegin = record.payloadBegin + nested->payloadBegin;
        cut.payloadEnd = record.payloadBegin + nested->payloadEnd;
    }
    cut.wire.append(wire.substr(0, record.lengthBegin));
    appendVarint(cut.wire, inner.size());
    cut.wire += inner;
    cut.wire.append(wire.substr(record.end));
    return cut;
}

// msg.ParseFromString of the bytes of buffer from offset on, the payload that path
// leads to handed to moveIn instead of copied. The rest parses as the whole would:
// the payload is a bytes field, whose last record wins and which no check looks into.
bool parseMoving(google::protobuf::MessageLite& msg, std::string&& buffer, std::size_t offset,
                 std::initializer_list<int> path, const std::function<void(std::string&&)>& moveIn) {
    const std::string_view wire = std::string_view(buffer).substr(offset);
    const auto cut = cutPayload(wire, path.begin(), path.size());
    if (!cut) return msg.ParseFromArray(wire.data(), static_cast<int>(wire.size()));
    const bool parsed = msg.ParseFromString(cut->wire);
    std::string payload = std::move(buffer);
    payload.resize(offset + cut->payloadEnd);
    payload.erase(0, offset + cut->payloadBegin);
    moveIn(std::move(payload));
    return parsed;
}

}  // namespace

// Each layer's bytes field is its highest-numbered one, so SerializeAsString writes it
// last: the layers serialized without it, each followed by the head of the next,
// come before the command data.
std::string prefixOf(const MessageData& head, Kiv::ComDefine::EModuleType module, Kiv::ComDefine::ECmdType cmd,
                     std::size_t commandDataSize) {
    assert(!head.has_bybusinessdata());
    ModuleData moduleData;
    moduleData.set_ncommandid(cmd);
    std::string moduleHead = moduleData.SerializeAsString();
    appendFieldHead(moduleHead, ModuleData::kCommandDataFieldNumber, commandDataSize);

    Businessdata business;
    business.set_nmoduletype(module);
    std::string businessHead = business.SerializeAsString();
    appendFieldHead(businessHead, Businessdata::kModuleDataFieldNumber, moduleHead.size() + commandDataSize);

    std::string prefix = head.SerializeAsString();
    appendFieldHead(prefix, MessageData::kByBusinessdataFieldNumber,
                    businessHead.size() + moduleHead.size() + commandDataSize);
    prefix += businessHead;
    prefix += moduleHead;
    return prefix;
}

bool parseMessage(MessageData& msg, std::string&& buffer, std::size_t offset) {
    return parseMoving(msg, std::move(buffer), offset, {MessageData::kByBusinessdataFieldNumber},
                       [&msg](std::string&& bytes) { msg.set_bybusinessdata(std::move(bytes)); });
}

bool parseBusiness(Businessdata& business, std::string&& bytes) {
    return parseMoving(business, std::move(bytes), 0,
                       {Businessdata::kModuleDataFieldNumber, ModuleData::kCommandDataFieldNumber},
                       [&business](std::string&& commandData) {
                           business.mutable_moduledata()->set_commanddata(std::move(commandData));
                       });
}

}  // namespace KivEnvelope
