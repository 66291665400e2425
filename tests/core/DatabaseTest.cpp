/*
 * Exercises the SQLite wrapper (database, statement and transaction) against a real file in a
 * temporary directory. The fixture opens the database at a nested path that does not exist yet and
 * creates table t in SetUp, so every fixture test starts with an empty table. The small helpers
 * run one statement and read its first column, or run an action and return the text of the error
 * it throws. Tests then compare that text, which starts with the failing step ("SQLite prepare:",
 * "SQLite bind:", "SQLite step:"), and check what a rolled-back or committed transaction leaves
 * behind.
 */
#include <gtest/gtest.h>

#include <optional>

#include "core/Database.h"
#include "core/Error.h"
#include "support/TempDir.h"

namespace quarn {
namespace {

using test::TempDir;
using test::writeFile;

// The text of the `Error` that `action` throws; a test fails when none does or
// its code is not 17.
template <typename Action>
std::string errorOf(Action action) {
    // Only `Error` is caught here; any other exception leaves the helper and fails the test
    // through gtest.
    try {
        action();
    } catch (const Error& e) {
        // Every failure checked in this file, whatever SQLite step it comes from, is expected to
        // carry FileIoError.
        EXPECT_EQ(e.code, ErrorCode::FileIoError) << e.what();
        return e.what();
    }
    // Reached only when the action returned normally; the empty result also makes the caller's
    // comparison fail.
    ADD_FAILURE() << "no error";
    return {};
}

std::string textOf(db::Database& database, const char* sql) {
    db::Statement statement(database, sql);
    EXPECT_TRUE(statement.step());
    return statement.columnText(0);
}

std::int64_t count(db::Database& database) {
    db::Statement statement(database, "SELECT count(*) FROM t");
    EXPECT_TRUE(statement.step());
    return statement.columnInt64(0);
}

class DatabaseTest : public ::testing::Test {
protected:
    // Members are built before SetUp runs, so the database is already open when the table is
    // created.
    void SetUp() override { database.exec("CREATE TABLE t(k TEXT PRIMARY KEY, v BLOB, n INTEGER)"); }

    TempDir dir;
    // Declared after `dir` so the temporary directory exists before the open; "a/b" does not exist
    // yet, so the open must create it.
    db::Database database{(dir / "a/b/state.db").string()};
};

TEST_F(DatabaseTest, OpensWithWalAndBusyTimeoutCreatingDirectories) {
    EXPECT_TRUE(std::filesystem::exists(dir / "a/b/state.db"));
    EXPECT_EQ(textOf(database, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(textOf(database, "PRAGMA busy_timeout"), "5000");
    EXPECT_EQ(textOf(database, "PRAGMA synchronous"), "1");  // NORMAL
}

TEST(DatabaseOpenTest, RefusesWhatIsNoDatabase) {
    TempDir dir;
    // 4096 bytes of text with no SQLite header, enough to fill a page, so SQLite rejects it as a
    // database.
    writeFile(dir / "notes.txt", std::string(4096, 'x'));
    struct Case {
        const char* name;
        std::string path;
    } cases[] = {{"directory", dir.path().string()}, {"text file", (dir / "notes.txt").string()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = errorOf([&] { db::Database database(c.path); });
        EXPECT_TRUE(message.rfind("Cannot open " + c.path + ": ", 0) == 0 ||
                    message.rfind("SQLite journal mode: ", 0) == 0)
            << message;
    }
}

TEST_F(DatabaseTest, FailuresCarryTheirStep) {
    // A temporary statement is enough, because preparing happens in the constructor and throws
    // there.
    EXPECT_EQ(errorOf([&] { db::Statement(database, "SELEC 1"); }),
              "SQLite prepare: near \"SELEC\": syntax error");
    EXPECT_EQ(errorOf([&] { database.exec("DELETE FROM missing"); }), "SQLite: no such table: missing");
    // "?1" gives the statement one parameter, so binding index 2 is out of range.
    EXPECT_EQ(errorOf([&] { db::Statement(database, "SELECT ?1").bindInt64(2, 1); }),
              "SQLite bind: column index out of range");
}

TEST_F(DatabaseTest, ConstraintFailureRollsTheTransactionBack) {
    // Committed outside any transaction, so the later duplicate 'a' conflicts with it.
    db::Statement(database, "INSERT INTO t(k) VALUES('a')").step();
    auto message = errorOf([&] {
        // When the second insert throws, the transaction is destroyed without commit; the count of
        // 1 below shows 'b' was undone as well.
        db::Transaction transaction(database);
        db::Statement(database, "INSERT INTO t(k) VALUES('b')").step();
        db::Statement(database, "INSERT INTO t(k) VALUES('a')").step();
        transaction.commit();
    });
    EXPECT_EQ(message, "SQLite step: UNIQUE constraint failed: t.k");
    EXPECT_EQ(count(database), 1);

    {
        db::Transaction transaction(database);
        db::Statement(database, "INSERT INTO t(k) VALUES('c')").step();
        transaction.commit();
    }
    // Another connection sees what was committed.
    db::Database other((dir / "a/b/state.db").string());
    EXPECT_EQ(count(other), 2);
}

TEST_F(DatabaseTest, ValuesRoundTripAndNullsAreEmpty) {
    // The length is given explicitly; built from the literal alone, the string would stop at the
    // NUL and hold one byte.
    const std::string blob("a\0b", 3);
    // Each bind returns the statement, so the binds and the step chain on one temporary.
    db::Statement(database, "INSERT INTO t(k, v, n) VALUES(?1, ?2, ?3)")
        .bindText(1, "key")
        .bindBlob(2, blob)
        .bindInt64(3, -(std::int64_t(1) << 40))
        .step();
    db::Statement(database, "INSERT INTO t(k) VALUES('null')").step();

    db::Statement row(database, "SELECT v, n, v FROM t WHERE k = ?1");
    row.bindText(1, "key");
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.columnBlob(0), blob);
    EXPECT_EQ(row.columnInt64(1), -(std::int64_t(1) << 40));
    EXPECT_EQ(row.columnText(2), "a");  // text stops at the first NUL
    // Only one row has the key "key", so a second step reports no row.
    EXPECT_FALSE(row.step());

    db::Statement nulls(database, "SELECT v, v, n FROM t WHERE k = 'null'");
    ASSERT_TRUE(nulls.step());
    // A NULL column reads as empty text, an empty blob and integer 0, rather than throwing.
    EXPECT_EQ(nulls.columnText(0), "");
    EXPECT_EQ(nulls.columnBlob(1), "");
    EXPECT_EQ(nulls.columnInt64(2), 0);
}

}  // namespace
}  // namespace quarn
