// The generated descriptor pool against the checked-in contract table
// (schema_contract.txt), in both directions, plus the facts that peers rely on:
// totals, registration, serialized descriptor sizes and enum validity.

#include "Kiv.AccessControl.pb.h"
#include "Kiv.Base.pb.h"
#include "Kiv.Business.pb.h"
#include "Kiv.ComDefine.pb.h"
#include "Kiv.DevControl.pb.h"
#include "Kiv.EncAndDec.pb.h"
#include "Kiv.HostInfo.pb.h"
#include "Kiv.Measure.pb.h"
#include "Kiv.NetControl.pb.h"
#include "Kiv.PolicyNotify.pb.h"
#include "Kiv.Reinforce.pb.h"
#include "Kiv.SecureLog.pb.h"
#include "Kiv.SystemConfig.pb.h"
#include "Kiv.SystemLog.pb.h"
#include "Kiv.SystemProtect.pb.h"
#include "Kiv.VulnerScan.pb.h"

#include "proto_test_util.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// The order matters: the table must list its files in this same order, and the pool tests walk
// them in this order.
const std::vector<std::string> kSchemaFiles = {
    "Kiv.ComDefine.proto",     "Kiv.Business.proto",     "Kiv.EncAndDec.proto",
    "Kiv.Base.proto",          "Kiv.PolicyNotify.proto", "Kiv.HostInfo.proto",
    "Kiv.SystemConfig.proto",  "Kiv.SecureLog.proto",    "Kiv.SystemLog.proto",
    "Kiv.SystemProtect.proto", "Kiv.VulnerScan.proto",   "Kiv.Measure.proto",
    "Kiv.NetControl.proto",    "Kiv.DevControl.proto",   "Kiv.AccessControl.proto",
    "Kiv.Reinforce.proto",
};

// One enum value as the table declares it, kept in table order.
struct EnumValueRow {
    std::string name;
    int number;
};

// The contract table reduced to one canonical text row per file, message,
// field, enum and enum value; the pool is reduced to the same rows below.
struct Contract {
    // File names in the order their "file" lines appear.
    std::vector<std::string> files;
    // Canonical rows that are compared as whole strings with the rows built from the pool.
    std::set<std::string> rows;
    // Declared values of each enum by full name; an enum with no value lines still gets an empty
    // entry.
    std::map<std::string, std::vector<EnumValueRow>> enums;
};

// Shared by the table loader and the pool walker so both sides format a file row the same way; for
// example name a.proto, package a, 2 messages, 1 enum and imports {b.proto, "c.proto public"} give
// "file a.proto package=a messages=2 enums=1 imports=[b.proto, c.proto public]".
std::string fileRow(const std::string& name, const std::string& package, int messages,
                    int enums, const std::vector<std::string>& imports)
{
    std::ostringstream row;
    row << "file " << name << " package=" << package << " messages=" << messages
        << " enums=" << enums << " imports=[";
    for (size_t i = 0; i < imports.size(); ++i)
        row << (i ? ", " : "") << imports[i];
    row << "]";
    return row.str();
}

