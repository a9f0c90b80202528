/*
 * Tests KivDbManager, which reads, pages, counts and writes log rows in an SQLite file, against a
 * temporary database that a second connection (m_admin) fills directly. SetUp creates the
 * directory and the admin connection, and routes every KivAsyncLog record into m_records.
 * openStore then builds the store under test with a fixed "today", so date windows never depend on
 * the real clock. Tables and rows are usually created before openStore, and every failure is
 * checked twice: by the operation's return value, and by the one record it hands over (read and
 * cleared by onlyRecordArgs). The last test covers the factory, which hands out the one shared
 * store.
 */
#include "KivDbManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "KivAsyncLog.h"
#include "KivManagerFactory.h"
#include "KivSQLite.h"

namespace fs = std::filesystem;
using namespace std::string_literals;
using Kiv::SystemLog::ESystemLogTimeType;
using Kiv::SystemLog::LogFilterCon;
using Kiv::SystemLog::SystemLogContentAsr;

namespace {

// Sets only year, month and day; the store's date windows in these tests are computed from those
// three fields.
KivDate date(int year, int month, int day) {
    KivDate d;
    d.year = year;
    d.month = month;
    d.day = day;
    return d;
}

// The store reads two fields from the filter here: the time window and the content text matched
// against OriginalData.
LogFilterCon filterOf(const std::string& text, ESystemLogTimeType time) {
    LogFilterCon filter;
    filter.set_nlogtime(time);
    filter.set_strcontent(text);
    return filter;
}

// Builds one logcontent row per inner vector, with items in order. It serves as write input, and
// as a pre-filled output that shows whether a read appended to it or left it alone.
SystemLogContentAsr rowsOf(const std::vector<std::vector<std::string>>& rows) {
    SystemLogContentAsr record;
    for (const auto& items : rows) {
        auto* row = record.add_logcontent();
        for (const auto& item : items) row->add_stritem(item);
    }
    return record;
}

// Inverse of rowsOf, so a record can be compared with a plain nested vector.
std::vector<std::vector<std::string>> itemsOf(const SystemLogContentAsr& record) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& row : record.logcontent()) rows.emplace_back(row.stritem().begin(), row.stritem().end());
    return rows;
}

// The line of arguments of a rendered record (the line after the header).
std::string argsLine(const std::string& record) {
    // Example: "HDR\nargs\nrest" gives start 4, the next newline at 8, so length 4 and "args".
    // With no newline, npos + 1 wraps to 0 and the whole string is returned.
    const auto start = record.find('\n') + 1;
    return record.substr(start, record.find('\n', start) - start);
}

// Wall-clock nanoseconds since the epoch, on the same scale as the insertTime values the store
// writes; used to bracket them.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One raw row as the admin connection sees it. OriginalData is kept as nullopt when NULL, so a
// NULL original and an empty one compare differently.
struct StoredRow {
    std::vector<std::string> items;
    std::optional<std::string> original;
    std::int64_t insertTime;

    bool operator==(const StoredRow& other) const {
        return items == other.items && original == other.original && insertTime == other.insertTime;
    }
};

// Every expected window below is counted back from this date. Both table names belong to the
// store's known set.
const KivDate kToday = date(2026, 3, 15);
const std::string kTable = "logClass_systemInfo";
const std::string kOtherTable = "logClass_appInfo";

