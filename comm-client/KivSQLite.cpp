/*
 * Wraps SQLite's C calls in types that own their handles and turn every failing result code into a
 * KivSQLiteException. KivSQLiteDB holds the connection and compiles SQL. Its execQuery gives a
 * KivSQLiteQuery that owns and finalizes its statement. prepareStatement gives a
 * KivSQLiteStatement that keeps its statement; that statement's execQuery lends it to a query,
 * which resets it when done so it can run again.
 */
#include "KivSQLite.h"

namespace {

// Only exact primary codes match. Any other value, such as an extended result code, yields
// "UNKNOWN_ERROR".
const char* codeName(int code)
{
    switch (code) {
    case SQLITE_OK: return "SQLITE_OK";
    case SQLITE_ERROR: return "SQLITE_ERROR";
    case SQLITE_INTERNAL: return "SQLITE_INTERNAL";
    case SQLITE_PERM: return "SQLITE_PERM";
    case SQLITE_ABORT: return "SQLITE_ABORT";
    case SQLITE_BUSY: return "SQLITE_BUSY";
    case SQLITE_LOCKED: return "SQLITE_LOCKED";
    case SQLITE_NOMEM: return "SQLITE_NOMEM";
    case SQLITE_READONLY: return "SQLITE_READONLY";
    case SQLITE_INTERRUPT: return "SQLITE_INTERRUPT";
    case SQLITE_IOERR: return "SQLITE_IOERR";
    case SQLITE_CORRUPT: return "SQLITE_CORRUPT";
    case SQLITE_NOTFOUND: return "SQLITE_NOTFOUND";
    case SQLITE_FULL: return "SQLITE_FULL";
    case SQLITE_CANTOPEN: return "SQLITE_CANTOPEN";
    case SQLITE_PROTOCOL: return "SQLITE_PROTOCOL";
    case SQLITE_EMPTY: return "SQLITE_EMPTY";
    case SQLITE_SCHEMA: return "SQLITE_SCHEMA";
    case SQLITE_TOOBIG: return "SQLITE_TOOBIG";
    case SQLITE_CONSTRAINT: return "SQLITE_CONSTRAINT";
    case SQLITE_MISMATCH: return "SQLITE_MISMATCH";
    case SQLITE_MISUSE: return "SQLITE_MISUSE";
    case SQLITE_NOLFS: return "SQLITE_NOLFS";
    case SQLITE_AUTH: return "SQLITE_AUTH";
    case SQLITE_FORMAT: return "SQLITE_FORMAT";
    case SQLITE_RANGE: return "SQLITE_RANGE";
    case SQLITE_ROW: return "SQLITE_ROW";
    case SQLITE_DONE: return "SQLITE_DONE";
    case KIVSQLITE_ERROR: return "KIVSQLITE_ERROR";
    default: return "UNKNOWN_ERROR";
    }
}

// Text that SQLite allocates, such as sqlite3_exec's error message, must be freed through
// sqlite3_free.
struct SQLiteFree {
    void operator()(char* text) const { sqlite3_free(text); }
};

} // namespace

KivSQLiteException::KivSQLiteException(int code, const char* text)
    : m_code(code)
{
    // For example, code SQLITE_BUSY (5) with text "database is locked" gives "SQLITE_BUSY[5]:
    // database is locked".
    m_message = codeName(code);
    m_message += '[';
    m_message += std::to_string(code);
    m_message += "]: ";
    if (text)
        m_message += text;
}

