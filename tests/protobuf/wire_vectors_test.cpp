// Golden wire vectors: the bytes that peers exchange, read into fields and
// written back, including undeclared enum numbers, enum defaults that are not
// 0, ten-byte varints and unknown fields.

#include "proto_test_util.h"

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// One golden vector, used by both parameterized tests.
struct WireCase {
    const char* name;
    const char* type;   // full message name
    const char* hex;    // bytes on the wire
    const char* text;   // what they read as (unknown fields by number)
    // Both the parse result and IsInitialized must equal this.
    bool complete;      // every required field present
    // Words split on blanks, so values cannot hold blanks; "!path" checks only that the field is
    // unset, "path=value" compares the rendered value, and "!path=value" does both.
    const char* reads;  // "path=value" read through the getters, "!path" for unset
    // Null means writing the message back must give the hex bytes unchanged.
    const char* rewritten = nullptr; // bytes written back, when they differ from hex
};

// Test names carry the row's name already; print only the message type.
void PrintTo(const WireCase& c, std::ostream* os)
{
    *os << c.type;
}

// Nine 0xFF bytes, joined into the hex strings by literal concatenation, so "08 " FF9 " 01"
// becomes one hex string of eleven bytes.
#define FF9 "FF FF FF FF FF FF FF FF FF"

