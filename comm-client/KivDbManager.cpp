/*
 * Counts, pages and rewrites rows of the suite's SQLite log tables. Each entry point holds one
 * recursive mutex for its whole run. A table name is checked against a fixed list and quoted
 * before it enters SQL text, while filter text and dates go in only as bound parameters. filterSql
 * turns a LogFilterCon into a WHERE clause whose parameters start at ?1, and the page query
 * numbers its LIMIT and OFFSET after them. Writes run inside inTransaction, and SQLite errors
 * become a log line plus a false or -1 result.
 */
#include "KivDbManager.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iterator>

#include "KivAsyncLog.h"
#include "KivSQLite.h"

using Kiv::SystemLog::ESystemLogTimeType;
using Kiv::SystemLog::LogFilterCon;
using Kiv::SystemLog::SystemLogContentAsr;

namespace {

// The suite's log tables: one per log class, per log level and per analysis
// kind, each named as its kind is in Kiv.SystemLog. Table names go into SQL
// text, so nothing else is ever accepted.
constexpr std::array<const char*, 21> kKnownLogTables{
    "logClass_switchInfo", "logClass_systemInfo",     "logClass_startInfo", "logClass_packetInfo",
    "logClass_kernelInfo", "logClass_softUpdateInfo", "logClass_printInfo", "logClass_recordInfo",
    "logClass_auditInfo",  "logClass_sessionInfo",    "logClass_xorgInfo",  "logClass_appInfo",
    "LogAnalyse_debug",    "LogAnalyse_info",         "LogAnalyse_notice",  "LogAnalyse_warning",
    "LogAnalyse_err",      "LogAnalyse_crit",         "LogAnalyse_alert",   "LogAnalyse_emerg",
    "LogAnalyse_count",
};

// SQLite's busy timeout: a statement blocked by another connection's lock waits up to 3 s before
// failing as busy.
constexpr int kOpenBusyTimeoutMs = 3000;

// The quoted table name, or a throw before any SQL is built.
std::string knownTable(const std::string& table) {
    // The match is exact and case-sensitive, because std::string compares its characters with the
    // C string.
    auto known = std::find_if(kKnownLogTables.begin(), kKnownLogTables.end(),
                              [&table](const char* name) { return table == name; });
    if (known == kKnownLogTables.end()) throw KivSQLiteException(KIVSQLITE_ERROR, "Unknown log table");
    return quoteSQLiteIdentifier(table);
}

// Days back from today for each window; a kind not listed gives 0, which makes a window of today
// alone.
int daysBack(ESystemLogTimeType time) {
    switch (time) {
        case Kiv::SystemLog::LogTime_threeDay: return 3;
        case Kiv::SystemLog::LogTime_oneWeak: return 14;
        case Kiv::SystemLog::LogTime_oneMonth: return 30;
        case Kiv::SystemLog::LogTime_threeMonth: return 90;
        default: return 0;
    }
}

// Zero-padded "MM-DD", the form getDateSql returns for dateMode 2.
std::string monthDay(const KivDate& date) {
    char text[24];
    std::snprintf(text, sizeof text, "%02d-%02d", date.month, date.day);
    return text;
}

// Wall-clock nanoseconds since the epoch, stored as insertTime, which the reads order by, newest
// first.
std::int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The WHERE part of the count and page queries with its texts, bound from ?1.
struct KivDbManager::FilterSql {
    std::string where;
    std::vector<std::string> params;

    // Parameter i goes to ?(i+1), matching the numbers that filterSql wrote into where.
    void bind(KivSQLiteStatement& statement) const {
        for (std::size_t i = 0; i < params.size(); ++i) statement.bind(static_cast<int>(i + 1), params[i]);
    }
};

// localtime_r fills a tm owned by the caller, so concurrent callers do not share localtime's
// static one; tm_year counts from 1900 and tm_mon from 0.
KivDate KivDbManager::localToday() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    KivDate today;
    today.year = local.tm_year + 1900;
    today.month = local.tm_mon + 1;
    today.day = local.tm_mday;
    return today;
}

