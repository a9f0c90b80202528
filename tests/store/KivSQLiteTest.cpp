/*
 * Tests the KivSQLite wrapper end to end: exception codes and their formatted text, identifier
 * quoting, and opening and closing a database. They also cover queries, prepared statements with
 * bound parameters, and behaviour after failures. Each fixture test gets a fresh temporary
 * directory from SetUp, which TearDown deletes. That keeps database files from leaking between
 * tests. Failures are checked through thrownBy and expectThrown, which compare the numeric code
 * and the whole message string.
 */
#include "KivSQLite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs f and hands back the exception it throws (a copy, as a catch site keeps it).
KivSQLiteException thrownBy(const std::function<void()>& f)
{
    try {
        f();
    } catch (const KivSQLiteException& e) {
        return e;
    }
    // Reached only when f returns normally. ADD_FAILURE marks the test failed but lets it go on,
    // and the -12345 sentinel code then makes every later code check fail as well. Exceptions of
    // other types are not caught here and reach gtest directly.
    ADD_FAILURE() << "no KivSQLiteException thrown";
    return KivSQLiteException(-12345, "nothing thrown");
}

void expectThrown(const std::function<void()>& f, int code, const std::string& message)
{
    // The message compared here is the full formatted text, a code name, the code in brackets,
    // then the detail, so a wrong code also shows up as a wrong message.
    KivSQLiteException e = thrownBy(f);
    EXPECT_EQ(e.code(), code);
    EXPECT_STREQ(e.message(), message.c_str());
}

// Both strings carry code 1000, which the exception formats under the name KIVSQLITE_ERROR, as the
// table in TextNamesEveryCode checks.
const std::string kNotOpen = "KIVSQLITE_ERROR[1000]: Database not open";
const std::string kNullVm = "KIVSQLITE_ERROR[1000]: Null Virtual Machine pointer";

class SQLiteLayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the trailing XXXXXX in place, so it needs the writable buffer
        // pattern.data() gives. If it returns null, ASSERT_NE stops SetUp and gtest skips the test
        // body.
        std::string pattern = (fs::temp_directory_path() / "kivsqlite-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        // Only a path: no file exists until a test opens it, which
        // OpenCreatesAbsentFileAndCloseTwiceDoesNothing relies on.
        m_path = (m_dir / "logservice.db").string();
    }

    // Removes the directory together with every database file a test created in it.
    void TearDown() override { fs::remove_all(m_dir); }

    // Opens m_path with a table t(name TEXT, n INTEGER) holding the given rows.
    void openWithRows(KivSQLiteDB& db, const std::vector<std::pair<std::string, int>>& rows)
    {
        db.openFile(m_path);
        db.execDML("CREATE TABLE t(name TEXT, n INTEGER);");
        // One statement serves every row, so after each execDML it must be runnable again with the
        // new bindings.
        KivSQLiteStatement insert = db.prepareStatement("INSERT INTO t VALUES(?1, ?2);");
        for (const auto& [name, n] : rows) {
            insert.bind(1, name);
            // The braces pick the int64 overload of bind, so n is stored as an integer rather than
            // as text.
            insert.bind(2, std::int64_t{n});
            insert.execDML();
        }
    }

    int rowCount(KivSQLiteDB& db, const std::string& table)
    {
        // The table name is pasted in unquoted, so a caller with an unusual name must pass it
        // already quoted, as QuotedIdentifierNamesExactlyThatTable does. COUNT(*) is never NULL,
        // so the -1 default is not expected to come back.
        KivSQLiteQuery q = db.execQuery("SELECT COUNT(*) AS TABLECOUNT FROM " + table + ";");
        return q.intColumn("TABLECOUNT", -1);
    }

    fs::path m_dir;
    std::string m_path;
};

} // namespace