// Each test gets a fresh directory and database file, so no rows or tables leak between tests.
class KivDbManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, hence the mutable buffer. If it fails, the ASSERT
        // ends SetUp before any path is used.
        std::string pattern = (fs::temp_directory_path() / "kivdbmanager-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_path = (m_dir / "logservice.db").string();
        // The admin connection opens the file first, so tests can create tables and rows before
        // the store opens the same file.
        m_admin.openFile(m_path);
        // m_callback is static and captures this. TearDown must clear it, or a later record would
        // be pushed into the vector of a fixture already destroyed.
        KivAsyncLog::m_callback = [this](std::string text) { m_records.push_back(std::move(text)); };
    }

    void TearDown() override {
        KivAsyncLog::m_callback = nullptr;
        // The admin connection is closed before the directory is removed, so the file is no longer
        // held open.
        m_admin.close();
        fs::remove_all(m_dir);
    }

    // The clock lambda captures the date by value, so getDateSql sees only the argument. A second
    // call replaces, and so destroys, the earlier store. EXPECT rather than ASSERT lets the open's
    // error record still be inspected.
    KivDbManager& openStore(const KivDate& today = kToday) {
        m_store = std::make_unique<KivDbManager>(m_path, [today] { return today; });
        EXPECT_TRUE(m_store->open());
        return *m_store;
    }

    // Three item columns (Level, Date, Message), then OriginalData and insertTime.
    void createLogTable(const std::string& table) {
        // The column order matters: insertRow fills them positionally, and storedRows reads them
        // by index 0 to 4.
        m_admin.execDML("CREATE TABLE " + quoteSQLiteIdentifier(table) +
                        "(Level TEXT, Date TEXT, Message TEXT, OriginalData TEXT, insertTime INTEGER);");
    }

    void insertRow(const std::string& table, const std::optional<std::string>& day, const std::string& message,
                   const std::optional<std::string>& original, std::int64_t insertTime) {
        // Level is always 'info'. ?1 to ?4 are Date, Message, OriginalData and insertTime. A
        // parameter left unbound stays NULL, so nullopt stores NULL rather than an empty string.
        KivSQLiteStatement insert = m_admin.prepareStatement(
            "INSERT INTO " + quoteSQLiteIdentifier(table) + " VALUES('info', ?1, ?2, ?3, ?4);");
        if (day) insert.bind(1, *day);
        insert.bind(2, message);
        if (original) insert.bind(3, *original);
        insert.bind(4, insertTime);
        insert.execDML();
    }

    std::vector<StoredRow> storedRows(const std::string& table) {
        std::vector<StoredRow> rows;
        // rowid order is the order of insertion, which is not the store's newest-first page order.
        KivSQLiteQuery q = m_admin.execQuery("SELECT * FROM " + quoteSQLiteIdentifier(table) + " ORDER BY rowid;");
        for (; !q.atEnd(); q.nextRow()) {
            // insertTime comes back as text and is parsed with stoll.
            StoredRow row{{q.textColumn(0), q.textColumn(1), q.textColumn(2)}, std::nullopt,
                          std::stoll(q.textColumn(4))};
            // Only OriginalData is checked for NULL, which keeps nullopt apart from "".
            if (q.fieldDataType(3) != SQLITE_NULL) row.original = q.textColumn(3);
            rows.push_back(row);
        }
        return rows;
    }

    // Exactly one record was handed over; its argument line.
    std::string onlyRecordArgs() {
        // EXPECT, not ASSERT, so a missing record gives "" and the test continues. The list is
        // cleared, so the next operation's record is checked on its own.
        EXPECT_EQ(m_records.size(), 1u);
        std::string args = m_records.empty() ? "" : argsLine(m_records.front());
        m_records.clear();
        return args;
    }

    // m_store owns the store under test. m_records collects the text of every record handed to
    // KivAsyncLog during the test.
    fs::path m_dir;
    std::string m_path;
    KivSQLiteDB m_admin;
    std::unique_ptr<KivDbManager> m_store;
    std::vector<std::string> m_records;
};

