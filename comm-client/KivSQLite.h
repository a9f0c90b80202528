#pragma once

// A thin object layer over SQLite for the log store. Every failure is thrown as
// a KivSQLiteException; the layer never logs and takes no locks.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

// Code of the layer's own errors (no SQLite result code uses it).
constexpr int KIVSQLITE_ERROR = 1000;

class KivSQLiteException {
public:
    // text may be null (formatted as an empty text); it is copied, not taken over.
    KivSQLiteException(int code, const char* text);
    KivSQLiteException(const KivSQLiteException&) = default;
    KivSQLiteException& operator=(const KivSQLiteException&) = default;
    virtual ~KivSQLiteException() = default;

    int code() const { return m_code; }
    // "<code name>[<code>]: <text>"
    const char* message() const { return m_message.c_str(); }

private:
    int m_code;
    std::string m_message;
};

// Quotes a name as an SQL identifier: wrapped in double quotes, embedded double
// quotes doubled. Names cannot be bound as parameters, so this is how one goes
// into SQL text.
std::string quoteSQLiteIdentifier(const std::string& name);

// The rows of one query. Built by KivSQLiteDB::execQuery (owns its statement) or
// KivSQLiteStatement::execQuery (runs over the statement, which must outlive it).
class KivSQLiteQuery {
public:
    KivSQLiteQuery(KivSQLiteQuery&& other) noexcept;
    KivSQLiteQuery(const KivSQLiteQuery&) = delete;
    KivSQLiteQuery& operator=(const KivSQLiteQuery&) = delete;
    KivSQLiteQuery& operator=(KivSQLiteQuery&&) = delete;
    // Finalizes an owned statement; resets a borrowed one, keeping its bindings.
    virtual ~KivSQLiteQuery();

    bool atEnd() const;
    void nextRow();
    int columnCount() const;
    int fieldIndex(const std::string& name) const;
    // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL
    int fieldDataType(int index) const;
    int intColumn(const std::string& name, int nullValue) const;
    // The full text, NUL bytes included; NULL reads as an empty text.
    std::string textColumn(int index) const;
    std::string textColumn(const std::string& name) const;

private:
    friend class KivSQLiteDB;
    friend class KivSQLiteStatement;

    // Steps to the first row; a failure releases the statement and throws.
    KivSQLiteQuery(sqlite3* db, sqlite3_stmt* vm, bool ownsVm);

    void step();
    void checkVM() const;

    sqlite3* m_db;
    sqlite3_stmt* m_vm;
    bool m_eof = true;
    int m_columnCount = 0;
    bool m_ownsVm;
};

struct KivSQLiteStatementFinalizer {
    void operator()(sqlite3_stmt* vm) const { sqlite3_finalize(vm); }
};

// A prepared statement with bound parameters (numbered from 1).
class KivSQLiteStatement {
public:
    KivSQLiteStatement(KivSQLiteStatement&&) noexcept = default;
    KivSQLiteStatement& operator=(KivSQLiteStatement&&) noexcept = default;
    virtual ~KivSQLiteStatement() = default;

    void bind(int param, const std::string& value);
    void bind(int param, std::int64_t value);
    // Runs the statement to its end; returns the rows changed and leaves the
    // statement reset with its bindings kept.
    int execDML();
    // Runs the statement as a query; the statement must outlive the query.
    KivSQLiteQuery execQuery();
    void reset();

private:
    friend class KivSQLiteDB;

    KivSQLiteStatement(sqlite3* db, sqlite3_stmt* vm) : m_db(db), m_vm(vm) {}

    void checkDB() const;
    void checkVM() const;

    sqlite3* m_db;
    std::unique_ptr<sqlite3_stmt, KivSQLiteStatementFinalizer> m_vm;
};

struct KivSQLiteConnectionCloser {
    // close_v2 never fails: a connection with statements left open is freed
    // once the last of them is finalized.
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

class KivSQLiteDB {
public:
    KivSQLiteDB() = default;
    KivSQLiteDB(const KivSQLiteDB&) = delete;
    KivSQLiteDB& operator=(const KivSQLiteDB&) = delete;
    // Closes an open connection; a failure of that close is swallowed.
    virtual ~KivSQLiteDB();

    // Opens for reading and writing, creating the file when absent, and applies
    // the busy timeout. A failed open keeps SQLite's handle, which close releases.
    void openFile(const std::string& path);
    void setBusyTimeoutMs(int ms);
    // Does nothing when closed; keeps the connection when the close fails.
    void close();
    int execDML(const std::string& sql);
    // Owns its statement; at its end at once when there is no row.
    KivSQLiteQuery execQuery(const std::string& sql);
    KivSQLiteStatement prepareStatement(const std::string& sql);

private:
    void checkDB() const;
    sqlite3_stmt* compile(const std::string& sql);

    std::unique_ptr<sqlite3, KivSQLiteConnectionCloser> m_db;
    int m_busyTimeoutMs = 60000;
};