// Beyond the named codes, the last rows use values outside the table, including a negative one,
// and each must fall back to UNKNOWN_ERROR.
TEST(SQLiteExceptionTest, TextNamesEveryCode)
{
    struct Row {
        int code;
        const char* name;
    } rows[] = {
        {0, "SQLITE_OK"},          {1, "SQLITE_ERROR"},      {2, "SQLITE_INTERNAL"},
        {3, "SQLITE_PERM"},        {4, "SQLITE_ABORT"},      {5, "SQLITE_BUSY"},
        {6, "SQLITE_LOCKED"},      {7, "SQLITE_NOMEM"},      {8, "SQLITE_READONLY"},
        {9, "SQLITE_INTERRUPT"},   {10, "SQLITE_IOERR"},     {11, "SQLITE_CORRUPT"},
        {12, "SQLITE_NOTFOUND"},   {13, "SQLITE_FULL"},      {14, "SQLITE_CANTOPEN"},
        {15, "SQLITE_PROTOCOL"},   {16, "SQLITE_EMPTY"},     {17, "SQLITE_SCHEMA"},
        {18, "SQLITE_TOOBIG"},     {19, "SQLITE_CONSTRAINT"}, {20, "SQLITE_MISMATCH"},
        {21, "SQLITE_MISUSE"},     {22, "SQLITE_NOLFS"},     {23, "SQLITE_AUTH"},
        {24, "SQLITE_FORMAT"},     {25, "SQLITE_RANGE"},     {100, "SQLITE_ROW"},
        {101, "SQLITE_DONE"},      {1000, "KIVSQLITE_ERROR"}, {26, "UNKNOWN_ERROR"},
        {99, "UNKNOWN_ERROR"},     {266, "UNKNOWN_ERROR"},   {-1, "UNKNOWN_ERROR"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        KivSQLiteException e(row.code, "some text");
        EXPECT_EQ(e.code(), row.code);
        // Example: code 5 with "some text" must read "SQLITE_BUSY[5]: some text".
        EXPECT_EQ(std::string(e.message()),
                  std::string(row.name) + "[" + std::to_string(row.code) + "]: some text");
    }
    // A null text pointer yields the prefix with an empty tail instead of failing.
    EXPECT_STREQ(KivSQLiteException(5, nullptr).message(), "SQLITE_BUSY[5]: ");
}

TEST(SQLiteExceptionTest, CopiesAndAssignmentsOwnTheirText)
{
    // Every check below runs after the inner block has destroyed its source objects, so it passes
    // only if each kept copy owns its own text.
    std::vector<KivSQLiteException> kept;
    {
        KivSQLiteException original(1, "first");
        KivSQLiteException copy(original);
        KivSQLiteException assigned(2, "second");
        assigned = original;
        // Self-assignment must leave the code and text intact.
        assigned = assigned;
        kept.push_back(copy);
        kept.push_back(assigned);
        try {
            // The thrown object is copied into the exception, and the copy pushed from caught must
            // outlive that exception too.
            throw original;
        } catch (const KivSQLiteException& caught) {
            kept.push_back(caught);
        }
    }
    for (const KivSQLiteException& e : kept) {
        EXPECT_EQ(e.code(), 1);
        EXPECT_STREQ(e.message(), "SQLITE_ERROR[1]: first");
    }
}

// Quoting wraps the name in double quotes and doubles each embedded quote. For example, a"b
// becomes "a""b", so the injection row stays a single identifier.
TEST(SQLiteIdentifierTest, QuotesAndDoublesEmbeddedQuotes)
{
    struct Row {
        const char* name;
        const char* quoted;
    } rows[] = {
        {"syslog", "\"syslog\""},
        {"", "\"\""},
        {"a\"b", "\"a\"\"b\""},
        {"t\"; DROP TABLE t; --", "\"t\"\"; DROP TABLE t; --\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(quoteSQLiteIdentifier(row.name), row.quoted);
    }
}

TEST_F(SQLiteLayerTest, QuotedIdentifierNamesExactlyThatTable)
{
    KivSQLiteDB db;
    openWithRows(db, {{"kept", 1}});
    const std::string odd = quoteSQLiteIdentifier("x\"; DROP TABLE t; --");
    // The odd identifier is used as a plain table name. rowCount(db, "t") still being 1 shows its
    // DROP TABLE text never ran.
    db.execDML("CREATE TABLE " + odd + "(v TEXT);");
    db.execDML("INSERT INTO " + odd + " VALUES('a');");
    EXPECT_EQ(rowCount(db, odd), 1);
    EXPECT_EQ(rowCount(db, "t"), 1);
}

TEST_F(SQLiteLayerTest, ClosedHandleRefusesEveryOperation)
{
    KivSQLiteDB neverOpened;
    KivSQLiteDB closed;
    closed.openFile(m_path);
    closed.close();
    // A never-opened handle and an explicitly closed one must both fail with the wrapper's own
    // "Database not open" error for all three entry points.
    for (KivSQLiteDB* db : {&neverOpened, &closed}) {
        SCOPED_TRACE(db == &closed ? "closed" : "never opened");
        expectThrown([&] { db->execDML("CREATE TABLE t(v);"); }, KIVSQLITE_ERROR, kNotOpen);
        expectThrown([&] { db->execQuery("SELECT 1;"); }, KIVSQLITE_ERROR, kNotOpen);
        expectThrown([&] { db->prepareStatement("SELECT 1;"); }, KIVSQLITE_ERROR, kNotOpen);
    }
}

TEST_F(SQLiteLayerTest, OpenCreatesAbsentFileAndCloseTwiceDoesNothing)
{
    ASSERT_FALSE(fs::exists(m_path));
    KivSQLiteDB db;
    db.openFile(m_path);
    EXPECT_EQ(db.execDML("CREATE TABLE t(v TEXT);"), 1);
    db.close();
    EXPECT_TRUE(fs::exists(m_path));
    // A second close on an already closed handle is a no-op.
    EXPECT_NO_THROW(db.close());

    // Opening again on an open handle replaces the connection without leaking it.
    db.openFile((m_dir / "other.db").string());
    // The handle now points at m_path again, where table t was created earlier, so the insert and
    // count see the original file.
    db.openFile(m_path);
    db.execDML("INSERT INTO t VALUES('kept');");
    EXPECT_EQ(rowCount(db, "t"), 1);
}

// A failed open leaves a connection handle behind. SQLite rejects it with SQLITE_MISUSE until
// close releases it, and only then does the wrapper report "not open".
TEST_F(SQLiteLayerTest, OpenInMissingDirectoryFailsAndKeepsTheHandleUntilClosed)
{
    const std::string missing = (m_dir / "missing" / "logservice.db").string();
    {
        KivSQLiteDB db;
        KivSQLiteException e = thrownBy([&] { db.openFile(missing); });
        EXPECT_EQ(e.code(), SQLITE_CANTOPEN);
        EXPECT_STREQ(e.message(), "SQLITE_CANTOPEN[14]: unable to open database file");

        // The kept handle is not "not open": SQLite itself refuses it.
        EXPECT_EQ(thrownBy([&] { db.execDML("SELECT 1;"); }).code(), SQLITE_MISUSE);
        EXPECT_NO_THROW(db.close());
        expectThrown([&] { db.execDML("SELECT 1;"); }, KIVSQLITE_ERROR, kNotOpen);
    }
    {
        // Left to the destructor, the failed handle is released as well (LeakSanitizer).
        KivSQLiteDB db;
        EXPECT_EQ(thrownBy([&] { db.openFile(missing); }).code(), SQLITE_CANTOPEN);
    }
    // The failed open must not create the missing directory as a side effect.
    EXPECT_FALSE(fs::exists(m_dir / "missing"));
}

TEST_F(SQLiteLayerTest, CloseWithAStatementLeftOpenFailsAndKeepsTheConnection)
{
    // Held in a unique_ptr so the destructor can be run inside EXPECT_NO_THROW through reset.
    auto db = std::make_unique<KivSQLiteDB>();
    openWithRows(*db, {{"a", 1}});
    KivSQLiteStatement pending = db->prepareStatement("SELECT name FROM t;");
    // The unfinalized statement makes close fail. rowCount afterwards shows the connection is kept
    // and still usable.
    expectThrown([&] { db->close(); }, KIVSQLITE_ERROR,
                 "KIVSQLITE_ERROR[1000]: Unable to close database");
    EXPECT_EQ(rowCount(*db, "t"), 1);

    // The destructor swallows the same failure; the statement still finalizes later.
    EXPECT_NO_THROW(db.reset());
}

// Each failure carries SQLite's own message text, whether it comes from execDML, from execQuery,
// or from preparing the statement.
TEST_F(SQLiteLayerTest, ExecDMLFailureCarriesSQLiteText)
{
    KivSQLiteDB db;
    db.openFile(m_path);
    expectThrown([&] { db.execDML("INSERT INTO missing VALUES(1);"); }, SQLITE_ERROR,
                 "SQLITE_ERROR[1]: no such table: missing");
    expectThrown([&] { db.execQuery("SELEC 1;"); }, SQLITE_ERROR,
                 "SQLITE_ERROR[1]: near \"SELEC\": syntax error");
    expectThrown([&] { db.prepareStatement("SELECT nope FROM missing;"); }, SQLITE_ERROR,
                 "SQLITE_ERROR[1]: no such table: missing");
}

TEST_F(SQLiteLayerTest, QueryWalksRowsAndReadsColumnsByNameAndIndex)
{
    KivSQLiteDB db;
    openWithRows(db, {{"alpha", 7}});
    db.execDML("INSERT INTO t VALUES(NULL, NULL);");

    KivSQLiteQuery q = db.execQuery("SELECT name, n FROM t ORDER BY rowid;");
    ASSERT_FALSE(q.atEnd());
    EXPECT_EQ(q.columnCount(), 2);
    EXPECT_EQ(q.fieldIndex("name"), 0);
    EXPECT_EQ(q.fieldIndex("n"), 1);
    // Type checks report the stored storage class of the current row. On the second row, column 0
    // reports SQLITE_NULL.
    EXPECT_EQ(q.fieldDataType(0), SQLITE_TEXT);
    EXPECT_EQ(q.fieldDataType(1), SQLITE_INTEGER);
    EXPECT_EQ(q.textColumn(0), "alpha");
    EXPECT_EQ(q.textColumn("name"), "alpha");
    // textColumn converts the INTEGER value 7 to "7". A NULL reads as "" through textColumn and as
    // the caller's default through intColumn.
    EXPECT_EQ(q.textColumn("n"), "7");
    EXPECT_EQ(q.intColumn("n", -1), 7);

    q.nextRow();
    ASSERT_FALSE(q.atEnd());
    EXPECT_EQ(q.fieldDataType(0), SQLITE_NULL);
    EXPECT_EQ(q.textColumn("name"), "");
    EXPECT_EQ(q.intColumn("n", -42), -42);

    q.nextRow();
    // After the last row, nextRow leaves the query at its end.
    EXPECT_TRUE(q.atEnd());
}

TEST_F(SQLiteLayerTest, FieldNameAndIndexErrors)
{
    KivSQLiteDB db;
    openWithRows(db, {{"alpha", 7}});
    KivSQLiteQuery q = db.execQuery("SELECT name, n FROM t;");
    const std::string badName = "KIVSQLITE_ERROR[1000]: Invalid field name requested";
    const std::string badIndex = "KIVSQLITE_ERROR[1000]: Invalid field index requested";
    expectThrown([&] { q.fieldIndex("missing"); }, KIVSQLITE_ERROR, badName);
    // Name lookup is case-sensitive, so "NAME" is rejected even though SQL itself matches column
    // names regardless of case.
    expectThrown([&] { q.fieldIndex("NAME"); }, KIVSQLITE_ERROR, badName);
    expectThrown([&] { q.intColumn("missing", 0); }, KIVSQLITE_ERROR, badName);
    expectThrown([&] { q.textColumn("missing"); }, KIVSQLITE_ERROR, badName);
    // Valid indexes run from 0 to columnCount()-1, so here 2 and -1 are both out of range.
    expectThrown([&] { q.fieldDataType(2); }, KIVSQLITE_ERROR, badIndex);
    expectThrown([&] { q.fieldDataType(-1); }, KIVSQLITE_ERROR, badIndex);
    expectThrown([&] { q.textColumn(2); }, KIVSQLITE_ERROR, badIndex);
}

TEST_F(SQLiteLayerTest, QueryWithoutRowsOrColumnsIsAtItsEndAtOnce)
{
    KivSQLiteDB db;
    openWithRows(db, {});
    // A query is already on its first row, or at its end, when returned, so atEnd needs no prior
    // nextRow.
    KivSQLiteQuery empty = db.execQuery("SELECT name, n FROM t;");
    EXPECT_TRUE(empty.atEnd());
    EXPECT_EQ(empty.columnCount(), 2);

    // A statement without result columns runs completely. Table u exists afterwards, as the insert
    // prepared below shows.
    KivSQLiteQuery noColumns = db.execQuery("CREATE TABLE u(v);");
    EXPECT_TRUE(noColumns.atEnd());
    EXPECT_EQ(noColumns.columnCount(), 0);

    KivSQLiteStatement insert = db.prepareStatement("INSERT INTO u VALUES(?1);");
    insert.bind(1, "x");
    KivSQLiteQuery inserted = insert.execQuery();
    EXPECT_TRUE(inserted.atEnd());
    EXPECT_EQ(inserted.columnCount(), 0);
}

TEST_F(SQLiteLayerTest, FailedStepLeavesQueryWithoutStatement)
{
    KivSQLiteDB db;
    openWithRows(db, {{"a", 1}, {"b", 2}});
    // abs() of the smallest integer fails while stepping, on the second row only
    // (no ORDER BY: a sort would compute every row before the first).
    const std::string failingOnSecondRow =
        "SELECT abs(CASE WHEN n = 2 THEN -9223372036854775807 - 1 ELSE n END) AS v "
        "FROM t;";
    const std::string overflow = "SQLITE_ERROR[1]: integer overflow";

    KivSQLiteQuery q = db.execQuery(failingOnSecondRow);
    EXPECT_EQ(q.intColumn("v", 0), 1);
    // The error from the failing step is raised by nextRow itself. After that the query no longer
    // holds a statement, so every later call fails with "Null Virtual Machine pointer".
    expectThrown([&] { q.nextRow(); }, SQLITE_ERROR, overflow);
    expectThrown([&] { q.atEnd(); }, KIVSQLITE_ERROR, kNullVm);
    expectThrown([&] { q.nextRow(); }, KIVSQLITE_ERROR, kNullVm);
    expectThrown([&] { q.columnCount(); }, KIVSQLITE_ERROR, kNullVm);
    expectThrown([&] { q.textColumn(0); }, KIVSQLITE_ERROR, kNullVm);

    // When the very first row fails, execQuery throws before any query object exists.
    expectThrown([&] { db.execQuery("SELECT abs(-9223372036854775807 - 1);"); }, SQLITE_ERROR,
                 overflow);

    // A query over a statement hands it back reset: it runs again once rebound.
    KivSQLiteStatement st = db.prepareStatement(
        "SELECT abs(?1) AS v FROM t WHERE n = 1;");
    st.bind(1, std::int64_t{INT64_MIN});
    // The failed query still hands the statement back reset, so rebinding to -5 lets it run and
    // yield 5.
    expectThrown([&] { st.execQuery(); }, SQLITE_ERROR, overflow);
    st.bind(1, std::int64_t{-5});
    KivSQLiteQuery again = st.execQuery();
    EXPECT_EQ(again.intColumn("v", 0), 5);
}

TEST_F(SQLiteLayerTest, BusyDatabaseFailsAfterTheBusyTimeout)
{
    struct Row {
        const char* name;
        bool setBeforeOpen;
    } rows[] = {{"set before open, applied by openFile", true},
                {"set on the open connection", false}};
    {
        // The scope closes this connection, so only holder keeps the file open when the lock is
        // taken.
        KivSQLiteDB setup;
        openWithRows(setup, {{"a", 1}});
    }
    KivSQLiteDB holder;
    holder.openFile(m_path);
    // The exclusive transaction blocks every write from other connections until the ROLLBACK at
    // the end.
    holder.execDML("BEGIN EXCLUSIVE;");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KivSQLiteDB db;
        if (row.setBeforeOpen)
            db.setBusyTimeoutMs(200);
        db.openFile(m_path);
        if (!row.setBeforeOpen)
            db.setBusyTimeoutMs(200);

        auto start = std::chrono::steady_clock::now();
        KivSQLiteException e = thrownBy([&] { db.execDML("INSERT INTO t VALUES('b', 2);"); });
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(e.code(), SQLITE_BUSY);
        EXPECT_STREQ(e.message(), "SQLITE_BUSY[5]: database is locked");
        // A lower bound of 150 ms against the 200 ms timeout allows for timer slack. The 5 s upper
        // bound shows the wait is finite.
        EXPECT_GE(waited, std::chrono::milliseconds(150));
        EXPECT_LT(waited, std::chrono::seconds(5));
    }
    holder.execDML("ROLLBACK;");
}

TEST_F(SQLiteLayerTest, BoundParametersSelectRowsAndMatchOnlyLiterally)
{
    const std::string injection = "x' OR 1=1 --";
    KivSQLiteDB db;
    // The injection text is stored as an ordinary name in row n=4 and must only ever match itself.
    openWithRows(db, {{"alpha", 1}, {"beta", 2}, {"gamma", 3}, {injection, 4}});
    KivSQLiteStatement st =
        db.prepareStatement("SELECT name, n FROM t WHERE name LIKE ?1 AND n >= ?2 ORDER BY n;");

    struct Row {
        const char* name;
        std::string pattern;
        std::int64_t minN;
        std::vector<std::string> names;
    } rows[] = {
        {"every row", "%", 0, {"alpha", "beta", "gamma", injection}},
        {"text and number together", "%a%", 2, {"beta", "gamma"}},
        {"injection text matches itself", injection, 0, {injection}},
        {"injection pattern matches itself", "%" + injection + "%", 0, {injection}},
        {"quote breaking out matches nothing", "alpha' OR '1'='1", 0, {}},
        {"number bound as number", "%", 4, {injection}},
    };
    // One statement for all rows: each query hands it back reset, bindings kept.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        st.bind(1, row.pattern);
        st.bind(2, row.minN);
        std::vector<std::string> names;
        // The loop reads the current row before advancing and stops as soon as atEnd is true.
        for (KivSQLiteQuery q = st.execQuery(); !q.atEnd(); q.nextRow()) {
            EXPECT_EQ(q.columnCount(), 2);
            names.push_back(q.textColumn("name"));
        }
        EXPECT_EQ(names, row.names);
    }
    // None of the bound patterns altered the table, so all four rows remain.
    EXPECT_EQ(rowCount(db, "t"), 4);
}