// Days counted back: all 0, today 0, threeDay 3, oneWeak 14, oneMonth 30, threeMonth 90, and an
// unknown filter 0. Example: 2026-03-15 minus 30 days is 2026-02-28 after 15 days, then
// 2026-02-13. Mode 2 gives "MM-DD" and stops at 01-01 instead of crossing the year. Modes other
// than 1 and 2 give an empty pair.
TEST(KivDbManagerDates, WindowOfEveryTimeFilterAndMode) {
    // A value the cases treat as no named filter; the store must fall back to 0 days.
    const auto other = static_cast<ESystemLogTimeType>(7);
    struct Case {
        const char* name;
        KivDate today;
        ESystemLogTimeType time;
        int mode;
        const char* start;
        const char* end;
    } cases[] = {
        {"all goes back 0 days", kToday, Kiv::SystemLog::LogTime_all, 1, "2026-03-15", "2026-03-15"},
        {"today", kToday, Kiv::SystemLog::LogTime_today, 1, "2026-03-15", "2026-03-15"},
        {"three days", kToday, Kiv::SystemLog::LogTime_threeDay, 1, "2026-03-12", "2026-03-15"},
        {"a week is 14 days", kToday, Kiv::SystemLog::LogTime_oneWeak, 1, "2026-03-01", "2026-03-15"},
        {"a month is 30 days", kToday, Kiv::SystemLog::LogTime_oneMonth, 1, "2026-02-13", "2026-03-15"},
        {"three months are 90 days", kToday, Kiv::SystemLog::LogTime_threeMonth, 1, "2025-12-15", "2026-03-15"},
        {"unknown filter goes back 0 days", kToday, other, 1, "2026-03-15", "2026-03-15"},
        {"full dates cross the year", date(2026, 1, 10), Kiv::SystemLog::LogTime_oneMonth, 1, "2025-12-11",
         "2026-01-10"},
        {"month-day today", kToday, Kiv::SystemLog::LogTime_today, 2, "03-15", "03-15"},
        {"month-day week", kToday, Kiv::SystemLog::LogTime_oneWeak, 2, "03-01", "03-15"},
        {"month-day stops at January 1", date(2026, 1, 10), Kiv::SystemLog::LogTime_oneMonth, 2, "01-01", "01-10"},
        {"month-day three months over the year", kToday, Kiv::SystemLog::LogTime_threeMonth, 2, "01-01", "03-15"},
        {"month-day within January", date(2026, 1, 10), Kiv::SystemLog::LogTime_threeDay, 2, "01-07", "01-10"},
        {"mode 0 is empty", kToday, Kiv::SystemLog::LogTime_threeDay, 0, "", ""},
        {"mode 3 is empty", kToday, Kiv::SystemLog::LogTime_today, 3, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const KivDate today = c.today;
        // The store is never opened: getDateSql needs only the clock, so the path is never
        // touched.
        KivDbManager store("unused.db", [today] { return today; });
        const auto [start, end] = store.getDateSql(c.time, c.mode);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(end, c.end);
    }
}

// Each case checks the count and the page from one filter. The page is newest first by insertTime
// and taken from offset start with at most count rows.
TEST_F(KivDbManagerTest, FiltersCountAndPageNewestFirst) {
    createLogTable(kTable);
    struct Row {
        std::optional<std::string> day;
        const char* id;
        std::optional<std::string> original;
    } rows[] = {
        {"2026-03-15", "r1", "kernel: disk error"},  {"2026-03-13", "r2", "sshd: session opened"},
        {"2026-03-01", "r3", "cron: job 50% done"},  {"2026-02-28", "r4", "abc ERROR xyz"},
        {"2026-01-01", "r5", "a_c literal"},         {"2025-12-14", "r6", "x' OR 1=1 -- literal"},
        {"03-15", "r7", "month-day today"},          {"03-01", "r8", "month-day week"},
        {"02-28", "r9", "month-day before the week"}, {"", "r10", "no date"},
        {std::nullopt, "r11", std::nullopt},
    };
    // Inserted oldest first: r1 is the newest.
    std::int64_t time = 100;
    // Rows are inserted from r11 to r1, so r11 gets time 101 and r1 gets 111. Newest first then
    // means r1 first. Message holds each id.
    for (auto it = std::rbegin(rows); it != std::rend(rows); ++it) insertRow(kTable, it->day, it->id, it->original, ++time);

    // Among the cases: the week from 03-01 to 03-15 includes r3 but not r4. Mode 0 matches only
    // the empty date of r10. "%" matches every non-NULL original, which is 10 rows, since r11 has
    // a NULL original. "%' OR 1=1 --" is matched as text and finds only r6, which contains it.
    const std::vector<std::string> all{"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11"};
    struct Case {
        const char* name;
        std::string text;
        ESystemLogTimeType time;
        int mode;
        int start;
        int count;
        int total;
        std::vector<std::string> page;
    } cases[] = {
        {"no filter", "", Kiv::SystemLog::LogTime_all, 1, 0, 100, 11, all},
        {"offset and limit", "", Kiv::SystemLog::LogTime_all, 1, 2, 3, 11, {"r3", "r4", "r5"}},
        {"offset past the end", "", Kiv::SystemLog::LogTime_all, 1, 11, 5, 11, {}},
        {"negative count has no limit", "", Kiv::SystemLog::LogTime_all, 1, 9, -1, 11, {"r10", "r11"}},
        {"today", "", Kiv::SystemLog::LogTime_today, 1, 0, 100, 1, {"r1"}},
        {"three days", "", Kiv::SystemLog::LogTime_threeDay, 1, 0, 100, 2, {"r1", "r2"}},
        {"week covers 15 dates", "", Kiv::SystemLog::LogTime_oneWeak, 1, 0, 100, 3, {"r1", "r2", "r3"}},
        {"month", "", Kiv::SystemLog::LogTime_oneMonth, 1, 0, 100, 4, {"r1", "r2", "r3", "r4"}},
        {"three months", "", Kiv::SystemLog::LogTime_threeMonth, 1, 0, 100, 5, {"r1", "r2", "r3", "r4", "r5"}},
        {"month-day today", "", Kiv::SystemLog::LogTime_today, 2, 0, 100, 1, {"r7"}},
        {"month-day week", "", Kiv::SystemLog::LogTime_oneWeak, 2, 0, 100, 2, {"r7", "r8"}},
        {"month-day month", "", Kiv::SystemLog::LogTime_oneMonth, 2, 0, 100, 3, {"r7", "r8", "r9"}},
        {"other mode matches empty dates", "", Kiv::SystemLog::LogTime_threeDay, 0, 0, 100, 1, {"r10"}},
        {"other mode ignored without a time filter", "", Kiv::SystemLog::LogTime_all, 7, 0, 2, 11, {"r1", "r2"}},
        {"text ignores ASCII case", "error", Kiv::SystemLog::LogTime_all, 1, 0, 100, 2, {"r1", "r4"}},
        {"text and dates together", "error", Kiv::SystemLog::LogTime_threeDay, 1, 0, 100, 1, {"r1"}},
        {"percent keeps its wildcard meaning", "50%", Kiv::SystemLog::LogTime_all, 1, 0, 100, 1, {"r3"}},
        {"underscore keeps its wildcard meaning", "a_c", Kiv::SystemLog::LogTime_all, 1, 0, 100, 2, {"r4", "r5"}},
        {"percent alone skips NULL originals", "%", Kiv::SystemLog::LogTime_all, 1, 0, 100, 10,
         {"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10"}},
        {"quote injection counts the literal only", "%' OR 1=1 --", Kiv::SystemLog::LogTime_all, 1, 0, 100, 1, {"r6"}},
        {"string-closing injection matches nothing", "' OR '1'='1", Kiv::SystemLog::LogTime_all, 1, 0, 100, 0, {}},
        {"statement injection matches nothing", "'; DELETE FROM logClass_systemInfo; --", Kiv::SystemLog::LogTime_all,
         1, 0, 100, 0, {}},
    };

    // One store serves every case. Each case builds its own filter and a fresh output page.
    KivDbManager& store = openStore();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LogFilterCon filter = filterOf(c.text, c.time);
        EXPECT_EQ(store.getTableCount(kTable, filter, c.mode), c.total);
        SystemLogContentAsr page;
        // loadDbLogData appends to page and returns true on success. Each row carries the three
        // item columns only.
        EXPECT_TRUE(store.loadDbLogData(kTable, filter, c.start, c.count, page, c.mode));
        std::vector<std::string> ids;
        for (const auto& row : page.logcontent()) {
            EXPECT_EQ(row.stritem_size(), 3);
            // Item 2 is the Message column, which holds the row's id.
            if (row.stritem_size() == 3) ids.push_back(row.stritem(2));
        }
        EXPECT_EQ(ids, c.page);
    }
    // Reads and counts leave all 11 rows in place, and no error record was written.
    EXPECT_EQ(storedRows(kTable).size(), 11u);
    EXPECT_TRUE(m_records.empty());
}

