// The protobuf runtime's own reports on standard error, which operators see
// beside the daemon's console lines: missing required fields on parse and
// invalid UTF-8 in string fields, and the enum setters' checks.

#include "Kiv.Business.pb.h"
#include "Kiv.HostInfo.pb.h"

#include "proto_test_util.h"

#include <gtest/gtest.h>

namespace {

// One parse that must fail: full message name, wire bytes in fromHex form, and the expected list
// of missing fields.
struct MissingCase {
    const char* type;
    const char* hex;
    const char* missing; // as the runtime lists them
};

// An empty hex string parses as empty input, so every required field of that type is listed.
const MissingCase kMissing[] = {
    {"Kiv.Business.MessageData", "", "strFromUserId, nSeqId, nDataType, nCreate_time"},
    {"Kiv.Business.MessageData", "0A 01 61 18 01 20 09 28 02", "nDataType"},
    {"Kiv.Business.Businessdata", "12 00", "nModuleType, moduleData.nCommandId"},
    {"Kiv.Base.PriProcessConfig", "22 00", "nType, exception.strName"},
    {"Kiv.PolicyNotify.AuditLogUploadInfoAsr", "0A 04 08 01 10 02 0A 02 10 05", "infos[1].nType"},
    {"Kiv.SystemConfig.SystemServerInfo", "", "strIp, strPort"},
    {"Kiv.AccessControl.AccessModeConfig", "08 03", "nMode"},
};

TEST(RuntimeReports, MissingRequiredFieldsOnParseGiveOneErrorLine)
{
    for (const auto& c : kMissing) {
        SCOPED_TRACE(std::string(c.type) + " <- " + c.hex);
        auto msg = kivtest::newMessage(c.type);
        ASSERT_NE(msg, nullptr);
        // Capture starts just before the parse and is read just after, so only that parse's output
        // is counted.
        testing::internal::CaptureStderr();
        const bool parsed = msg->ParseFromString(kivtest::fromHex(c.hex));
        const auto reports = kivtest::parseRuntimeReports(testing::internal::GetCapturedStderr());
        EXPECT_FALSE(parsed);
        // ASSERT stops this test on any other count, which keeps the reports[0] reads below in
        // range.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].level, "ERROR") << reports[0].text;
        // The whole report text must match, including the field order and the nested paths the
        // runtime prints.
        EXPECT_EQ(reports[0].text, std::string("Can't parse message of type \"") + c.type +
                                       "\" because it is missing required fields: " + c.missing);
    }
}

// One message that holds the byte 0xFF in either a string field or a bytes field.
struct Utf8Case {
    const char* type;
    const char* hex;   // a complete message holding the byte 0xFF
    const char* field; // full name of the string field reported; empty for bytes fields
};

// The rows with an empty field put 0xFF only into bytes fields, where no report is expected on
// parse or on serialize.
const Utf8Case kUtf8[] = {
    {"Kiv.HostInfo.SystemUserReq", "0A 01 FF", "Kiv.HostInfo.SystemUserReq.strUser"},
    {"Kiv.Business.MessageData", "0A 02 61 FF 18 01 20 01 28 00",
     "Kiv.Business.MessageData.strFromUserId"},
    {"Kiv.Base.MsgError", "1A 01 FF", "Kiv.Base.MsgError.errMsg"},
    {"Kiv.SystemLog.LineLogContent", "0A 01 FF", "Kiv.SystemLog.LineLogContent.strItem"},
    {"Kiv.SystemProtect.KernelContent", "12 01 FF 1A 00", "Kiv.SystemProtect.KernelContent.strPath"},
    {"Kiv.Measure.ImaContentAsr.ImaContent", "0A 01 FF 12 00 18 00",
     "Kiv.Measure.ImaContentAsr.ImaContent.strPath"},
    {"Kiv.NetControl.NetRuleInfo", "0A 00 10 00 18 00 20 00 28 00 32 01 FF 3A 00",
     "Kiv.NetControl.NetRuleInfo.strPortScope"},
    {"Kiv.EncAndDec.EncMsgData", "0A 01 FF", ""},
    {"Kiv.Measure.ImaContentAsr.ImaContent", "0A 00 12 01 FF 18 00", ""},
    {"Kiv.PolicyNotify.AuditContentUpReq", "08 F4 03 12 01 FF 1A 00", ""},
};

// Gives the exact report text expected for the field, including its trailing blank, or no text
// when field is empty.
std::vector<std::string> utf8Texts(const char* field, const char* operation)
{
    if (*field == '\0')
        return {};
    // operation is "parsing" or "serializing", and it is spliced into the runtime's sentence.
    return {std::string("String field '") + field + "' contains invalid UTF-8 data when " +
            operation + " a protocol buffer. Use the 'bytes' type if you intend to send raw bytes. "};
}

// Every captured line must be an ERROR report, so a stray line with an empty level fails here as
// well as in the text comparison.
std::vector<std::string> errorTexts(const std::vector<kivtest::RuntimeReport>& reports)
{
    std::vector<std::string> texts;
    for (const auto& r : reports) {
        EXPECT_EQ(r.level, "ERROR") << r.text;
        texts.push_back(r.text);
    }
    return texts;
}

TEST(RuntimeReports, InvalidUtf8IsReportedOnParseAndSerializeAndKept)
{
    for (const auto& c : kUtf8) {
        SCOPED_TRACE(std::string(c.type) + " <- " + c.hex);
        const std::string wire = kivtest::fromHex(c.hex);
        auto msg = kivtest::newMessage(c.type);
        ASSERT_NE(msg, nullptr);

        testing::internal::CaptureStderr();
        // The parse must still succeed; invalid UTF-8 only draws a report.
        const bool parsed = msg->ParseFromString(wire);
        auto reports = kivtest::parseRuntimeReports(testing::internal::GetCapturedStderr());
        EXPECT_TRUE(parsed);
        EXPECT_EQ(errorTexts(reports), utf8Texts(c.field, "parsing"));

        testing::internal::CaptureStderr();
        const std::string written = msg->SerializeAsString();
        reports = kivtest::parseRuntimeReports(testing::internal::GetCapturedStderr());
        // The 0xFF byte is kept, so writing the message back gives exactly the input bytes.
        EXPECT_EQ(kivtest::toHex(written), kivtest::toHex(wire));
        EXPECT_EQ(errorTexts(reports), utf8Texts(c.field, "serializing"));
    }
}

// A message filled through its setter, not parsed, must still draw the serialize report and keep
// the byte.
TEST(RuntimeReports, Utf8ReportOnSerializingABuiltMessage)
{
    Kiv::HostInfo::SystemUserReq user;
    user.set_struser("\xFF");
    testing::internal::CaptureStderr();
    const std::string written = user.SerializeAsString();
    auto reports = kivtest::parseRuntimeReports(testing::internal::GetCapturedStderr());
    EXPECT_EQ(kivtest::toHex(written), "0A 01 FF");
    EXPECT_EQ(errorTexts(reports), utf8Texts("Kiv.HostInfo.SystemUserReq.strUser", "serializing"));
}

// The daemon relies on these checks being compiled in: an undeclared number
// given to an enum setter ends the process.
TEST(RuntimeReportsDeathTest, EnumSetterRefusesAnUndeclaredNumber)
{
    // The "threadsafe" style re-runs the test binary for each death statement, so the check does
    // not rely on forking a process that has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Kiv::Business::ModuleData module;
    // The regex is matched against the dying process's standard error and must name the failed
    // validity check.
    EXPECT_DEATH(module.set_ncommandid(static_cast<Kiv::ComDefine::ECmdType>(0x10004)),
                 "ECmdType_IsValid");
    Kiv::Business::MessageData frame;
    // 9 is outside the values declared for EPackDataType, so the setter's check must stop the
    // process.
    EXPECT_DEATH(frame.set_ndatatype(static_cast<Kiv::ComDefine::EPackDataType>(9)),
                 "EPackDataType_IsValid");
}

} // namespace