// Each row runs through both tests; its index becomes part of the test name, so reordering rows
// renames tests.
const WireCase kCases[] = {
    // Envelope
    {"envelope with every field", "Kiv.Business.MessageData",
     "0A 0B 6B 69 76 73 65 63 52 6F 76 61 76 12 07 7A 75 76 6F 76 69 7A 18 07 20 03 "
     "28 C0 C4 80 C1 C1 C4 82 03 32 0D 08 81 02 12 08 08 83 80 04 12 02 08 01",
     R"(strFromUserId: "kivsecRovav" strToSessionId: "zuvoviz" nSeqId: 7 nDataType: PackDataAsr )"
     R"(nCreate_time: 1700000000123456 byBusinessdata: "\010\201\002\022\010\010\203\200\004\022\002\010\001")",
     true, "nDataType=PackDataAsr(3)"},
    {"module level with its command", "Kiv.Business.Businessdata",
     "08 81 02 12 08 08 83 80 04 12 02 08 01",
     R"(nModuleType: Module_Policy moduleData { nCommandId: policy_auditUp commandData: "\010\001" })",
     true, "nModuleType=Module_Policy(257) moduleData.nCommandId=policy_auditUp(65539)"},
    {"policy file lists commands", "Kiv.Business.BusinessPolicyFile",
     "0A 05 08 01 12 01 01 0A 02 08 02",
     R"(policylist { nCommandId: base_publicCertDown commandData: "\001" } policylist { nCommandId: base_cmsKeyUp })",
     true, ""},
    {"sequence number above 2^31 stays unsigned", "Kiv.Business.MessageData",
     "0A 00 18 FF FF FF FF 0F 20 01 28 00",
     R"(strFromUserId: "" nSeqId: 4294967295 nDataType: PackDataReq nCreate_time: 0)", true,
     "nSeqId=4294967295 !strToSessionId strToSessionId=\"\""},
    {"undeclared frame kind 9 is kept as unknown field 4", "Kiv.Business.MessageData",
     "0A 01 61 18 01 20 09 28 02", R"(strFromUserId: "a" nSeqId: 1 nCreate_time: 2 4: 9)", false,
     "!nDataType nDataType=PackDataReq(1)", "0A 01 61 18 01 28 02 20 09"},
    {"frame without kind reads as a request", "Kiv.Business.MessageData", "0A 01 61 18 01 28 02",
     R"(strFromUserId: "a" nSeqId: 1 nCreate_time: 2)", false,
     "!nDataType nDataType=PackDataReq(1) nSeqId=1"},
    {"empty module level reads Module_unkonw and policy_min", "Kiv.Business.Businessdata", "",
     "", false,
     "!nModuleType nModuleType=Module_unkonw(256) !moduleData "
     "moduleData.nCommandId=policy_min(65536) moduleData.commandData=\"\""},
    {"undeclared module 12", "Kiv.Business.Businessdata", "08 0C", "1: 12", false,
     "!nModuleType nModuleType=Module_unkonw(256)"},
    {"undeclared command id 0x10004 reads policy_min", "Kiv.Business.ModuleData", "08 84 80 04",
     "1: 65540", false, "!nCommandId nCommandId=policy_min(65536)"},
    {"command id on the wrong wire type is an unknown field", "Kiv.Business.ModuleData",
     "0A 00 12 01 7A", R"(commandData: "z" 1: "")", false, "!nCommandId", "12 01 7A 0A 00"},
    {"bound policy_max is a command id", "Kiv.Business.ModuleData", "08 80 A0 04",
     "nCommandId: policy_max", true, "nCommandId=policy_max(69632)"},
    {"protect_ConfigKernelContent is 1059", "Kiv.Business.ModuleData", "08 A3 08",
     "nCommandId: protect_ConfigKernelContent", true, ""},

    // Key exchange
    {"key offer", "Kiv.EncAndDec.PubKeyInfo", "0A 02 01 02 12 02 03 04",
     R"(byPubKey: "\001\002" byPubKeySign: "\003\004")", true, ""},
    {"key offer without signature", "Kiv.EncAndDec.PubKeyInfo", "0A 02 01 02",
     R"(byPubKey: "\001\002")", false, "!byPubKeySign byPubKeySign=\"\""},
    {"empty key answer is two bytes", "Kiv.EncAndDec.EncMsgData", "0A 00", R"(byMsg: "")", true,
     ""},

    // Base
    {"error body with nId alone", "Kiv.Base.MsgError", "10 05", "nId: 5", true, "!errCode"},
    {"empty error body", "Kiv.Base.MsgError", "", "", true, "!errCode !nId !errMsg"},
    {"error body keeps unknown fields, written after the known ones", "Kiv.Base.MsgError",
     "20 07 08 05 1A 01 78", R"(errCode: 5 errMsg: "x" 4: 7)", true, "", "08 05 1A 01 78 20 07"},
    {"undeclared state 102", "Kiv.Base.CommandStateReq", "08 66", "1: 102", false,
     "!nType nType=State_unknow(0)"},
    {"exceptions written before their type", "Kiv.Base.PriExceptionAsr",
     "0A 03 0A 01 61 0A 0D 0A 01 62 12 08 0A 06 2F 62 69 6E 2F 78 10 03",
     R"(exceptionList { strName: "a" } exceptionList { strName: "b" listProcess { strFileName: "/bin/x" } } nType: 3)",
     true, ""},
    {"exception without name", "Kiv.Base.PriExceptionAsr", "0A 00 10 03",
     "exceptionList { } nType: 3", false, ""},

    // Server messages
    {"host report with an empty host name", "Kiv.PolicyNotify.DeviceInfoUp",
     "0A 0C 30 30 31 31 32 32 61 61 62 62 63 63 12 08 31 30 2E 30 2E 30 2E 35 22 00 2A 05 4C 69 6E 75 78",
     R"(strMacAddr: "001122aabbcc" strLocalIpAddr: "10.0.0.5" strHostName: "" strSystemVersion: "Linux")",
     true, "!strNetIpAddr !nOnlineState !strGroupName"},
    {"pushed policy", "Kiv.PolicyNotify.BusinessPolicyDown",
     "0A 0C 08 04 12 08 08 82 86 04 12 02 08 03 10 2A",
     R"(bsData { nModuleType: Module_AccessControl moduleData { nCommandId: access_PriDetail commandData: "\010\003" } } nId: 42)",
     true, ""},
    {"pushed policy without command", "Kiv.PolicyNotify.BusinessPolicyDown", "10 07", "nId: 7",
     true,
     "!bsData bsData.nModuleType=Module_unkonw(256) bsData.moduleData.nCommandId=policy_min(65536) "
     "bsData.moduleData.commandData=\"\""},
    {"security-log batch", "Kiv.PolicyNotify.AuditContentUpReq",
     "08 F4 03 12 00 1A 0C 30 30 31 31 32 32 61 61 62 62 63 63",
     R"(nType: auditUpType_secLog byLogdata: "" strMac: "001122aabbcc")", true,
     "nType=auditUpType_secLog(500)"},
    {"reset of the unknown kind is a ten-byte -1", "Kiv.PolicyNotify.AuditLogResetReq",
     "08 " FF9 " 01 12 01 6D", R"(nType: auditUpType_unkonw strMac: "m")", true,
     "nType=auditUpType_unkonw(-1)"},
    {"position of kind -1 as a ten-byte varint", "Kiv.PolicyNotify.AuditLogUploadInfo",
     "08 " FF9 " 01 10 00", "nType: auditUpType_unkonw nPos: 0", true,
     "nType=auditUpType_unkonw(-1)"},
    {"ten-byte varint with low 32 bits 500 reads auditUpType_secLog",
     "Kiv.PolicyNotify.AuditLogUploadInfo", "08 F4 83 80 80 F0 FF FF FF FF 01 10 07",
     "nType: auditUpType_secLog nPos: 7", true, "nType=auditUpType_secLog(500)", "08 F4 03 10 07"},
    {"position without kind reads auditUpType_unkonw", "Kiv.PolicyNotify.AuditLogUploadInfo",
     "10 03", "nPos: 3", false, "!nType nType=auditUpType_unkonw(-1)"},
    {"undeclared kind 22", "Kiv.PolicyNotify.AuditLogUploadInfo", "08 16 10 03", "nPos: 3 1: 22",
     false, "!nType nType=auditUpType_unkonw(-1)", "10 03 08 16"},
    {"negative position", "Kiv.PolicyNotify.AuditLogUploadInfo", "08 02 10 " FF9 " 01",
     "nType: auditUpType_startInfo nPos: -1", true, "nPos=-1"},
    {"all upload positions", "Kiv.PolicyNotify.AuditLogUploadInfoAsr",
     "0A 06 08 F4 03 10 E8 07 0A 04 08 15 10 00",
     "infos { nType: auditUpType_secLog nPos: 1000 } infos { nType: auditUpType_count nPos: 0 }",
     true, ""},

    // Host information
    {"resource figures beyond 32 bits", "Kiv.HostInfo.ResourceInfoAsr",
     "08 FF FF FF FF 0F 10 80 80 80 80 20 18 00 20 00 28 00",
     "nCpuRate: 4294967295 nTotalMem: 8589934592 nFreeMem: 0 nTotalDisk: 0 nFreeDisk: 0", true,
     ""},
    {"empty user name is still field 1", "Kiv.HostInfo.SystemUserReq", "0A 00", R"(strUser: "")",
     true, ""},
    {"file state without state", "Kiv.HostInfo.SystemFileStateAsr", "0A 01 61",
     R"(strFileName: "a")", false, "!nState nState=0"},

    // System configuration
    {"online", "Kiv.SystemConfig.RovavOnlineState", "08 01", "nOnline: 1", true, ""},
    {"offline is written too", "Kiv.SystemConfig.RovavOnlineState", "08 00", "nOnline: 0", true,
     ""},
    {"empty server address answer", "Kiv.SystemConfig.SystemServerInfo", "", "", false,
     "strIp=\"\" strPort=\"\""},
    {"negative int32 takes ten bytes", "Kiv.SystemConfig.LoginCheckAsr",
     "0A 01 75 10 " FF9 " 01", R"(strUsrName: "u" nResult: -1)", true, "!nFailCount"},

    // Security audit log
    {"security-log query of the upload", "Kiv.SecureLog.AuditContentReq",
     "08 00 10 80 E2 CF AA 06 18 00 20 E8 07 28 00 30 00 3A 00 40 00",
     R"(nStartTime: 0 nEndTime: 1700000000 nStart: 0 nCount: 1000 nProcessed: 0 nType: 0 strUser: "" nResult: 0)",
     true, ""},
    {"answer without rows", "Kiv.SecureLog.AuditContentAsr", "", "", true, ""},
    {"row without nSubType still parses", "Kiv.SecureLog.AuditContentAsr",
     "0A 10 08 00 10 01 1A 00 20 00 28 00 30 00 3A 00 42 00",
     R"(arrAuditContent { nProcessed: 0 nType: 1 strUser: "" nResult: 0 nTime: 0 nOp: 0 strSummary: "" strDesc: "" })",
     false, ""},
    {"month counts", "Kiv.SecureLog.AuditMonthCountAsr", "0A 0A 08 01 10 02 18 03 20 04 28 05",
     "arrMonthCount { nMonth: 1 nImaCount: 2 nMacCount: 3 nProtectCount: 4 nReinforceCount: 5 }",
     true, ""},
    {"the same bytes read as failure counts", "Kiv.SecureLog.AuditMonthFailCountAsr",
     "0A 0A 08 01 10 02 18 03 20 04 28 05",
     "arrMonthFailCount { nMonth: 1 nImaCount: 2 nMacCount: 3 nProtectCount: 4 nReinforceCount: 5 }",
     true, ""},

    // System log
    {"system-log page query of the upload", "Kiv.SystemLog.SystemLogContentReq",
     "08 00 12 04 08 00 12 00 18 00 20 E8 07",
     R"(nLogType: logClass_switchInfo filterCon { nLogTime: LogTime_all strContent: "" } nStartPos: 0 nCount: 1000)",
     true, ""},
    {"undeclared class 12", "Kiv.SystemLog.SystemLogContentReq",
     "08 0C 12 04 08 00 12 00 18 00 20 01",
     R"(filterCon { nLogTime: LogTime_all strContent: "" } nStartPos: 0 nCount: 1 1: 12)", false,
     "!nLogType nLogType=logClass_switchInfo(0)", "12 04 08 00 12 00 18 00 20 01 08 0C"},
    {"analysis page has no field 2", "Kiv.SystemLog.SystemLogAnalyseContentReq",
     "08 00 10 01 18 00 20 E8 07", "nLogType: LogAnalyse_count nStartPos: 0 nCount: 1000 2: 1",
     true, "", "08 00 18 00 20 E8 07 10 01"},
    {"rows of column texts", "Kiv.SystemLog.SystemLogContentAsr", "0A 06 0A 01 61 0A 01 62 0A 00",
     R"(logContent { strItem: "a" strItem: "b" } logContent { })", true, ""},
    {"page without rows", "Kiv.SystemLog.SystemLogContentAsr", "", "", true, ""},

    // Protection lists
    {"count query of the dir list", "Kiv.SystemProtect.ContentCountReq", "08 02",
     "nType: Content_dir", true, ""},
    {"count answer", "Kiv.SystemProtect.ContentCountAsr", "08 06 10 AC 02",
     "nType: Content_softunload nCount: 300", true, ""},
    {"content query", "Kiv.SystemProtect.ContentReq", "08 03 10 00 18 14",
     "nType: Content_file nStart: 0 nCount: 20", true, ""},
    {"content query without count", "Kiv.SystemProtect.ContentReq", "08 03 10 00",
     "nType: Content_file nStart: 0", false, "!nCount"},
    {"kernel list change with empty strings", "Kiv.SystemProtect.ConfigKernelContentReq",
     "08 01 12 04 12 00 1A 00", R"(nOp: Op_add contents { strPath: "" strModeName: "" })", true,
     ""},
    {"kernel entry with state -1", "Kiv.SystemProtect.KernelContent",
     "08 " FF9 " 01 12 00 1A 00", R"(nState: -1 strPath: "" strModeName: "")", true, ""},
    {"file smash skips field 2", "Kiv.SystemProtect.ConfigFileSmash", "08 03 1A 02 61 62",
     R"(nNum: 3 strPath: "ab")", true, ""},
    {"file smash keeps a foreign field 2", "Kiv.SystemProtect.ConfigFileSmash",
     "08 03 10 09 1A 02 61 62", R"(nNum: 3 strPath: "ab" 2: 9)", true, "",
     "08 03 1A 02 61 62 10 09"},
    {"dir entry", "Kiv.SystemProtect.DirProtectContent", "12 00 20 01",
     R"(strPath: "" bIsIncludeSubdir: true)", true, ""},
    {"dir list change without entries", "Kiv.SystemProtect.ConfigDirContentReq", "08 02",
     "nOp: Op_del", true, ""},
    {"dir list change with an entry lacking its path", "Kiv.SystemProtect.ConfigDirContentReq",
     "08 01 12 02 20 01", "nOp: Op_add contents { bIsIncludeSubdir: true }", false, ""},
    {"kernel list without entries", "Kiv.SystemProtect.KernelContentAsr", "", "", true, ""},
    {"undeclared list 7", "Kiv.SystemProtect.ContentCountReq", "08 07", "1: 7", false,
     "!nType nType=Content_kernel(1)"},
    {"undeclared list 0", "Kiv.SystemProtect.ContentCountReq", "08 00", "1: 0", false,
     "!nType nType=Content_kernel(1)"},
    {"new count query reads Content_kernel", "Kiv.SystemProtect.ContentCountReq", "", "", false,
     "!nType nType=Content_kernel(1)"},
    {"undeclared operation 4", "Kiv.SystemProtect.ConfigKernelContentReq", "08 04", "1: 4", false,
     "!nOp nOp=Op_add(1)"},
    {"content bytes that are not UTF-8", "Kiv.SystemProtect.ContentAsr", "08 04 12 02 FF FE",
     R"(nType: Content_pro byContents: "\377\376")", true, ""},

    // Vulnerability report
    {"report with empty strings", "Kiv.VulnerScan.VulnerReportInfo",
     "0A 00 12 00 1A 00 20 00 2A 00 32 00",
     R"(strCode: "" strCveCode: "" strVulnerName: "" nLevel: 0 strTime: "" strDetailUrl: "")", true,
     ""},
    {"negative level", "Kiv.VulnerScan.VulnerReportInfo",
     "0A 00 12 00 1A 00 20 " FF9 " 01 2A 00 32 00",
     R"(strCode: "" strCveCode: "" strVulnerName: "" nLevel: -1 strTime: "" strDetailUrl: "")",
     true, "nLevel=-1"},
    {"report without level", "Kiv.VulnerScan.VulnerReportInfo", "0A 00 12 00 1A 00 2A 00 32 00",
     R"(strCode: "" strCveCode: "" strVulnerName: "" strTime: "" strDetailUrl: "")", false,
     "!nLevel"},
    {"report keeps a foreign field 7 after field 6", "Kiv.VulnerScan.VulnerReportInfo",
     "38 01 0A 00 12 00 1A 00 20 00 2A 00 32 00",
     R"(strCode: "" strCveCode: "" strVulnerName: "" nLevel: 0 strTime: "" strDetailUrl: "" 7: 1)",
     true, "", "0A 00 12 00 1A 00 20 00 2A 00 32 00 38 01"},

    // Measurement
    {"static path answer without path", "Kiv.Measure.StaticCurPathAsr", "08 01 10 00 18 00",
     "nTaskId: 1 bIsScanning: false bIsCalculating: false", true, "!strPath"},
    {"static path answer with path", "Kiv.Measure.StaticCurPathAsr",
     "08 01 10 00 18 00 22 02 2F 61",
     R"(nTaskId: 1 bIsScanning: false bIsCalculating: false strPath: "/a")", true, ""},
    {"ima entry with binary hash and size -1", "Kiv.Measure.ImaContentAsr",
     "0A 13 0A 02 2F 61 12 02 FF 00 18 " FF9 " 01",
     R"(imaContent { strPath: "/a" strHashCode: "\377\000" nFileSize: -1 })", true, ""},
    {"ima entry without hash", "Kiv.Measure.ImaContentAsr", "0A 06 0A 02 2F 61 18 01",
     R"(imaContent { strPath: "/a" nFileSize: 1 })", false, ""},
    {"undeclared component 0", "Kiv.Measure.CompleteMeasureInfo", "08 00 12 01 63 18 01",
     R"(strMeasureCode: "c" nResult: 1 1: 0)", false, "!nType nType=EMeasure_tcm(1)",
     "12 01 63 18 01 08 00"},
    {"negative component", "Kiv.Measure.CompleteMeasureInfo",
     "08 FD FF FF FF FF FF FF FF FF 01 12 01 63 18 01",
     R"(strMeasureCode: "c" nResult: 1 1: 18446744073709551613)", false,
     "!nType nType=EMeasure_tcm(1)", "12 01 63 18 01 08 FD FF FF FF FF FF FF FF FF 01"},
    {"paths in list order", "Kiv.Measure.SingleScanReq", "0A 02 2F 61 0A 02 2F 62",
     R"(strPath: "/a" strPath: "/b")", true, ""},
    {"dy state with a row lacking its name", "Kiv.Measure.DyGetScanStateAsr",
     "08 02 12 04 08 01 10 02", "nState: 2 details { nTime: 1 nType: 2 }", false, ""},

    // Network control
    {"rule with fields 1 to 7", "Kiv.NetControl.NetRuleInfo",
     "0A 00 10 00 18 00 20 00 28 00 32 00 3A 00",
     R"(strRuleName: "" nState: 0 nDirection: 0 nLevel: 0 nProtocol: 0 strPortScope: "" strIPScope: "")",
     true, "!strProgress !strDesc !nProcess"},
    {"rule with all ten fields", "Kiv.NetControl.NetRuleInfo",
     "0A 01 72 10 01 18 02 20 03 28 06 32 02 38 30 3A 07 31 2E 32 2E 33 2E 34 42 01 70 4A 01 64 50 01",
     R"(strRuleName: "r" nState: 1 nDirection: 2 nLevel: 3 nProtocol: 6 strPortScope: "80" strIPScope: "1.2.3.4" strProgress: "p" strDesc: "d" nProcess: 1)",
     true, ""},
    {"rule page query", "Kiv.NetControl.NetRuleInfoReq", "08 00 10 14", "nStart: 0 nCount: 20",
     true, ""},
    {"rule page query without count", "Kiv.NetControl.NetRuleInfoReq", "08 00", "nStart: 0", false,
     ""},
    {"rule change without rules", "Kiv.NetControl.ConfigRuleInfo", "08 01", "nOp: 1", true, ""},
    {"rule change with operation -1", "Kiv.NetControl.ConfigRuleInfo", "08 " FF9 " 01",
     "nOp: -1", true, ""},
    {"device without state", "Kiv.NetControl.NetDeviceInfos", "0A 03 0A 01 65",
     R"(deviceinfos { strDeviceName: "e" })", false, ""},

    // Device control
    {"function enable info", "Kiv.DevControl.DevFuncEnableInfo", "08 01 10 02",
     "nDevType: 1 nSubType: 2", true, "!nOpen"},
    {"function enable info with nOpen 0", "Kiv.DevControl.DevFuncEnableInfo", "08 01 10 02 18 00",
     "nDevType: 1 nSubType: 2 nOpen: 0", true, ""},
    {"usb device", "Kiv.DevControl.DevUsbInfo", "08 B4 24 10 01 18 08",
     "nVid: 4660 nPid: 1 nClassid: 8", true, ""},
    {"empty usb list with count 0", "Kiv.DevControl.DevUsbInfoList", "10 00", "ncount: 0", true,
     ""},
    {"count is independent of the list", "Kiv.DevControl.DevUsbInfoList",
     "0A 06 08 01 10 02 18 03 0A 06 08 04 10 05 18 06 10 05",
     "usbList { nVid: 1 nPid: 2 nClassid: 3 } usbList { nVid: 4 nPid: 5 nClassid: 6 } ncount: 5",
     true, ""},
    {"usb device without class", "Kiv.DevControl.DevUsbInfoList", "0A 04 08 01 10 02",
     "usbList { nVid: 1 nPid: 2 }", false, ""},

    // Access control
    {"rank query", "Kiv.AccessControl.PriDetailReq", "08 03", "nRank: 3", true,
     "!mode mode=Access_unkonwModel(0)"},
    {"rank query with model", "Kiv.AccessControl.PriDetailReq", "08 03 10 02",
     "nRank: 3 mode: AccessMode_Biba", true, ""},
    {"rank -1", "Kiv.AccessControl.PriDetailReq", "08 " FF9 " 01", "nRank: -1", true, ""},
    {"undeclared model 5", "Kiv.AccessControl.PriDetailReq", "08 03 10 05", "nRank: 3 2: 5", true,
     "!mode mode=Access_unkonwModel(0)"},
    {"undeclared model 3 leaves nMode unset", "Kiv.AccessControl.AccessModeConfig", "08 03",
     "1: 3", false, "!nMode"},
    {"user with rank", "Kiv.AccessControl.PriDetail", "12 03 61 62 63 1A 00 28 00",
     R"(strUserName: "abc" strFullname: "" nRank: 0)", true, "!nOpe !nUserid"},
    {"user without full name", "Kiv.AccessControl.LookUserAsr", "0A 03 0A 01 75",
     R"(users { strUserName: "u" })", false, ""},
    {"objects without type", "Kiv.AccessControl.ObjectDetailAsr", "0A 05 0A 01 2F 10 01",
     R"(arrDetail { strPath: "/" nRank: 1 })", false, ""},
    {"object count query without model", "Kiv.AccessControl.ObjectCountReq", "10 01 18 02",
     "nRank: 1 nType: 2", true, "!mode"},

    // Reinforcement
    {"security switch", "Kiv.Reinforce.SecswitchInfo", "08 0A 10 01",
     "nType: ESecSwitch_qdisc nValue: 1", true, "!nReboot"},
    {"undeclared switch 0", "Kiv.Reinforce.SecswitchInfo", "08 00 10 01", "nValue: 1 1: 0", false,
     "!nType nType=ESecSwitch_all(1)", "10 01 08 00"},
    {"undeclared switch 14", "Kiv.Reinforce.SecswitchInfo", "08 0E 10 01", "nValue: 1 1: 14",
     false, "!nType nType=ESecSwitch_all(1)", "10 01 08 0E"},
    {"switch list with an entry lacking its value", "Kiv.Reinforce.SecswitchAsr", "0A 02 08 01",
     "infos { nType: ESecSwitch_all }", false, ""},
    {"any mode number", "Kiv.Reinforce.ReinforceMode", "08 63", "nMode: 99", true, ""},
    {"line-scan items travel as field 2", "Kiv.Reinforce.LineScanContentAsr",
     "12 07 08 01 12 01 78 18 02", R"(items { nid: 1 strValue: "x" nType: 2 })", true, ""},
    {"line-scan field 1 is unknown", "Kiv.Reinforce.LineScanContentAsr", "0A 00", R"(1: "")",
     true, ""},
    {"line-scan error without text", "Kiv.Reinforce.LineScanItemConfigErr", "", "", true,
     "!strErr"},
    {"policy level is required", "Kiv.Reinforce.OneReforcePolicy", "", "", false, "!nLevel"},
};