// A NULL Date reads back as "". Rows are appended after the pre-filled "kept" row, the newer row
// (time 2) before the older one.
TEST_F(KivDbManagerTest, PageAppendsItemColumnsWithNullAsEmpty) {
    createLogTable(kTable);
    insertRow(kTable, std::nullopt, "older", "o", 1);
    insertRow(kTable, "2026-03-15", "newer", "o", 2);
    KivDbManager& store = openStore();

    SystemLogContentAsr out = rowsOf({{"kept"}});
    ASSERT_TRUE(store.loadDbLogData(kTable, filterOf("", Kiv::SystemLog::LogTime_all), 0, 10, out, 1));
    EXPECT_EQ(itemsOf(out), (std::vector<std::vector<std::string>>{
                                {"kept"}, {"info", "2026-03-15", "newer"}, {"info", "", "older"}}));
}

// The value names of these three schema enums, 21 in all, must each be a name the store accepts.
// Each table is created empty, so every count is 0 and no error is recorded.
TEST_F(KivDbManagerTest, EveryLogKindOfTheSchemaIsAKnownTable) {
    std::vector<std::string> names;
    for (const auto* kind : {Kiv::SystemLog::ESystemLogClassType_descriptor(),
                             Kiv::SystemLog::ESystemLogLevelType_descriptor(),
                             Kiv::SystemLog::ESystemLogAnalyseType_descriptor()}) {
        for (int i = 0; i < kind->value_count(); ++i) names.push_back(kind->value(i)->name());
    }
    EXPECT_EQ(names.size(), 21u);
    for (const auto& name : names) createLogTable(name);
    KivDbManager& store = openStore();
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(store.getTableCount(name, filterOf("", Kiv::SystemLog::LogTime_all), 1), 0);
    }
    EXPECT_TRUE(m_records.empty());
}

// Every operation that takes a table, with the check that it returned its failure result.
struct Operation {
    // The text each operation's error record starts with, followed by the table name, code and
    // message.
    const char* prefix;
    // Returns true only when the operation returned its failure value and left its output argument
    // unchanged.
    std::function<bool(IKivDbManager&, const std::string&)> failed;
};