Contract loadContract()
{
    // The directory macro and the literal join at compile time into one path.
    const std::string path = KIV_SOURCE_DIR "/tests/protobuf/schema_contract.txt";
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot open " + path);

    Contract contract;
    // File rows are built only after the whole table is read, because import lines follow their
    // file line.
    struct FileEntry {
        std::string name, package;
        int messages = 0, enums = 0;
        std::vector<std::string> imports;
    };
    std::vector<FileEntry> files;
    std::set<std::string> messages;
    // Sibling counters number messages and enums per parent from 0, and members numbers the fields
    // or values of each block, mirroring the descriptors' index() and field or value positions.
    std::map<std::string, int> messageSiblings, enumSiblings, members;
    // The message or enum whose member lines follow; a file line clears it, so a member line
    // straight after a file line throws.
    std::string block, blockName;

    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;)
            w.push_back(word);
        // Skips blank lines and lines whose first word begins with '#'.
        if (w.empty() || w[0][0] == '#')
            continue;
        // Builds the error that names the path, line number and the offending line.
        auto bad = [&] {
            return std::runtime_error(path + ":" + std::to_string(lineNo) + ": " + line);
        };
        // "file NAME PACKAGE MESSAGES ENUMS"; stoi throws when a count is not a number.
        if (w[0] == "file" && w.size() == 5) {
            files.push_back({w[1], w[2], std::stoi(w[3]), std::stoi(w[4]), {}});
            block.clear();
        } else if (w[0] == "import" && !files.empty() && (w.size() == 2 || w.size() == 3)) {
            if (w.size() == 3 && w[2] != "public")
                throw bad();
            files.back().imports.push_back(w.size() == 3 ? w[1] + " public" : w[1]);
        } else if ((w[0] == "message" || w[0] == "enum") && w.size() == 2 && !files.empty()) {
            const std::string& full = w[1];
            // The full name must begin with the current file's package and a dot.
            if (full.rfind(files.back().package + ".", 0) != 0)
                throw bad();
            // The parent is the enclosing message when that message was already declared, else the
            // file: with Kiv.A.B declared, Kiv.A.B.C gets parent Kiv.A.B and index 0 if it is B's
            // first nested message, so nested types must come after their outer message.
            std::string outer = full.substr(0, full.rfind('.'));
            std::string parent = messages.count(outer) ? outer : files.back().name;
            auto& siblings = w[0] == "message" ? messageSiblings : enumSiblings;
            // The post-increment gives the first sibling under a parent the number 0, as the
            // descriptor's index() does.
            contract.rows.insert(w[0] + " " + full + " in " + parent + " #" +
                                 std::to_string(siblings[parent]++));
            if (w[0] == "message")
                messages.insert(full);
            else
                contract.enums[full];
            block = w[0];
            blockName = full;
        } else if (block == "message" && w.size() == 4) {
            contract.rows.insert("field " + blockName + " #" +
                                 std::to_string(members[blockName]++) + " " + w[0] + " " +
                                 w[1] + " " + w[2] + " " + w[3]);
        } else if (block == "enum" && w.size() == 2) {
            // Enum value lines are "NAME NUMBER", numbered by position within their enum.
            contract.rows.insert("value " + blockName + " #" +
                                 std::to_string(members[blockName]++) + " " + w[0] + " " + w[1]);
            // stoi throws when the number word is not numeric.
            contract.enums[blockName].push_back({w[0], std::stoi(w[1])});
        } else {
            // Any other line shape fails the load with its location.
            throw bad();
        }
    }
    for (const auto& f : files) {
        contract.files.push_back(f.name);
        contract.rows.insert(fileRow(f.name, f.package, f.messages, f.enums, f.imports));
    }
    return contract;
}

const Contract& contract()
{
    // Read once on first use and shared by every test; if loading throws, the next call tries
    // again.
    static const Contract loaded = loadContract();
    return loaded;
}

// Enum and message fields name their target type in full so a change of target shows in the row;
// scalars use the type name alone.
std::string fieldType(const FieldDescriptor* field)
{
    if (field->type() == FieldDescriptor::TYPE_ENUM)
        return "enum:" + field->enum_type()->full_name();
    if (field->type() == FieldDescriptor::TYPE_MESSAGE)
        return "message:" + field->message_type()->full_name();
    return field->type_name();
}

std::string labelName(const FieldDescriptor* field)
{
    switch (field->label()) {
    case FieldDescriptor::LABEL_OPTIONAL: return "optional";
    case FieldDescriptor::LABEL_REQUIRED: return "required";
    case FieldDescriptor::LABEL_REPEATED: return "repeated";
    }
    // Reached only for a label outside the three handled cases.
    return "?";
}

// Counts gathered while walking the pool: top-level messages, nested messages and enums at any
// depth.
struct PoolCounts {
    int topLevel = 0;
    int nested = 0;
    int enums = 0;
};

// The enum row carries its index within its parent; value rows number values by declaration
// position.
void describeEnum(const EnumDescriptor* e, const std::string& parent, std::set<std::string>& rows)
{
    rows.insert("enum " + e->full_name() + " in " + parent + " #" + std::to_string(e->index()));
    for (int i = 0; i < e->value_count(); ++i)
        rows.insert("value " + e->full_name() + " #" + std::to_string(i) + " " +
                    e->value(i)->name() + " " + std::to_string(e->value(i)->number()));
}

// Walks nested messages depth first, counting each message once as top-level or nested and each
// enum it declares.
void describeMessage(const Descriptor* m, std::set<std::string>& rows, PoolCounts& counts)
{
    const std::string parent =
        m->containing_type() ? m->containing_type()->full_name() : m->file()->name();
    (m->containing_type() ? counts.nested : counts.topLevel)++;
    rows.insert("message " + m->full_name() + " in " + parent + " #" + std::to_string(m->index()));
    for (int i = 0; i < m->field_count(); ++i) {
        const FieldDescriptor* f = m->field(i);
        rows.insert("field " + m->full_name() + " #" + std::to_string(i) + " " +
                    std::to_string(f->number()) + " " + labelName(f) + " " + fieldType(f) + " " +
                    f->name());
    }
    for (int i = 0; i < m->nested_type_count(); ++i)
        describeMessage(m->nested_type(i), rows, counts);
    for (int i = 0; i < m->enum_type_count(); ++i) {
        ++counts.enums;
        describeEnum(m->enum_type(i), m->full_name(), rows);
    }
    // Anything the contract table has no row kind for must not sneak in.
    if (m->extension_count() || m->extension_range_count() || m->oneof_decl_count())
        rows.insert("unexpected construct in " + m->full_name());
}