// Renders a field the way the reads items write values: numbers in decimal, bools as true or
// false, strings quoted raw with no escaping, enums as "Name(number)".
std::string renderValue(const Message& msg, const FieldDescriptor* f)
{
    const auto* r = msg.GetReflection();
    switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return std::to_string(r->GetInt32(msg, f));
    case FieldDescriptor::CPPTYPE_UINT32: return std::to_string(r->GetUInt32(msg, f));
    case FieldDescriptor::CPPTYPE_INT64: return std::to_string(r->GetInt64(msg, f));
    case FieldDescriptor::CPPTYPE_UINT64: return std::to_string(r->GetUInt64(msg, f));
    case FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(msg, f) ? "true" : "false";
    case FieldDescriptor::CPPTYPE_STRING: return "\"" + r->GetString(msg, f) + "\"";
    case FieldDescriptor::CPPTYPE_ENUM: {
        // For an unset field this is the value the reflection reports as its default.
        const auto* v = r->GetEnum(msg, f);
        return v->name() + "(" + std::to_string(v->number()) + ")";
    }
    // Message fields have no rendering of their own; paths must reach a scalar to compare a value.
    default: return "<" + std::string(f->type_name()) + ">";
    }
}

// Follows "a.b.c" through sub-messages (an unset one reads its default instance).
void expectRead(const Message& root, const std::string& item)
{
    SCOPED_TRACE(item);
    // A leading '!' requests the unset check; the rest may still carry "=value".
    const bool unset = item[0] == '!';
    const std::string assignment = unset ? item.substr(1) : item;
    const auto eq = assignment.find('=');
    // With no '=', substr to npos takes the whole assignment as the path.
    const std::string path = assignment.substr(0, eq);
    const Message* msg = &root;
    size_t start = 0;
    for (;;) {
        const auto dot = path.find('.', start);
        // When no dot remains, the length dot - start is huge and substr clamps it to the end of
        // the path, so the last name is taken whole.
        const std::string name = path.substr(start, dot - start);
        const FieldDescriptor* f = msg->GetDescriptor()->FindFieldByName(name);
        // ASSERT returns from this item only; the caller goes on with the next item.
        ASSERT_NE(f, nullptr) << "no field " << name;
        if (dot == std::string::npos) {
            if (unset) {
                EXPECT_FALSE(msg->GetReflection()->HasField(*msg, f));
            }
            if (eq != std::string::npos) {
                EXPECT_EQ(renderValue(*msg, f), assignment.substr(eq + 1));
            }
            return;
        }
        // Steps into the sub-message through reflection only, leaving the tested message as it is.
        msg = &msg->GetReflection()->GetMessage(*msg, f);
        start = dot + 1;
    }
}