// today is called on each date-filtered query to get the window's end. The database object is
// created here but only opened in open().
KivDbManager::KivDbManager(std::string path, std::function<KivDate()> today)
    : m_path(std::move(path)), m_today(std::move(today)), m_sqliteDb(std::make_unique<KivSQLiteDB>()) {}

// Takes the lock so that the database is not released while another thread's call still holds it.
KivDbManager::~KivDbManager() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_sqliteDb.reset();
}

// dateMode 1 gives full dates, mode 2 gives month and day, and any other mode gives two empty
// strings. E.g. with today 2024-01-05 and LogTime_threeDay in mode 1 the result is {"2024-01-02",
// "2024-01-05"}. With LogTime_oneWeak in mode 2, the start 2023-12-22 falls in the year before, so
// the result becomes {"01-01", "01-05"}.
std::pair<std::string, std::string> KivDbManager::getDateSql(const ESystemLogTimeType& time,
                                                             const int& dateMode) const {
    if (dateMode != 1 && dateMode != 2) return {};
    KivDate date = m_today();
    const KivDate today = date;
    date -= daysBack(time);
    if (dateMode == 1) return {date.getYearDate(), today.getYearDate()};
    // Month-and-day dates cannot cross a year: the window starts on January 1 at the earliest.
    if (date.year < today.year) {
        date.month = 1;
        date.day = 1;
    }
    return {monthDay(date), monthDay(today)};
}

// Each placeholder is numbered from the current parameter count. E.g. content "err" with a
// three-day window gives " WHERE OriginalData LIKE ?1 AND Date BETWEEN ?2 AND ?3" with params
// "%err%", start and end; without content the dates take ?1 and ?2.
KivDbManager::FilterSql KivDbManager::filterSql(const LogFilterCon& filter, int dateMode) const {
    FilterSql sql;
    std::vector<std::string> conditions;
    // The filter text keeps LIKE's wildcards: it is a pattern, not a literal.
    if (!filter.strcontent().empty()) {
        sql.params.push_back("%" + filter.strcontent() + "%");
        conditions.push_back("OriginalData LIKE ?" + std::to_string(sql.params.size()));
    }
    if (filter.nlogtime() != Kiv::SystemLog::LogTime_all) {
        auto [start, end] = getDateSql(filter.nlogtime(), dateMode);
        sql.params.push_back(std::move(start));
        sql.params.push_back(std::move(end));
        conditions.push_back("Date BETWEEN ?" + std::to_string(sql.params.size() - 1) + " AND ?" +
                             std::to_string(sql.params.size()));
    }
    // The first condition opens with WHERE and the rest join with AND; with no conditions, where
    // stays empty and the query covers the whole table.
    for (std::size_t i = 0; i < conditions.size(); ++i) sql.where += (i == 0 ? " WHERE " : " AND ") + conditions[i];
    return sql;
}

// The count of rows matching the filter, or -1 after logging an unknown table or a SQLite failure.
int KivDbManager::getTableCount(const std::string& table, const LogFilterCon& filter, int dateMode) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    try {
        const std::string name = knownTable(table);
        const FilterSql where = filterSql(filter, dateMode);
        KivSQLiteStatement statement =
            m_sqliteDb->prepareStatement("SELECT COUNT(*) AS TABLECOUNT FROM " + name + where.where + ";");
        where.bind(statement);
        KivSQLiteQuery query = statement.execQuery();
        // COUNT(*) without GROUP BY returns one row; the atEnd check falls back to 0.
        return query.atEnd() ? 0 : query.intColumn("TABLECOUNT", 0);
    } catch (const KivSQLiteException& e) {
        KIV_ERROR << "getTableCount error: " << table << e.code() << ":" << e.message();
        return -1;
    }
}