// Builds all rows of one file; its message count is top-level plus nested, so the table's messages
// column counts nested ones too.
std::set<std::string> describeFile(const FileDescriptor* file, PoolCounts& total)
{
    std::set<std::string> rows;
    PoolCounts counts;
    for (int i = 0; i < file->message_type_count(); ++i)
        describeMessage(file->message_type(i), rows, counts);
    for (int i = 0; i < file->enum_type_count(); ++i) {
        ++counts.enums;
        describeEnum(file->enum_type(i), file->name(), rows);
    }
    // Finds the position in the dependency list of each public import so the import row can mark
    // it.
    std::set<int> publicIndex;
    for (int i = 0; i < file->public_dependency_count(); ++i)
        for (int d = 0; d < file->dependency_count(); ++d)
            if (file->dependency(d) == file->public_dependency(i))
                publicIndex.insert(d);
    std::vector<std::string> imports;
    for (int d = 0; d < file->dependency_count(); ++d)
        imports.push_back(file->dependency(d)->name() + (publicIndex.count(d) ? " public" : ""));
    rows.insert(fileRow(file->name(), file->package(), counts.topLevel + counts.nested,
                        counts.enums, imports));
    // Services, extensions, weak imports or any syntax other than proto2 each add a row the table
    // never holds, so they fail the comparison.
    if (file->service_count() || file->extension_count() || file->weak_dependency_count() ||
        file->syntax() != FileDescriptor::SYNTAX_PROTO2)
        rows.insert("unexpected construct in " + file->name());
    // Adds this file's counts to the caller's running totals.
    total.topLevel += counts.topLevel;
    total.nested += counts.nested;
    total.enums += counts.enums;
    return rows;
}

// Null when the generated pool has no file of that name.
const FileDescriptor* schemaFile(const std::string& name)
{
    return DescriptorPool::generated_pool()->FindFileByName(name);
}

TEST(SchemaContract, TableListsTheSixteenSchemaFiles)
{
    // Vector equality demands the same names in the same order.
    EXPECT_EQ(contract().files, kSchemaFiles);
}

TEST(SchemaContract, PoolAndTableHoldTheSameRowsBothWays)
{
    std::set<std::string> pool;
    PoolCounts total;
    for (const auto& name : kSchemaFiles) {
        const FileDescriptor* file = schemaFile(name);
        ASSERT_NE(file, nullptr) << name << " is not registered";
        // ASSERT above stops the test before a null file is walked.
        auto rows = describeFile(file, total);
        pool.insert(rows.begin(), rows.end());
    }
    // Checking both directions catches rows missing from either side; each difference is reported
    // separately.
    for (const auto& row : contract().rows)
        EXPECT_TRUE(pool.count(row)) << "in the table, not in the pool: " << row;
    for (const auto& row : pool)
        EXPECT_TRUE(contract().rows.count(row)) << "in the pool, not in the table: " << row;
}

TEST(SchemaContract, TotalsOfMessagesAndEnums)
{
    PoolCounts total;
    for (const auto& name : kSchemaFiles) {
        const FileDescriptor* file = schemaFile(name);
        ASSERT_NE(file, nullptr) << name;
        describeFile(file, total);
    }
    // Totals over all sixteen files; the nested count comes from messages declared inside other
    // messages.
    EXPECT_EQ(total.topLevel, 137);
    EXPECT_EQ(total.nested, 8);
    EXPECT_EQ(total.topLevel + total.nested, 145);
    EXPECT_EQ(total.enums, 16);
    EXPECT_EQ(Kiv::ComDefine::ECmdType_descriptor()->value_count(), 124);
}

// Checks each message's prototype matches its descriptor and recurses into nested types; a failed
// ASSERT returns from this call only.
void expectRegistered(const Descriptor* m)
{
    const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(m);
    ASSERT_NE(prototype, nullptr) << m->full_name();
    EXPECT_EQ(prototype->GetDescriptor(), m);
    EXPECT_EQ(prototype->GetTypeName(), m->full_name());
    for (int i = 0; i < m->nested_type_count(); ++i)
        expectRegistered(m->nested_type(i));
}