// A field named by number ("4: 9", "1 {") in single-line text form.
bool hasNumberedField(const std::string& text)
{
    // Returns true when any blank-separated word, after dropping one trailing colon, is all
    // digits, as "1:" in "nPos: 3 1: 22".
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        if (word.back() == ':')
            word.pop_back();
        // The empty check matters because a lone ":" becomes empty, and all_of over an empty range
        // is true.
        if (!word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c));
            }))
            return true;
    }
    return false;
}

// Keeps the text parser's complaints about numbered fields off standard error.
struct TextErrors : google::protobuf::io::ErrorCollector {
    // Every error is dropped; the test decides from the parse result alone.
    void AddError(int, google::protobuf::io::ColumnNumber, const std::string&) override {}
};

// Parameterized over kCases by the instantiation at the end.
class WireVectors : public testing::TestWithParam<WireCase> {};

TEST_P(WireVectors, ParseReadsTheFieldsAndWritesTheBytesBack)
{
    const WireCase& c = GetParam();
    const std::string wire = kivtest::fromHex(c.hex);
    auto msg = kivtest::newMessage(c.type);
    ASSERT_NE(msg, nullptr) << c.type;

    // Capture covers only the parse, so reports from later steps are not counted.
    testing::internal::CaptureStderr();
    // A failed parse still leaves the fields that were read, which the checks below inspect.
    const bool parsed = msg->ParseFromString(wire);
    const std::string reports = testing::internal::GetCapturedStderr();

    EXPECT_EQ(parsed, c.complete);
    EXPECT_EQ(msg->IsInitialized(), c.complete);
    // Only a missing required field draws a report here; bytes fields are never checked.
    if (c.complete) {
        // A complete message must print nothing at all, which also rules out UTF-8 reports on
        // parse.
        EXPECT_EQ(reports, "");
    } else {
        // An incomplete one must draw the missing-fields report; its exact text is checked in the
        // runtime report tests.
        EXPECT_NE(reports.find("missing required fields"), std::string::npos) << reports;
    }

    // Unknown fields show up by number in this text, which is how undeclared enum numbers are seen
    // to be kept.
    EXPECT_EQ(kivtest::singleLineText(*msg), c.text);
    std::istringstream reads(c.reads);
    for (std::string item; reads >> item;)
        expectRead(*msg, item);

    // Rows with rewritten bytes include unknown fields moved after the known ones and long varints
    // written back in short form.
    const std::string rewritten = c.rewritten ? kivtest::fromHex(c.rewritten) : wire;
    // SerializePartialAsString also writes incomplete messages; comparing hex strings gives
    // readable failures.
    EXPECT_EQ(kivtest::toHex(msg->SerializePartialAsString()), kivtest::toHex(rewritten));
}

