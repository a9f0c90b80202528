/*
 * Checks KivEnvelope's hand-built protobuf encoding and decoding against what the generated
 * protobuf classes do with the same bytes. The first test builds the head of a MessageData with
 * prefixOf, which is given only the length of the command data. Prefix plus data must equal the
 * whole message serialized, with its Businessdata nested in bybusinessdata. The other two tests
 * feed parseMessage and parseBusiness wire bytes laid out by hand, in orders and shapes
 * SerializeAsString never produces. Each must return the same success flag, the same presence of
 * nested fields and the same bytes back as ParseFromString.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Kiv.Business.pb.h"
#include "session/KivEnvelope.h"

using namespace Kiv::ComDefine;
using Kiv::Business::Businessdata;
using Kiv::Business::MessageData;

namespace {

// Wire bytes written by hand, for records that SerializeAsString never makes.
std::string varint(std::uint64_t value) {
    // Base-128 varint, seven bits at a time from the low end, with the top bit set on every byte
    // but the last; 300 becomes 0xAC then 0x02.
    std::string out;
    for (; value >= 0x80; value >>= 7) out += static_cast<char>(value | 0x80);
    out += static_cast<char>(value);
    return out;
}
// A tag of wire type 0 (field number shifted left by three), then the value as a varint.
std::string varintField(int field, std::uint64_t value) { return varint(field << 3) + varint(value); }
// Wire type 2: the tag, the payload's length as a varint, then the payload itself; field 6 gives
// the tag byte 0x32.
std::string bytesField(int field, const std::string& payload) {
    return varint(field << 3 | 2) + varint(payload.size()) + payload;
}

// Only the target session and the sequence number vary between cases; sender, data type and
// creation time stay fixed.
MessageData head(const std::string& to, std::uint32_t seq) {
    MessageData message;
    message.set_strfromuserid("kivsecRovav");
    message.set_strtosessionid(to);
    message.set_nseqid(seq);
    message.set_ndatatype(PackDataReq);
    message.set_ncreate_time(1'700'000'000'123'456ull);
    return message;
}

// Each byte is i*7+3 cut to a char, so the data is not one repeated value and includes bytes above
// 0x7f: byte 0 is 3, byte 1 is 10, byte 37 is 262 mod 256 = 6.
std::string commandData(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + 3);
    return data;
}

// The message, with whatever protobuf kept of fields it does not know, as bytes.
std::string everything(const google::protobuf::MessageLite& message) { return message.SerializePartialAsString(); }

// A canonical envelope head: the three scalar fields and both names.
const std::string kHead = head("zuvoviz", 9).SerializeAsString();

}  // namespace

TEST(EnvelopeWire, PrefixThenCommandDataIsTheWholeMessageSerialized) {
    // Sizes sit at varint length limits: 127 is the largest one-byte length and 128 the smallest
    // two-byte one. 16,380 stays below 16,383, the largest two-byte length, while the lengths that
    // enclose it pass it. Seq 0xffffffff needs a five-byte varint.
    const struct {
        const char* name;
        std::string to;
        std::uint32_t seq;
        EModuleType module;
        ECmdType cmd;
        std::size_t size;
    } cases[] = {
        {"empty command data", "zuvoviz", 1, Module_Base, base_publicCertDown, 0},
        {"one byte", "kivNetDevice", 2, Module_HostInfo, hostInfo_setUser, 1},
        {"longest one-byte length", "kivNetLog", 127, Module_Policy, policy_auditUp, 127},
        {"shortest two-byte length", "", 128, Module_unkonw, policy_notify, 128},
        {"inner lengths cross two bytes, outer three", "zuvoviz", 300, Module_DevControl, hostInfo_getSystemRes,
         16'380},
        {"a megabyte", "kivNetDevice", 0xffffffffu, Module_systemConfig, systemconfig_configServerOnline, 1 << 20},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string data = commandData(row.size);
        MessageData whole = head(row.to, row.seq);
        // prefixOf is called before the business data is set on whole and gets only the data's
        // size, so the prefix cannot depend on the data's contents.
        const std::string prefix = KivEnvelope::prefixOf(whole, row.module, row.cmd, data.size());
        Businessdata business;
        business.set_nmoduletype(row.module);
        business.mutable_moduledata()->set_ncommandid(row.cmd);
        business.mutable_moduledata()->set_commanddata(data);
        whole.set_bybusinessdata(business.SerializeAsString());
        // EXPECT_TRUE on == rather than EXPECT_EQ keeps a failure from printing strings of up to a
        // megabyte.
        EXPECT_TRUE(prefix + data == whole.SerializeAsString());
    }
}

TEST(EnvelopeWire, MessageParsesAsParseFromStringDoesWhateverTheRecords) {
    const std::string business = commandData(70'000);
    // Business data of 70,000 bytes needs a three-byte length, so every case crosses a length that
    // a one-byte shortcut would misread.
    const struct {
        const char* name;
        std::string wire;
    } cases[] = {
        {"business data last", kHead + bytesField(6, business)},
        {"business data first, fields after it", bytesField(6, business) + kHead},
        {"the last of two records wins", kHead + bytesField(6, business) + bytesField(6, "later")},
        {"empty business data", kHead + bytesField(6, "")},
        {"fields it does not know around it", varintField(9, 5) + kHead + bytesField(6, business) +
                                                  bytesField(12, "unknown") + varintField(6, 3)},
        {"required fields missing", bytesField(6, business)},
        {"no business data", kHead},
        {"truncated business data", kHead + bytesField(6, business).substr(0, 1000)},
        {"a group", kHead + varint(7 << 3 | 3) + varint(7 << 3 | 4) + bytesField(6, business)},
        {"field number zero", kHead + varintField(0, 1) + bytesField(6, business)},
        {"nothing", ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        MessageData expected;
        // The expected result, success flag included, is whatever ParseFromString makes of the
        // bytes, so each case passes by agreeing with it rather than with a fixed answer.
        const bool expectedParsed = expected.ParseFromString(row.wire);
        // The bytes of a frame come after its header.
        std::string frame = std::string(134, 'h') + row.wire;
        MessageData parsed;
        // parseMessage is handed the whole frame by move and told that the message starts at
        // offset 134, after the filler header bytes.
        EXPECT_EQ(KivEnvelope::parseMessage(parsed, std::move(frame), 134), expectedParsed);
        EXPECT_EQ(parsed.has_bybusinessdata(), expected.has_bybusinessdata());
        // SerializePartialAsString still writes a message whose required fields are missing and
        // includes kept unknown fields, so partial and failed parses are compared too.
        EXPECT_TRUE(everything(parsed) == everything(expected));
    }
}

TEST(EnvelopeWire, BusinessDataParsesAsParseFromStringDoesWhateverTheRecords) {
    const std::string data = commandData(70'000);
    // The cases write the module type as field 1 and the module data as field 2; inside the module
    // data, field 1 is the command id and field 2 the command data.
    const std::string moduleType = varintField(1, Module_HostInfo);
    const std::string command = varintField(1, hostInfo_getSystemRes);
    const struct {
        const char* name;
        std::string wire;
    } cases[] = {
        {"command data last", moduleType + bytesField(2, command + bytesField(2, data))},
        {"module data first", bytesField(2, command + bytesField(2, data)) + moduleType},
        {"command data first, unknown fields after it",
         moduleType + bytesField(2, bytesField(2, data) + command + bytesField(5, "x") + varintField(2, 1))},
        {"the last command data wins", moduleType + bytesField(2, command + bytesField(2, data) + bytesField(2, "z"))},
        {"two module data records merge", moduleType + bytesField(2, command + bytesField(2, data)) +
                                              bytesField(2, varintField(1, hostInfo_setUser))},
        {"module data without command data", moduleType + bytesField(2, command)},
        {"command id missing", moduleType + bytesField(2, bytesField(2, data))},
        {"module type missing", bytesField(2, command + bytesField(2, data))},
        {"module data not a message", moduleType + bytesField(2, data)},
        {"no module data", moduleType},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Businessdata expected;
        const bool expectedParsed = expected.ParseFromString(row.wire);
        Businessdata parsed;
        // parseBusiness takes its own string, so row.wire is copied rather than moved out of the
        // table.
        EXPECT_EQ(KivEnvelope::parseBusiness(parsed, std::string(row.wire)), expectedParsed);
        EXPECT_EQ(parsed.has_moduledata(), expected.has_moduledata());
        EXPECT_EQ(parsed.moduledata().has_commanddata(), expected.moduledata().has_commanddata());
        EXPECT_TRUE(everything(parsed) == everything(expected));
    }
}