// All six operations that take a table name, run against each bad store or bad name below.
const Operation kOperations[] = {
    {"getTableCount error: ",
     [](IKivDbManager& s, const std::string& t) {
         // -1 is the count's failure value.
         return s.getTableCount(t, filterOf("x", Kiv::SystemLog::LogTime_today), 1) == -1;
     }},
    {"loadDbLogData error: ",
     [](IKivDbManager& s, const std::string& t) {
         SystemLogContentAsr out = rowsOf({{"kept"}});
         // The pre-filled "kept" row must stay alone: a failed read appends nothing.
         return !s.loadDbLogData(t, filterOf("x", Kiv::SystemLog::LogTime_today), 0, 10, out, 1) &&
                itemsOf(out) == std::vector<std::vector<std::string>>{{"kept"}};
     }},
    {"KivDbManager::loadDbOriLastLog(): ",
     [](IKivDbManager& s, const std::string& t) {
         std::vector<std::string> out{"kept"};
         // As above, the output vector must keep only its pre-filled entry.
         return !s.loadDbOriLastLog(t, 3, out) && out == std::vector<std::string>{"kept"};
     }},
    {"delete table error: ", [](IKivDbManager& s, const std::string& t) { return !s.resetTable(t); }},
    {"KivDbManager::writeDbLog(): ",
     [](IKivDbManager& s, const std::string& t) { return !s.writeDbLog(t, rowsOf({{"a", "b", "c"}}), {"o"}); }},
    {"KivDbManager::resetWriteDblog(): ",
     [](IKivDbManager& s, const std::string& t) { return !s.resetWriteDblog(t, rowsOf({{"a", "b", "c"}}), {}); }},
};

// A name differing by case, by a trailing space, by added SQL or by a NUL byte is rejected with
// code 1000 "Unknown log table". No SQL runs, so the rows are unchanged and nothing is dropped or
// deleted.
TEST_F(KivDbManagerTest, TableNamesOutsideTheKnownSetRunNoSql) {
    createLogTable(kTable);
    createLogTable(kOtherTable);
    // "other" really exists in the file, so its rejection comes from the known-name check, not
    // from a missing table.
    m_admin.execDML("CREATE TABLE other(x TEXT);");
    insertRow(kTable, "2026-03-15", "a", "o", 1);
    insertRow(kOtherTable, "2026-03-15", "b", "o", 1);
    const auto tablesBefore = std::make_pair(storedRows(kTable), storedRows(kOtherTable));
    KivDbManager& store = openStore();

    const std::string names[] = {
        "other",
        "sqlite_master",
        "",
        "LOGCLASS_SYSTEMINFO",
        "logClass_systemInfo ",
        "logClass_systemInfo\"; DROP TABLE logClass_appInfo; --",
        "logClass_systemInfo; DELETE FROM logClass_appInfo",
        "logClass_systemInfo' --",
        "logClass_systemInfo\0x"s,
    };
    for (const auto& name : names) {
        for (const Operation& op : kOperations) {
            SCOPED_TRACE(name + " / " + op.prefix);
            // Every operation is tried with every name, and each attempt must hand over exactly
            // one record.
            EXPECT_TRUE(op.failed(store, name));
            // The record cuts a name at a NUL byte.
            EXPECT_EQ(onlyRecordArgs(), op.prefix + " "s + name.substr(0, name.find('\0')) + " 1000 : KIVSQLITE_ERROR[1000]: Unknown log table");
        }
    }
    // Both known tables still hold exactly their rows from before, so no injected statement ran.
    EXPECT_EQ(std::make_pair(storedRows(kTable), storedRows(kOtherTable)), tablesBefore);
    KivSQLiteQuery other = m_admin.execQuery("SELECT COUNT(*) AS n FROM other;");
    // The table "other" stays empty.
    EXPECT_EQ(other.intColumn("n", -1), 0);
}

// A store never opened, and one opened and then closed twice, both fail every operation with code
// 1000 "Database not open". The second close is tolerated.
TEST_F(KivDbManagerTest, ClosedStoreFailsEveryOperation) {
    createLogTable(kTable);
    insertRow(kTable, "2026-03-15", "a", "o", 1);
    const std::string notOpen = " 1000 : KIVSQLITE_ERROR[1000]: Database not open";

    KivDbManager neverOpened(m_path, [] { return kToday; });
    KivDbManager& reopened = openStore();
    reopened.close();
    reopened.close();
    // Both stores are driven through the IKivDbManager interface, the same way kOperations calls
    // them.
    for (IKivDbManager* store : {static_cast<IKivDbManager*>(&neverOpened), static_cast<IKivDbManager*>(&reopened)}) {
        for (const Operation& op : kOperations) {
            SCOPED_TRACE(op.prefix);
            EXPECT_TRUE(op.failed(*store, kTable));
            EXPECT_EQ(onlyRecordArgs(), op.prefix + " "s + kTable + notOpen);
        }
    }
    // The failures wrote nothing to the table.
    EXPECT_EQ(storedRows(kTable).size(), 1u);
}