std::string quoteSQLiteIdentifier(const std::string& name)
{
    std::string quoted = "\"";
    // For example, a"b becomes "a""b".
    for (char c : name) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// ---- KivSQLiteQuery

KivSQLiteQuery::KivSQLiteQuery(sqlite3* db, sqlite3_stmt* vm, bool ownsVm)
    : m_db(db), m_vm(vm), m_ownsVm(ownsVm)
{
    // SQL that is empty or only a comment compiles to a null statement, so the query throws here
    // before any column call.
    checkVM();
    m_columnCount = sqlite3_column_count(m_vm);
    // The first step runs at once, so atEnd is correct before any nextRow. If step throws, it has
    // already released the statement, since no destructor runs for a failed constructor.
    step();
}

KivSQLiteQuery::KivSQLiteQuery(KivSQLiteQuery&& other) noexcept
    : m_db(other.m_db), m_vm(other.m_vm), m_eof(other.m_eof),
      m_columnCount(other.m_columnCount), m_ownsVm(other.m_ownsVm)
{
    // With a null statement, the moved-from query's destructor neither finalizes nor resets the
    // statement.
    other.m_vm = nullptr;
}

KivSQLiteQuery::~KivSQLiteQuery()
{
    if (!m_vm)
        return;
    if (m_ownsVm)
        sqlite3_finalize(m_vm);
    else
        sqlite3_reset(m_vm);
    m_vm = nullptr;
}

void KivSQLiteQuery::step()
{
    // SQLITE_ROW means a row is ready to read and SQLITE_DONE means there are no more. Any other
    // code ends the query with an exception.
    int rc = sqlite3_step(m_vm);
    if (rc == SQLITE_DONE) {
        m_eof = true;
        return;
    }
    if (rc == SQLITE_ROW) {
        m_eof = false;
        return;
    }
    // A borrowed statement goes back to its owner reset rather than finalized.
    rc = m_ownsVm ? sqlite3_finalize(m_vm) : sqlite3_reset(m_vm);
    m_vm = nullptr;
    throw KivSQLiteException(rc, sqlite3_errmsg(m_db));
}

void KivSQLiteQuery::checkVM() const
{
    if (!m_vm)
        throw KivSQLiteException(KIVSQLITE_ERROR, "Null Virtual Machine pointer");
}

bool KivSQLiteQuery::atEnd() const
{
    checkVM();
    return m_eof;
}

void KivSQLiteQuery::nextRow()
{
    checkVM();
    step();
}

int KivSQLiteQuery::columnCount() const
{
    checkVM();
    return m_columnCount;
}

// The search is linear and case-sensitive, and the first of two equal column names wins. A missing
// name throws rather than returning -1.
int KivSQLiteQuery::fieldIndex(const std::string& name) const
{
    checkVM();
    for (int index = 0; index < m_columnCount; ++index) {
        const char* columnName = sqlite3_column_name(m_vm, index);
        if (columnName && name == columnName)
            return index;
    }
    throw KivSQLiteException(KIVSQLITE_ERROR, "Invalid field name requested");
}

int KivSQLiteQuery::fieldDataType(int index) const
{
    checkVM();
    // Out-of-range indexes throw here instead of reaching sqlite3_column_type.
    if (index < 0 || index >= m_columnCount)
        throw KivSQLiteException(KIVSQLITE_ERROR, "Invalid field index requested");
    return sqlite3_column_type(m_vm, index);
}

int KivSQLiteQuery::intColumn(const std::string& name, int nullValue) const
{
    int index = fieldIndex(name);
    // SQLite converts other types, so a text column holding "42" reads as 42.
    if (fieldDataType(index) == SQLITE_NULL)
        return nullValue;
    return sqlite3_column_int(m_vm, index);
}

std::string KivSQLiteQuery::textColumn(int index) const
{
    if (fieldDataType(index) == SQLITE_NULL)
        return {};
    // Text first, then its length: the length is of the text form.
    const unsigned char* text = sqlite3_column_text(m_vm, index);
    int bytes = sqlite3_column_bytes(m_vm, index);
    // A null pointer despite a non-NULL type also reads as an empty text.
    if (!text)
        return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(bytes));
}

std::string KivSQLiteQuery::textColumn(const std::string& name) const
{
    return textColumn(fieldIndex(name));
}

// ---- KivSQLiteStatement

void KivSQLiteStatement::checkDB() const
{
    if (!m_db)
        throw KivSQLiteException(KIVSQLITE_ERROR, "Database not open");
}

void KivSQLiteStatement::checkVM() const
{
    if (!m_vm)
        throw KivSQLiteException(KIVSQLITE_ERROR, "Null Virtual Machine pointer");
}

void KivSQLiteStatement::bind(int param, const std::string& value)
{
    checkVM();
    // Bound with its full length, so texts holding NUL bytes stay whole.
    int rc = sqlite3_bind_text64(m_vm.get(), param, value.data(), value.size(),
                                 SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK)
        throw KivSQLiteException(rc, "Error binding string param");
}

void KivSQLiteStatement::bind(int param, std::int64_t value)
{
    checkVM();
    // The bound value stays on the statement after reset, until it is bound again.
    int rc = sqlite3_bind_int64(m_vm.get(), param, value);
    if (rc != SQLITE_OK)
        throw KivSQLiteException(rc, "Error binding int param");
}