TEST(SchemaContract, EveryMessageHasItsGeneratedClassRegistered)
{
    for (const auto& name : kSchemaFiles) {
        SCOPED_TRACE(name);
        const FileDescriptor* file = schemaFile(name);
        ASSERT_NE(file, nullptr);
        for (int i = 0; i < file->message_type_count(); ++i)
            expectRegistered(file->message_type(i));
    }
}

// Sizes of the serialized file descriptors of seven files.
TEST(SchemaContract, SerializedFileDescriptorSizes)
{
    const struct {
        const char* file;
        size_t size;
    } sizes[] = {
        {"Kiv.SystemProtect.proto", 2476}, {"Kiv.VulnerScan.proto", 174},
        {"Kiv.Measure.proto", 1309},       {"Kiv.NetControl.proto", 642},
        {"Kiv.DevControl.proto", 301},     {"Kiv.AccessControl.proto", 1278},
        {"Kiv.Reinforce.proto", 1223},
    };
    for (const auto& expected : sizes) {
        SCOPED_TRACE(expected.file);
        const FileDescriptor* file = schemaFile(expected.file);
        ASSERT_NE(file, nullptr);
        google::protobuf::FileDescriptorProto proto;
        // CopyTo writes the whole file descriptor, so any change to names, numbers, options or
        // layout changes the serialized size.
        file->CopyTo(&proto);
        EXPECT_EQ(proto.SerializeAsString().size(), expected.size);
    }
}

// The numbers around and between the declared ones, over the whole id range.
std::vector<int> probeNumbers(const std::vector<EnumValueRow>& values)
{
    // The extreme ints, a dense run from -0x200 to 0x12000, and each declared number with its two
    // neighbours.
    std::vector<int> numbers = {INT_MIN, INT_MIN + 1, INT_MAX - 1, INT_MAX};
    for (int n = -0x200; n <= 0x12000; ++n)
        numbers.push_back(n);
    for (const auto& v : values)
        for (int d = -1; d <= 1; ++d)
            if ((d < 0 && v.number > INT_MIN) || (d > 0 && v.number < INT_MAX) || d == 0)
                numbers.push_back(v.number + d);
    return numbers;
}

TEST(SchemaContract, EnumValidityIsExactlyTheDeclaredNumbers)
{
    const struct {
        const char* name;
        bool (*isValid)(int);
    } enums[] = {
        {"Kiv.ComDefine.EPackDataType", Kiv::ComDefine::EPackDataType_IsValid},
        {"Kiv.ComDefine.EModuleType", Kiv::ComDefine::EModuleType_IsValid},
        {"Kiv.ComDefine.EStateType", Kiv::ComDefine::EStateType_IsValid},
        {"Kiv.ComDefine.EOparateType", Kiv::ComDefine::EOparateType_IsValid},
        {"Kiv.ComDefine.ECmdType", Kiv::ComDefine::ECmdType_IsValid},
        {"Kiv.PolicyNotify.EAuditUpType", Kiv::PolicyNotify::EAuditUpType_IsValid},
        {"Kiv.SystemLog.ESystemLogClassType", Kiv::SystemLog::ESystemLogClassType_IsValid},
        {"Kiv.SystemLog.ESystemLogAnalyseType", Kiv::SystemLog::ESystemLogAnalyseType_IsValid},
        {"Kiv.SystemLog.ESystemLogLevelType", Kiv::SystemLog::ESystemLogLevelType_IsValid},
        {"Kiv.SystemLog.ESystemLogTimeType", Kiv::SystemLog::ESystemLogTimeType_IsValid},
        {"Kiv.SystemLog.ESystemLogCycleType", Kiv::SystemLog::ESystemLogCycleType_IsValid},
        {"Kiv.SystemLog.ESystemLogExportType", Kiv::SystemLog::ESystemLogExportType_IsValid},
        {"Kiv.SystemProtect.EContentType", Kiv::SystemProtect::EContentType_IsValid},
        {"Kiv.Measure.ECompleteMeasureType", Kiv::Measure::ECompleteMeasureType_IsValid},
        {"Kiv.AccessControl.EAccessMode", Kiv::AccessControl::EAccessMode_IsValid},
        {"Kiv.Reinforce.ESecSwitchType", Kiv::Reinforce::ESecSwitchType_IsValid},
    };
    // Equal counts mean every enum in the table is checked by this list, since each listed name is
    // looked up below.
    ASSERT_EQ(std::size(enums), contract().enums.size());
    for (const auto& e : enums) {
        SCOPED_TRACE(e.name);
        auto found = contract().enums.find(e.name);
        ASSERT_NE(found, contract().enums.end());
        std::map<int, std::string> declared;
        for (const auto& v : found->second)
            declared[v.number] = v.name;
        const EnumDescriptor* descriptor =
            DescriptorPool::generated_pool()->FindEnumTypeByName(e.name);
        ASSERT_NE(descriptor, nullptr);
        int mismatches = 0;
        for (int n : probeNumbers(found->second)) {
            auto name = declared.find(n);
            const auto* value = descriptor->FindValueByNumber(n);
            // A number passes when IsValid, the descriptor lookup and the table all agree on
            // whether it is declared, and on its name when it is.
            bool ok = e.isValid(n) == (name != declared.end()) &&
                      (value == nullptr) == (name == declared.end()) &&
                      (value == nullptr || value->name() == name->second);
            // All mismatches are counted but only the first ten are printed, to keep the output
            // short over the large probe range.
            if (!ok && ++mismatches <= 10)
                ADD_FAILURE() << "number " << n << ": valid=" << e.isValid(n)
                              << " name=" << (value ? value->name() : "(none)");
        }
        EXPECT_EQ(mismatches, 0);
    }
}