// The name is known but its table is absent, so SQLite's own error, code 1 "no such table", comes
// through in the record.
TEST_F(KivDbManagerTest, MissingTableFailsEveryOperation) {
    KivDbManager& store = openStore();
    for (const Operation& op : kOperations) {
        SCOPED_TRACE(op.prefix);
        EXPECT_TRUE(op.failed(store, kTable));
        EXPECT_EQ(onlyRecordArgs(), op.prefix + " "s + kTable + " 1 : SQLITE_ERROR[1]: no such table: " + kTable);
    }
}

// The directory does not exist, so the open fails with SQLITE_CANTOPEN, code 14. The record's
// table field is empty, which leaves two spaces after the prefix.
TEST_F(KivDbManagerTest, OpenInAMissingDirectoryFails) {
    KivDbManager store((m_dir / "missing" / "logservice.db").string(), [] { return kToday; });
    EXPECT_FALSE(store.open());
    EXPECT_EQ(onlyRecordArgs(), "KivDbManager::open:  14 : SQLITE_CANTOPEN[14]: unable to open database file");

    // The handle of the failed open stays; operations fail on it.
    EXPECT_EQ(store.getTableCount(kTable, filterOf("", Kiv::SystemLog::LogTime_all), 1), -1);
    // onlyRecordArgs cleared the open's record, so this single record comes from the failed count.
    EXPECT_EQ(m_records.size(), 1u);
}

// The record carries the level tag and the source and function that raised it.
TEST_F(KivDbManagerTest, ErrorRecordNamesTheStoreAndTheFunction) {
    KivDbManager& store = openStore();
    EXPECT_EQ(store.getTableCount("nosuch", filterOf("", Kiv::SystemLog::LogTime_all), 1), -1);
    ASSERT_EQ(m_records.size(), 1u);
    EXPECT_NE(m_records[0].find("[ERROR]"), std::string::npos) << m_records[0];
    EXPECT_NE(m_records[0].find("][comm-client/KivDbManager:getTableCount:"), std::string::npos) << m_records[0];
}

// abs() of the smallest 64-bit integer overflows in SQLite, so only the row at insertTime 1 fails
// to compute. Read newest first, that row comes last.
TEST_F(KivDbManagerTest, FailedReadMidwayAppendsNothing) {
    // A known name as a view whose oldest row fails to compute: the error comes
    // on the last step, after the newer rows were read.
    m_admin.execDML(
        "CREATE TABLE base(Level TEXT, Date TEXT, Message TEXT, OriginalData TEXT, insertTime INTEGER);"
        "CREATE INDEX base_time ON base(insertTime);"
        "INSERT INTO base VALUES('info', '2026-03-15', 'a', 'o1', 1), ('info', '2026-03-15', 'b', 'o2', 2),"
        " ('info', '2026-03-15', 'c', 'o3', 3);"
        "CREATE VIEW logClass_kernelInfo AS SELECT Level, Date, Message,"
        " CASE WHEN insertTime = 1 THEN abs(-9223372036854775808) ELSE OriginalData END AS OriginalData,"
        " insertTime FROM base;");
    const std::string table = "logClass_kernelInfo";
    const std::string overflow = " 1 : SQLITE_ERROR[1]: integer overflow";
    KivDbManager& store = openStore();

    SystemLogContentAsr page = rowsOf({{"kept"}});
    // count -1 means no limit, so all three rows are read and the third fails. The page still
    // holds only "kept", so the rows read before the failure were never appended.
    EXPECT_FALSE(store.loadDbLogData(table, filterOf("", Kiv::SystemLog::LogTime_all), 0, -1, page, 1));
    EXPECT_EQ(itemsOf(page), std::vector<std::vector<std::string>>{{"kept"}});
    EXPECT_EQ(onlyRecordArgs(), "loadDbLogData error:  " + table + overflow);

    std::vector<std::string> originals{"kept"};
    // -1 reads every row, so the overflowing row is reached and nothing is appended.
    EXPECT_FALSE(store.loadDbOriLastLog(table, -1, originals));
    EXPECT_EQ(originals, std::vector<std::string>{"kept"});
    EXPECT_EQ(onlyRecordArgs(), "KivDbManager::loadDbOriLastLog():  " + table + overflow);

    // Matching the text "o" evaluates OriginalData on every row, so the count meets the overflow
    // too.
    EXPECT_EQ(store.getTableCount(table, filterOf("o", Kiv::SystemLog::LogTime_all), 1), -1);
    EXPECT_EQ(onlyRecordArgs(), "getTableCount error:  " + table + overflow);

    // The rows before the failing one read as usual.
    EXPECT_TRUE(store.loadDbOriLastLog(table, 2, originals));
    // n = 2 reads only times 3 and 2, never reaching the failing row. They are appended oldest
    // first: o2, then o3.
    EXPECT_EQ(originals, (std::vector<std::string>{"kept", "o2", "o3"}));
}

