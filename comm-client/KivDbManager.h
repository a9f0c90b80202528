#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "IKivObject.h"
#include "Kiv.SystemLog.pb.h"
#include "KivDate.h"

class KivSQLiteDB;

// The store of the suite's log database. Table names must be known log tables
// (see KivDbManager.cpp); any other name fails without running SQL.
class IKivDbManager {
public:
    // Rows matching the filter; -1 when the table is unknown or the query fails.
    virtual int getTableCount(const std::string& table, const Kiv::SystemLog::LogFilterCon& filter,
                              int dateMode) = 0;
    // Appends a page of rows, newest first, to out; out is untouched on failure.
    virtual bool loadDbLogData(const std::string& table, const Kiv::SystemLog::LogFilterCon& filter,
                               int start, int count, Kiv::SystemLog::SystemLogContentAsr& out,
                               int dateMode) = 0;
    // Appends the non-empty originals of the n newest rows, oldest first;
    // out is untouched on failure.
    virtual bool loadDbOriLastLog(const std::string& table, int n, std::vector<std::string>& out) = 0;
    virtual ~IKivDbManager() = default;
    virtual bool resetTable(const std::string& table) = 0;
    // One transaction; false when rows is empty or anything failed (rolled back).
    virtual bool writeDbLog(const std::string& table, Kiv::SystemLog::SystemLogContentAsr rows,
                            const std::vector<std::string>& originals) = 0;
    // Replaces every row of the table in one transaction, storing empty
    // originals; a failure keeps the old rows. originals is not used.
    virtual bool resetWriteDblog(const std::string& table, Kiv::SystemLog::SystemLogContentAsr rows,
                                 const std::vector<std::string>& originals) = 0;
    virtual bool open() = 0;
    virtual void close() = 0;
};

class KivDbManager : public IKivDbManager, public IKivObject {
public:
    static constexpr const char* kLogDbPath = "/etc/kiv_dat.d/logservice.db";

    // Today's local date.
    static KivDate localToday();

    // The daemon uses the defaults; tests give another file and a fixed today.
    explicit KivDbManager(std::string path = kLogDbPath,
                          std::function<KivDate()> today = &KivDbManager::localToday);
    ~KivDbManager() override;

    int getTableCount(const std::string& table, const Kiv::SystemLog::LogFilterCon& filter,
                      int dateMode) override;
    bool loadDbLogData(const std::string& table, const Kiv::SystemLog::LogFilterCon& filter, int start,
                       int count, Kiv::SystemLog::SystemLogContentAsr& out, int dateMode) override;
    bool loadDbOriLastLog(const std::string& table, int n, std::vector<std::string>& out) override;
    bool resetTable(const std::string& table) override;
    bool writeDbLog(const std::string& table, Kiv::SystemLog::SystemLogContentAsr rows,
                    const std::vector<std::string>& originals) override;
    bool resetWriteDblog(const std::string& table, Kiv::SystemLog::SystemLogContentAsr rows,
                         const std::vector<std::string>& originals) override;
    bool open() override;
    void close() override;

    // (start, end) of the time filter, both included, compared as text with the
    // rows' Date: mode 1 "YYYY-MM-DD", mode 2 "MM-DD", any other mode empty.
    std::pair<std::string, std::string> getDateSql(const Kiv::SystemLog::ESystemLogTimeType& time,
                                                   const int& dateMode) const;

private:
    struct FilterSql;
    FilterSql filterSql(const Kiv::SystemLog::LogFilterCon& filter, int dateMode) const;
    // Inserts the rows inside the caller's transaction; a row beyond the
    // originals gets a NULL original.
    void insertRows(const std::string& table, const Kiv::SystemLog::SystemLogContentAsr& rows,
                    const std::vector<std::string>& originals);
    void deleteAllRows(const std::string& table);
    // Runs work inside one transaction; rolls back and rethrows on failure.
    void inTransaction(const std::function<void()>& work);

    const std::string m_path;
    const std::function<KivDate()> m_today;
    std::unique_ptr<KivSQLiteDB> m_sqliteDb;
};