TEST(SchemaContract, CommandIdsThatReadersMightSmoothAway)
{
    using namespace Kiv::ComDefine;
    // Declared ids that lie away from their neighbours; the second loop checks numbers next to
    // them that are not declared.
    for (int id : {0, 1, 2, 1059, 0x11000, 0x10401, 0x10433, 0x10443, 0x10504, 0x10505})
        EXPECT_TRUE(ECmdType_IsValid(id)) << id;
    for (int id : {-1, 3, 0x10004, 0x10400, 0x10430, 0x11001, 0x12000})
        EXPECT_FALSE(ECmdType_IsValid(id)) << id;
    const EnumDescriptor* cmd = ECmdType_descriptor();
    // ECmdType must be the fifth enum declared at the top level of its file.
    EXPECT_EQ(cmd, cmd->file()->enum_type(4));
    EXPECT_EQ(cmd->FindValueByNumber(1059)->name(), "protect_ConfigKernelContent");
    EXPECT_EQ(cmd->FindValueByNumber(0x10002)->name(), "policy_notify");
    EXPECT_EQ(cmd->FindValueByNumber(0x11000)->name(), "policy_max");
    EXPECT_EQ(cmd->FindValueByNumber(0)->name(), "Base_min");
}

// Every enum field of every message reads the first declared value of its
// enum while unset, on a new message and again after Clear().
TEST(SchemaContract, UnsetEnumFieldsReadTheFirstDeclaredValue)
{
    // Guards against the loop passing because it found no enum field at all.
    int checked = 0;
    // Work stack for a depth-first walk over every message, nested ones included.
    std::vector<const Descriptor*> pending;
    for (const auto& name : kSchemaFiles) {
        const FileDescriptor* file = schemaFile(name);
        ASSERT_NE(file, nullptr);
        for (int i = 0; i < file->message_type_count(); ++i)
            pending.push_back(file->message_type(i));
    }
    while (!pending.empty()) {
        const Descriptor* m = pending.back();
        pending.pop_back();
        for (int i = 0; i < m->nested_type_count(); ++i)
            pending.push_back(m->nested_type(i));
        for (int i = 0; i < m->field_count(); ++i) {
            const FieldDescriptor* f = m->field(i);
            // Only singular enum fields are checked; repeated ones have no single unset value.
            if (f->type() != FieldDescriptor::TYPE_ENUM || f->is_repeated())
                continue;
            SCOPED_TRACE(f->full_name());
            auto msg = kivtest::newMessage(m->full_name());
            ASSERT_NE(msg, nullptr);
            const auto* reflection = msg->GetReflection();
            // value(0) is the first declared value, which unset fields are expected to read.
            const auto* first = f->enum_type()->value(0);
            const auto* last = f->enum_type()->value(f->enum_type()->value_count() - 1);
            EXPECT_FALSE(reflection->HasField(*msg, f));
            EXPECT_EQ(reflection->GetEnumValue(*msg, f), first->number());
            // Setting the last value makes HasField true even in an enum whose first and last
            // values are the same.
            reflection->SetEnumValue(msg.get(), f, last->number());
            EXPECT_TRUE(reflection->HasField(*msg, f));
            // Clear must drop the presence bit and restore the first value's reading.
            msg->Clear();
            EXPECT_FALSE(reflection->HasField(*msg, f));
            EXPECT_EQ(reflection->GetEnumValue(*msg, f), first->number());
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}

} // namespace