// n limits how many newest rows are read, not how many texts are kept. Example: with o1, o2, ""
// and NULL at times 1 to 4 and n = 3, the rows at times 4, 3 and 2 are read, NULL and "" are
// skipped, and only o2 is appended.
TEST_F(KivDbManagerTest, LastOriginalsComeOldestFirstWithoutEmptyTexts) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> originals;  // written at times 1, 2, ...
        int n;
        std::vector<std::string> appended;
    } cases[] = {
        {"the newest three", {"o1", "o2", "o3", "o4"}, 3, {"o2", "o3", "o4"}},
        {"negative n has no limit", {"o1", "o2", "o3", "o4"}, -1, {"o1", "o2", "o3", "o4"}},
        {"n of 0 reads nothing", {"o1", "o2"}, 0, {}},
        {"empty and NULL texts are skipped", {"o1", "o2", "", std::nullopt}, 3, {"o2"}},
        {"NUL bytes are kept", {"a\0b"s}, 1, {"a\0b"s}},
    };
    KivDbManager& store = openStore();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty table, so rows from earlier cases are never counted.
        m_admin.execDML("DROP TABLE IF EXISTS " + kTable + ";");
        createLogTable(kTable);
        std::int64_t time = 0;
        // Times 1, 2 and so on, so later originals are newer.
        for (const auto& original : c.originals) insertRow(kTable, "2026-03-15", "m", original, ++time);

        std::vector<std::string> out{"kept"};
        EXPECT_TRUE(store.loadDbOriLastLog(kTable, c.n, out));
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.appended.begin(), c.appended.end());
        EXPECT_EQ(out, expected);
    }
}

// Originals pair with rows by index. NUL bytes survive in both items and originals.
TEST_F(KivDbManagerTest, WriteStoresItemsOriginalsAndNanosecondTimes) {
    createLogTable(kTable);
    KivDbManager& store = openStore();
    const std::vector<std::vector<std::string>> items{
        {"info", "2026-03-15", "first"}, {"warn", "2026-03-15", "nul\0inside"s}, {"err", "03-15", "third"}};

    const std::int64_t before = nowNs();
    // Three rows but two originals.
    ASSERT_TRUE(store.writeDbLog(kTable, rowsOf(items), {"orig one", "orig\0two"s}));
    const std::int64_t after = nowNs();

    const std::vector<StoredRow> stored = storedRows(kTable);
    ASSERT_EQ(stored.size(), 3u);
    for (std::size_t r = 0; r < stored.size(); ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(stored[r].items, items[r]);
        // insertTime lies between the two clock readings and never decreases from row to row.
        EXPECT_GE(stored[r].insertTime, r == 0 ? before : stored[r - 1].insertTime);
        EXPECT_LE(stored[r].insertTime, after);
    }
    EXPECT_EQ(stored[0].original, "orig one");
    EXPECT_EQ(stored[1].original, "orig\0two"s);
    // Originals pair by index, so a third row with only two originals gets NULL, not "".
    EXPECT_EQ(stored[2].original, std::nullopt) << "a row beyond the originals keeps a NULL original";

    // What a page reads back writes every column again.
    SystemLogContentAsr page;
    // The page comes back newest first, so the rows written to the other table are in reverse
    // order. With an empty originals list, every OriginalData there is NULL.
    ASSERT_TRUE(store.loadDbLogData(kTable, filterOf("", Kiv::SystemLog::LogTime_all), 0, 10, page, 1));
    createLogTable(kOtherTable);
    ASSERT_TRUE(store.writeDbLog(kOtherTable, page, {}));
    std::vector<std::vector<std::string>> copied;
    for (const auto& row : storedRows(kOtherTable)) copied.push_back(row.items);
    EXPECT_EQ(copied, std::vector<std::vector<std::string>>(items.rbegin(), items.rend()));
    EXPECT_TRUE(m_records.empty());
}