TEST_F(SQLiteLayerTest, TextWithNulBytesRoundTripsWholly)
{
    // The explicit length keeps both NUL bytes. Constructing from the literal alone would stop at
    // the first one.
    const std::string withNul("ab\0cd\0", 6);
    KivSQLiteDB db;
    openWithRows(db, {{"ab", 1}, {withNul, 2}});

    KivSQLiteStatement st = db.prepareStatement("SELECT name, n FROM t WHERE name = ?1;");
    // A bound value cut at the first NUL would read "ab" and match the n=1 row. Getting n=2 and
    // then the end shows all six bytes were compared.
    st.bind(1, withNul);
    KivSQLiteQuery q = st.execQuery();
    ASSERT_FALSE(q.atEnd());
    EXPECT_EQ(q.intColumn("n", 0), 2);
    EXPECT_EQ(q.textColumn("name"), withNul);
    // The size of 6 shows textColumn returns the full stored length instead of stopping at a NUL.
    EXPECT_EQ(q.textColumn(0).size(), 6u);
    q.nextRow();
    EXPECT_TRUE(q.atEnd());
}

TEST_F(SQLiteLayerTest, StatementExecDMLReturnsChangesAndKeepsBindings)
{
    KivSQLiteDB db;
    openWithRows(db, {});
    KivSQLiteStatement insert = db.prepareStatement("INSERT INTO t VALUES(?1, ?2);");
    insert.bind(1, "same");
    insert.bind(2, std::int64_t{5});
    EXPECT_EQ(insert.execDML(), 1);
    // Bindings survive execDML, so the second call inserts the same row again. Later, MIN(name)
    // reads "same" and SUM(n) is 5+5=10.
    EXPECT_EQ(insert.execDML(), 1);

    KivSQLiteQuery q = db.execQuery("SELECT COUNT(*) AS c, MIN(name) AS name, SUM(n) AS s FROM t;");
    EXPECT_EQ(q.intColumn("c", 0), 2);
    EXPECT_EQ(q.textColumn("name"), "same");
    EXPECT_EQ(q.intColumn("s", 0), 10);

    KivSQLiteStatement update = db.prepareStatement("UPDATE t SET n = n + ?1;");
    update.bind(1, std::int64_t{1});
    // The value returned is the number of rows changed: one per insert here, and 2 for the update
    // touching both rows.
    EXPECT_EQ(update.execDML(), 2);
    EXPECT_NO_THROW(update.reset());
}

