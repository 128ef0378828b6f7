/*
 * Tests the SQLite wrapper: connection settings, binding and reading values by column name,
 * transaction handling, lock waiting and identifier quoting. Each test in DbTest opens its own
 * connections to one temporary database that holds table t. count() uses a separate connection, so
 * it sees only rows that were committed. The tests show that a connection opens a transaction at
 * its first write and discards uncommitted work when it is destroyed. with_unit_of_work commits
 * when its callback returns normally and rolls back when the callback throws.
 */
#include "core/db.h"
#include "core/errors.h"
#include "core/paths.h"
#include "test_support.h"

#include <chrono>
#include <nlohmann/json.hpp>

namespace velmaro {
namespace {

class DbTest : public testing::TempBaseDir {
  protected:
    // The base class's SetUp must run first, because connect_db() opens the database inside the
    // temporary base directory that it prepares.
    void SetUp() override {
        TempBaseDir::SetUp();
        Db db = connect_db();
        db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, n INTEGER, x REAL)");
        // The commit is needed here. Without it, the Db destructor would discard the CREATE TABLE
        // when db goes out of scope.
        db.commit();
    }
    // Opens a fresh connection, so rows that another open connection has not yet committed are not
    // counted.
    std::int64_t count() {
        Db db = connect_db();
        Stmt s = db.query("SELECT COUNT(*) FROM t");
        s.step();
        return s.integer(0);
    }
};

TEST_F(DbTest, ConnectionSettings) {
    // The file already exists because SetUp connected and committed once.
    EXPECT_TRUE(std::filesystem::exists(db_path()));
    Db db = connect_db();
    auto pragma = [&](const char* sql) {
        Stmt s = db.prepare(sql);
        s.step();
        return s.text(0);
    };
    EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(pragma("PRAGMA foreign_keys"), "1");
    // SQLite's busy_timeout is measured in milliseconds, so connect_db lets a locked write wait 5
    // seconds before failing.
    EXPECT_EQ(pragma("PRAGMA busy_timeout"), "5000");
}

TEST_F(DbTest, BindsAndReadsValuesByName) {
    Db db = connect_db();
    // execute takes a variable number of parameters: a plain string, a Json number and a double
    // are all bound in order to the three placeholders.
    db.execute("INSERT INTO t (name, n, x) VALUES (?, ?, ?)", "船名 \"q\"", Json(42), 2.5);
    // A Json null binds as SQL NULL, true binds as integer 1, and an array binds as its JSON text.
    // The next row's checks confirm each of these.
    db.execute("INSERT INTO t (name, n, x) VALUES (?, ?, ?)", Json(nullptr), Json(true), Json::array({1}));
    Stmt s = db.query("SELECT id, name, n, x FROM t ORDER BY id");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.text("name"), "船名 \"q\"");
    EXPECT_EQ(s.integer("n"), 42);
    // row() builds one Json object keyed by the selected column names, with each value in its
    // stored SQL type.
    EXPECT_EQ(s.row(), (Json{{"id", 1}, {"name", "船名 \"q\""}, {"n", 42}, {"x", 2.5}}));
    ASSERT_TRUE(s.step());
    EXPECT_TRUE(s.is_null("name"));
    // opt_text maps a NULL column to std::nullopt instead of an empty string.
    EXPECT_EQ(s.opt_text("name"), std::nullopt);
    EXPECT_EQ(s.integer("n"), 1);
    EXPECT_EQ(s.text("x"), "[1]"); // arrays are stored as their JSON text
    EXPECT_FALSE(s.step());
    // An unknown column name throws std::out_of_range; it never yields a default index.
    EXPECT_THROW(s.column_index("nope"), std::out_of_range);
}

TEST_F(DbTest, UncommittedWorkIsRolledBackWhenTheConnectionCloses) {
    {
        Db db = connect_db();
        db.execute("INSERT INTO t (name) VALUES ('lost')");
        // The INSERT opened a transaction implicitly. No commit follows, so leaving the scope must
        // discard the row.
        EXPECT_TRUE(db.in_transaction());
    }
    // count() connects separately and sees zero rows, which proves the destructor rolled back
    // instead of committing.
    EXPECT_EQ(count(), 0);
}

TEST_F(DbTest, UnitOfWorkCommitsOnReturnAndRollsBackOnError) {
    with_unit_of_work([](Db& db) { db.execute("INSERT INTO t (name) VALUES ('kept')"); });
    EXPECT_EQ(count(), 1);
    // The callback throws after inserting. with_unit_of_work rolls back the insert and rethrows
    // the same exception type, so the count stays at 1.
    EXPECT_THROW(with_unit_of_work([](Db& db) {
                     db.execute("INSERT INTO t (name) VALUES ('dropped')");
                     throw ValueError("stop");
                 }),
                 ValueError);
    EXPECT_EQ(count(), 1);
    // with_unit_of_work returns whatever its callback returns; here that is an int.
    int value = with_unit_of_work([](Db& db) {
        Stmt s = db.query("SELECT n FROM t WHERE name = ?", "kept");
        s.step();
        // The 'kept' row was inserted without n, so n is NULL and is_null yields 1.
        return static_cast<int>(s.is_null(0));
    });
    EXPECT_EQ(value, 1);
}

TEST_F(DbTest, ReadsBeforeTheFirstWriteOpenNoTransaction) {
    Db db = connect_db();
    // A read alone must not open a transaction; otherwise it would keep a snapshot open until
    // commit.
    db.query("SELECT * FROM t").run();
    EXPECT_FALSE(db.in_transaction());
}

TEST_F(DbTest, LockedDatabaseWaitsForTheBusyTimeoutThenFails) {
    Db holder = connect_db();
    // begin_immediate takes the write lock at once. It is held across the whole attempt below.
    holder.begin_immediate();
    holder.execute("INSERT INTO t (name) VALUES ('holder')");

    auto started = std::chrono::steady_clock::now();
    try {
        // This insert waits for the busy timeout (5000 ms, per ConnectionSettings) and then throws
        // DbError. The FAIL inside runs only if the write unexpectedly succeeds.
        with_unit_of_work([](Db& db) {
            db.execute("INSERT INTO t (name) VALUES ('first')");
            FAIL() << "the write lock is held elsewhere";
        });
    } catch (const DbError& e) {
        // The error text must mention the lock, so callers can tell it apart from other database
        // errors.
        EXPECT_NE(std::string(e.what()).find("locked"), std::string::npos) << e.what();
    }
    // The waiting is the busy timeout at work; a generous lower bound only.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    holder.commit();
    // Only the holder's row is counted: the failed unit of work committed nothing.
    EXPECT_EQ(count(), 1);
}

// sql_ident wraps a name in double quotes and doubles any double quote inside it. For example, a"b
// becomes "a""b".
TEST(SqlIdent, QuotesAndDoublesInnerQuotes) {
    EXPECT_EQ(sql_ident("a\"b"), "\"a\"\"b\"");
    // Non-ASCII text, spaces and slashes are kept verbatim inside the quotes; only the double
    // quote is escaped.
    EXPECT_EQ(sql_ident("舱容（立方米）"), "\"舱容（立方米）\"");
    EXPECT_EQ(sql_ident("是否是NO IRAN/ISRAEL/YEMEN"), "\"是否是NO IRAN/ISRAEL/YEMEN\"");
}

} // namespace
} // namespace velmaro