// resetWriteDblog deletes the old rows, then inserts the new ones. It ignores the originals
// argument and stores "" rather than NULL.
TEST_F(KivDbManagerTest, ResetWriteReplacesEveryRowAndStoresEmptyOriginals) {
    createLogTable(kTable);
    insertRow(kTable, "2026-03-01", "old one", "o", 1);
    insertRow(kTable, "2026-03-02", "old two", "o", 2);
    KivDbManager& store = openStore();

    ASSERT_TRUE(store.resetWriteDblog(kTable, rowsOf({{"info", "2026-03-15", "new"}, {"info", "2026-03-15", "newer"}}),
                                      {"ignored", "ignored"}));
    const std::vector<StoredRow> stored = storedRows(kTable);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].items[2], "new");
    EXPECT_EQ(stored[1].items[2], "newer");
    for (const auto& row : stored) EXPECT_EQ(row.original, "");
    EXPECT_TRUE(m_records.empty());
}

TEST_F(KivDbManagerTest, ResetTableEmptiesTheTable) {
    createLogTable(kTable);
    insertRow(kTable, "2026-03-01", "a", "o", 1);
    insertRow(kTable, "2026-03-02", "b", "o", 2);
    KivDbManager& store = openStore();
    // resetTable deletes every row but keeps the table.
    EXPECT_TRUE(store.resetTable(kTable));
    EXPECT_TRUE(storedRows(kTable).empty());
    EXPECT_TRUE(m_records.empty());
}

// Every row must have as many items as the first row, or the store fails with its own code 25
// message. With 4 items, 4 plus OriginalData plus insertTime is 6 values for 5 columns, and SQLite
// rejects it. In each case the table ends as it began, even when only a later row is bad.
TEST_F(KivDbManagerTest, FailedWriteOrRewriteLeavesTheTableUnchanged) {
    createLogTable(kTable);
    insertRow(kTable, "2026-03-01", "old one", "o1", 1);
    insertRow(kTable, "2026-03-02", "old two", "o2", 2);
    const std::vector<StoredRow> before = storedRows(kTable);
    const std::string itemCount = " 25 : SQLITE_RANGE[25]: Row item count differs from the first row";
    const std::string valueCount = " 1 : SQLITE_ERROR[1]: table logClass_systemInfo has 5 columns but 6 values were supplied";
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> rows;
        std::string error;
    } cases[] = {
        {"a later row with more items", {{"a", "b", "c"}, {"a", "b", "c", "d"}}, itemCount},
        {"a later row with fewer items", {{"a", "b", "c"}, {"a", "b"}}, itemCount},
        {"the last row with fewer items", {{"a", "b", "c"}, {"a", "b", "c"}, {"a", "b"}}, itemCount},
        {"more items than the table has", {{"a", "b", "c", "d"}}, valueCount},
    };
    KivDbManager& store = openStore();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(store.writeDbLog(kTable, rowsOf(c.rows), {"x", "y", "z"}));
        // The error comes from a row after the first, yet no row was added, so the whole write is
        // undone together.
        EXPECT_EQ(onlyRecordArgs(), "KivDbManager::writeDbLog():  " + kTable + c.error);
        EXPECT_EQ(storedRows(kTable), before);

        EXPECT_FALSE(store.resetWriteDblog(kTable, rowsOf(c.rows), {}));
        EXPECT_EQ(onlyRecordArgs(), "KivDbManager::resetWriteDblog():  " + kTable + c.error);
        // The delete runs before the failing inserts, so it must be undone with them.
        EXPECT_EQ(storedRows(kTable), before) << "the delete is undone with the inserts";
    }

    // No rows: nothing is touched; only the rewrite says so.
    EXPECT_FALSE(store.writeDbLog(kTable, SystemLogContentAsr(), {"x"}));
    EXPECT_TRUE(m_records.empty());
    // resetWriteDblog refuses an empty record too, but at DEBUG level and without touching the
    // rows.
    EXPECT_FALSE(store.resetWriteDblog(kTable, SystemLogContentAsr(), {"x"}));
    ASSERT_EQ(m_records.size(), 1u);
    EXPECT_NE(m_records[0].find("[DEBUG]"), std::string::npos) << m_records[0];
    EXPECT_EQ(onlyRecordArgs(), "size is error ");
    EXPECT_EQ(storedRows(kTable), before);
}

// getDbManager returns the same shared store on every call. The factory also lists it as the
// object named "DbManager".
TEST(KivDbManagerRegistry, HandsOutOneStoreNamedDbManager) {
    KivManagerFactory* registry = KivManagerFactory::getInstance();
    const std::shared_ptr<IKivDbManager> store = registry->getDbManager();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(registry->getDbManager(), store);
    // The store must also be an IKivObject, or the factory could not return it from getObject.
    const auto object = std::dynamic_pointer_cast<IKivObject>(store);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(registry->getObject("DbManager"), object);
    EXPECT_EQ(object->getName(), "DbManager");
}

}  // namespace