// Appends one page, newest insertTime first, to out. Rows are built in page and moved over only
// after the query has finished, so out is untouched when the query fails.
bool KivDbManager::loadDbLogData(const std::string& table, const LogFilterCon& filter, int start, int count,
                                 SystemLogContentAsr& out, int dateMode) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    try {
        const std::string name = knownTable(table);
        const FilterSql where = filterSql(filter, dateMode);
        // LIMIT and OFFSET take the two numbers after the filter's: with two filter params they
        // are ?3 and ?4.
        const int limit = static_cast<int>(where.params.size()) + 1;
        KivSQLiteStatement statement =
            m_sqliteDb->prepareStatement("SELECT * FROM " + name + where.where + " ORDER BY insertTime DESC LIMIT ?" +
                                         std::to_string(limit) + " OFFSET ?" + std::to_string(limit + 1) + ";");
        where.bind(statement);
        // count sets the LIMIT and start sets the OFFSET, so start counts the rows skipped from
        // the newest.
        statement.bind(limit, std::int64_t{count});
        statement.bind(limit + 1, std::int64_t{start});
        KivSQLiteQuery query = statement.execQuery();
        // OriginalData and insertTime, the last two columns, are not items.
        const int columns = query.columnCount();
        // A result of two columns or fewer keeps all of them as items.
        const int items = columns > 2 ? columns - 2 : columns;
        SystemLogContentAsr page;
        for (; !query.atEnd(); query.nextRow()) {
            Kiv::SystemLog::LineLogContent* row = page.add_logcontent();
            for (int i = 0; i < items; ++i) row->add_stritem(query.textColumn(i));
        }
        for (auto& row : *page.mutable_logcontent()) *out.add_logcontent() = std::move(row);
        return true;
    } catch (const KivSQLiteException& e) {
        KIV_ERROR << "loadDbLogData error: " << table << e.code() << ":" << e.message();
        return false;
    }
}

// Runs work between begin and commit. On a SQLite error it rolls back, drops any error from the
// rollback itself, and rethrows the first error.
void KivDbManager::inTransaction(const std::function<void()>& work) {
    m_sqliteDb->execDML("begin transaction;");
    try {
        work();
        m_sqliteDb->execDML("commit transaction;");
    } catch (const KivSQLiteException&) {
        try {
            m_sqliteDb->execDML("rollback transaction;");
        } catch (const KivSQLiteException&) {
            // The failure that led here is the one to report.
        }
        throw;
    }
}

// No lock or transaction of its own: its callers hold m_mutex and run it inside inTransaction.
void KivDbManager::deleteAllRows(const std::string& table) {
    KivSQLiteStatement statement = m_sqliteDb->prepareStatement("DELETE FROM " + knownTable(table) + ";");
    statement.execDML();
    statement.reset();
}

bool KivDbManager::resetTable(const std::string& table) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    try {
        // The name is checked before the transaction begins, so an unknown table fails without
        // touching the database.
        knownTable(table);
        inTransaction([&] { deleteAllRows(table); });
        return true;
    } catch (const KivSQLiteException& e) {
        KIV_ERROR << "delete table error: " << table << e.code() << ":" << e.message();
        return false;
    }
}

// Appends the originals of the n newest rows, skipping empty ones, so fewer than n may be added.
// E.g. rows inserted A, B, C with n 2 add B then C.
bool KivDbManager::loadDbOriLastLog(const std::string& table, int n, std::vector<std::string>& out) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    try {
        KivSQLiteStatement statement = m_sqliteDb->prepareStatement(
            "SELECT OriginalData FROM " + knownTable(table) + " ORDER BY insertTime DESC LIMIT ?1 OFFSET 0;");
        statement.bind(1, std::int64_t{n});
        KivSQLiteQuery query = statement.execQuery();
        std::vector<std::string> newestFirst;
        for (; !query.atEnd(); query.nextRow()) {
            std::string text = query.textColumn(0);
            if (!text.empty()) newestFirst.push_back(std::move(text));
        }
        // Reversed so that out reads in insertion order; out grows only after the whole query has
        // succeeded.
        out.insert(out.end(), std::make_move_iterator(newestFirst.rbegin()),
                   std::make_move_iterator(newestFirst.rend()));
        return true;
    } catch (const KivSQLiteException& e) {
        KIV_ERROR << "KivDbManager::loadDbOriLastLog(): " << table << e.code() << ":" << e.message();
        return false;
    }
}