int KivSQLiteStatement::execDML()
{
    checkDB();
    checkVM();
    int rc = sqlite3_step(m_vm.get());
    if (rc == SQLITE_DONE) {
        // This is the count of rows changed by the most recent INSERT, UPDATE or DELETE on this
        // connection.
        int changes = sqlite3_changes(m_db);
        rc = sqlite3_reset(m_vm.get());
        if (rc != SQLITE_OK)
            throw KivSQLiteException(rc, sqlite3_errmsg(m_db));
        return changes;
    }
    // Any result other than SQLITE_DONE, including a returned row, is treated as a failure after
    // the reset.
    rc = sqlite3_reset(m_vm.get());
    throw KivSQLiteException(rc, sqlite3_errmsg(m_db));
}

KivSQLiteQuery KivSQLiteStatement::execQuery()
{
    checkDB();
    checkVM();
    // Passing false leaves ownership with this statement. The query only resets the statement when
    // it is destroyed.
    return KivSQLiteQuery(m_db, m_vm.get(), false);
}

void KivSQLiteStatement::reset()
{
    // A moved-from statement has no handle, so reset does nothing.
    if (!m_vm)
        return;
    int rc = sqlite3_reset(m_vm.get());
    if (rc != SQLITE_OK)
        throw KivSQLiteException(rc, sqlite3_errmsg(m_db));
}

// ---- KivSQLiteDB

KivSQLiteDB::~KivSQLiteDB()
{
    try {
        close();
    } catch (const KivSQLiteException&) {
        // The connection is still freed, once its last statement is finalized.
    }
}

void KivSQLiteDB::openFile(const std::string& path)
{
    sqlite3* db = nullptr;
    int rc = sqlite3_open(path.c_str(), &db);
    // A failed open still hands out a handle that must be closed: keep it.
    m_db.reset(db);
    if (rc != SQLITE_OK)
        throw KivSQLiteException(rc, sqlite3_errmsg(m_db.get()));
    // The default of 60000 ms makes a locked database retry for up to a minute before SQLITE_BUSY
    // is reported.
    sqlite3_busy_timeout(m_db.get(), m_busyTimeoutMs);
}

void KivSQLiteDB::setBusyTimeoutMs(int ms)
{
    // The stored value is applied by a later openFile when no connection is open yet.
    m_busyTimeoutMs = ms;
    if (m_db)
        sqlite3_busy_timeout(m_db.get(), ms);
}

void KivSQLiteDB::close()
{
    if (!m_db)
        return;
    // sqlite3_close fails while statements are still unfinalized, and the handle then stays in
    // m_db.
    if (sqlite3_close(m_db.get()) != SQLITE_OK)
        throw KivSQLiteException(KIVSQLITE_ERROR, "Unable to close database");
    // The handle is released rather than reset, because reset would run the closer's
    // sqlite3_close_v2 on an already closed handle.
    m_db.release();
}

void KivSQLiteDB::checkDB() const
{
    if (!m_db)
        throw KivSQLiteException(KIVSQLITE_ERROR, "Database not open");
}

int KivSQLiteDB::execDML(const std::string& sql)
{
    checkDB();
    char* rawError = nullptr;
    // Every statement in the text runs, and with no callback any rows a query returns are
    // discarded.
    int rc = sqlite3_exec(m_db.get(), sql.c_str(), nullptr, nullptr, &rawError);
    std::unique_ptr<char, SQLiteFree> error(rawError);
    if (rc != SQLITE_OK)
        throw KivSQLiteException(rc, error.get());
    // This returns 1 on success, not the count of changed rows.
    return 1;
}

sqlite3_stmt* KivSQLiteDB::compile(const std::string& sql)
{
    checkDB();
    sqlite3_stmt* vm = nullptr;
    // Passing -1 reads sql up to its NUL. Only the first statement is compiled, and any text after
    // it is ignored.
    int rc = sqlite3_prepare_v2(m_db.get(), sql.c_str(), -1, &vm, nullptr);
    if (rc != SQLITE_OK)
        throw KivSQLiteException(rc, sqlite3_errmsg(m_db.get()));
    return vm;
}

KivSQLiteQuery KivSQLiteDB::execQuery(const std::string& sql)
{
    checkDB();
    return KivSQLiteQuery(m_db.get(), compile(sql), true);
}

KivSQLiteStatement KivSQLiteDB::prepareStatement(const std::string& sql)
{
    checkDB();
    // The statement takes ownership, and KivSQLiteStatementFinalizer finalizes it.
    return KivSQLiteStatement(m_db.get(), compile(sql));
}