TEST_P(WireVectors, FieldsBuiltFromTheirTextGiveTheExactBytes)
{
    const WireCase& c = GetParam();
    auto msg = kivtest::newMessage(c.type);
    ASSERT_NE(msg, nullptr) << c.type;
    TextErrors errors;
    google::protobuf::TextFormat::Parser parser;
    // Lets text without its required fields parse, so incomplete cases can be rebuilt too.
    parser.AllowPartialMessage(true);
    // Keeps parser complaints off standard error.
    parser.RecordErrorsTo(&errors);
    // The text parser here rejects fields named by number, so those rows stop early, after
    // checking their text really holds such a word.
    if (!parser.ParseFromString(c.text, msg.get())) {
        // Unknown fields (named by number) only come from the wire; the
        // first test writes those back.
        EXPECT_TRUE(hasNumberedField(c.text)) << "bad text: " << c.text;
        return;
    }
    // Rebuilt from text, the message must be complete exactly when the wire vector is.
    EXPECT_EQ(msg->IsInitialized(), c.complete);
    // When bytes were rewritten, the rebuilt message is expected to write the rewritten form; for
    // the ten-byte varint read as 500, building 500 from text writes the short varint.
    const std::string bytes = c.rewritten ? c.rewritten : c.hex;
    EXPECT_EQ(kivtest::toHex(msg->SerializePartialAsString()),
              kivtest::toHex(kivtest::fromHex(bytes)));
    if (c.complete) {
        // For complete messages the checked serializer must give the same bytes as the partial
        // one.
        EXPECT_EQ(msg->SerializeAsString(), msg->SerializePartialAsString());
    }
}

// Test names are the row index, an underscore and the row name with each non-alphanumeric
// character turned into '_'; row 3 "key offer" would become "3_key_offer".
std::string caseName(const testing::TestParamInfo<WireCase>& info)
{
    std::string name = std::to_string(info.index) + "_";
    for (const char* p = info.param.name; *p; ++p)
        name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
    return name;
}

// Runs every row of kCases through both tests under the prefix Schemas, named by caseName.
INSTANTIATE_TEST_SUITE_P(Schemas, WireVectors, testing::ValuesIn(kCases), caseName);

} // namespace