// The SQL has one placeholder per item, then the original, then insertTime: two items give
// VALUES(?1, ?2, ?3, ?4). logcontent(0) is read at once, so callers pass at least one row.
void KivDbManager::insertRows(const std::string& table, const SystemLogContentAsr& rows,
                              const std::vector<std::string>& originals) {
    // Every row must carry the first row's item count: a shorter row would
    // shift its original and time into item columns.
    const int items = rows.logcontent(0).stritem_size();
    // REPLACE INTO overwrites a row whose unique key clashes instead of failing.
    std::string sql = "REPLACE INTO " + knownTable(table) + " VALUES(";
    for (int param = 1; param <= items + 2; ++param) sql += (param == 1 ? "?" : ", ?") + std::to_string(param);
    sql += ");";
    for (int r = 0; r < rows.logcontent_size(); ++r) {
        const Kiv::SystemLog::LineLogContent& row = rows.logcontent(r);
        if (row.stritem_size() != items)
            throw KivSQLiteException(SQLITE_RANGE, "Row item count differs from the first row");
        // Prepared per row so that a row without an original leaves it NULL.
        KivSQLiteStatement statement = m_sqliteDb->prepareStatement(sql);
        // Each row is stamped at the moment it is written.
        const std::int64_t insertTime = nowNanoseconds();
        for (int i = 0; i < items; ++i) statement.bind(i + 1, row.stritem(i));
        if (static_cast<std::size_t>(r) < originals.size()) statement.bind(items + 1, originals[r]);
        statement.bind(items + 2, insertTime);
        statement.execDML();
        statement.reset();
    }
}

// An empty rows set returns false without logging and without opening a transaction.
bool KivDbManager::writeDbLog(const std::string& table, SystemLogContentAsr rows,
                              const std::vector<std::string>& originals) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (rows.logcontent_size() == 0) return false;
    try {
        knownTable(table);
        inTransaction([&] { insertRows(table, rows, originals); });
        return true;
    } catch (const KivSQLiteException& e) {
        KIV_ERROR << "KivDbManager::writeDbLog(): " << table << e.code() << ":" << e.message();
        return false;
    }
}

// Replaces the whole table with rows. The originals argument is ignored, and every row's original
// is bound to an empty string.
bool KivDbManager::resetWriteDblog(const std::string& table, SystemLogContentAsr rows,
                                   const std::vector<std::string>& /*originals*/) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (rows.logcontent_size() == 0) {
        KIV_DEBUG << "size is error";
        return false;
    }
    try {
        knownTable(table);
        // The delete belongs to the rewrite's transaction, so a failed rewrite keeps the old rows.
        const std::vector<std::string> emptyOriginals(static_cast<std::size_t>(rows.logcontent_size()));
        inTransaction([&] {
            deleteAllRows(table);
            insertRows(table, rows, emptyOriginals);
        });
        return true;
    } catch (const KivSQLiteException& e) {
        KIV_ERROR << "KivDbManager::resetWriteDblog(): " << table << e.code() << ":" << e.message();
        return false;
    }
}

// Opens m_path and sets the busy timeout; a failure in either step is logged and returns false.
bool KivDbManager::open() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    try {
        m_sqliteDb->openFile(m_path);
        m_sqliteDb->setBusyTimeoutMs(kOpenBusyTimeoutMs);
        return true;
    } catch (const KivSQLiteException& e) {
        KIV_ERROR << "KivDbManager::open: " << e.code() << ":" << e.message();
        return false;
    }
}

// An error from closing is logged and not passed on.
void KivDbManager::close() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    try {
        m_sqliteDb->close();
    } catch (const KivSQLiteException& e) {
        KIV_ERROR << "KivDbManager::close(): " << e.code() << ":" << e.message();
    }
}