TEST_F(SQLiteLayerTest, StatementFailuresCarryTheirCodes)
{
    KivSQLiteDB db;
    openWithRows(db, {});
    db.execDML("CREATE TABLE u(k TEXT UNIQUE);");
    KivSQLiteStatement insert = db.prepareStatement("INSERT INTO u VALUES(?1);");
    insert.bind(1, "k");
    insert.execDML();
    // A constraint failure reports SQLite's code and text. Rebinding afterwards lets the same
    // statement insert again.
    expectThrown([&] { insert.execDML(); }, SQLITE_CONSTRAINT,
                 "SQLITE_CONSTRAINT[19]: UNIQUE constraint failed: u.k");
    insert.bind(1, "other");
    EXPECT_EQ(insert.execDML(), 1);

    // Parameters are numbered from 1, and this statement has only ?1. So both index 2 and index 0
    // fail with SQLITE_RANGE, with text naming the kind of value bound.
    expectThrown([&] { insert.bind(2, "x"); }, SQLITE_RANGE,
                 "SQLITE_RANGE[25]: Error binding string param");
    expectThrown([&] { insert.bind(0, std::int64_t{1}); }, SQLITE_RANGE,
                 "SQLITE_RANGE[25]: Error binding int param");

    KivSQLiteStatement moved = std::move(insert);
    // After the move, the source holds no statement. Every use of it throws "Null Virtual Machine
    // pointer", while reset is a no-op.
    expectThrown([&] { insert.bind(1, "x"); }, KIVSQLITE_ERROR, kNullVm);
    expectThrown([&] { insert.bind(1, std::int64_t{1}); }, KIVSQLITE_ERROR, kNullVm);
    expectThrown([&] { insert.execDML(); }, KIVSQLITE_ERROR, kNullVm);
    expectThrown([&] { insert.execQuery(); }, KIVSQLITE_ERROR, kNullVm);
    EXPECT_NO_THROW(insert.reset());
    moved.bind(1, "third");
    EXPECT_EQ(moved.execDML(), 1);
    // The three rows are "k", "other" and "third"; the rejected duplicate added none.
    EXPECT_EQ(rowCount(db, "u"), 3);
}
