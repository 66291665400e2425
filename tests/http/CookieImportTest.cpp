#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/Error.h"
#include "http/CookieImport.h"
#include "support/TempDir.h"

namespace quarn::http {
namespace {

using test::TempDir;

void makeDatabase(const std::filesystem::path& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

// The columns the two browsers' tables have (a subset of each real schema).
const std::string firefoxSchema =
    "CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, originAttributes TEXT NOT NULL DEFAULT '', name TEXT, "
    "value TEXT, host TEXT, path TEXT, expiry INTEGER, lastAccessed INTEGER, creationTime INTEGER, "
    "isSecure INTEGER, isHttpOnly INTEGER, inBrowserElement INTEGER DEFAULT 0, sameSite INTEGER DEFAULT 0);";
const std::string chromiumSchema =
    "CREATE TABLE cookies (creation_utc INTEGER NOT NULL, host_key TEXT NOT NULL, top_frame_site_key TEXT "
    "NOT "
    "NULL DEFAULT '', name TEXT NOT NULL, value TEXT NOT NULL, encrypted_value BLOB DEFAULT '', path TEXT "
    "NOT "
    "NULL, expires_utc INTEGER NOT NULL, is_secure INTEGER NOT NULL, is_httponly INTEGER NOT NULL, "
    "last_access_utc INTEGER NOT NULL DEFAULT 0);";

TEST(CookieImport, FirefoxRows) {
    TempDir dir;
    auto db = dir / "cookies.sqlite";
    makeDatabase(db,
                 firefoxSchema +
                     "INSERT INTO moz_cookies (name, value, host, path, expiry, isSecure, isHttpOnly) VALUES"
                     " ('sid', 'abc', '.example.com', '/', 1700000000000, 1, 1),"
                     " ('plain', 'v', 'host.test', '', 1700000000, 0, 0),"
                     " ('', 'skipped', 'host.test', '/', 1, 0, 0),"
                     " ('nohost', 'x', '', '/', 1, 0, 0);");
    ASSERT_TRUE(isCookieDatabase(db.string()));
    EXPECT_EQ(importCookies(db.string()),
              (std::vector<std::string>{"#HttpOnly_.example.com\tTRUE\t/\tTRUE\t1700000000\tsid\tabc",
                                        "host.test\tFALSE\t/\tFALSE\t1700000000\tplain\tv"}));
}

TEST(CookieImport, ChromiumRows) {
    TempDir dir;
    auto db = dir / "Cookies";
    // 13300000000000000 microseconds since 1601 is 1655526400 in Unix seconds.
    makeDatabase(db,
                 chromiumSchema +
                     "INSERT INTO cookies (creation_utc, host_key, name, value, path, expires_utc, is_secure,"
                     " is_httponly) VALUES"
                     " (1, '.site.test', 'session', 's', '/a', 0, 0, 0),"
                     " (1, 'site.test', 'kept', 'k', '/', 13300000000000000, 1, 0),"
                     " (1, 'site.test', 'early', 'e', '/', 5, 0, 1),"
                     " (1, 'site.test', 'encrypted', '', '/', 0, 0, 0);");
    EXPECT_EQ(importCookies(db.string()),
              (std::vector<std::string>{".site.test\tTRUE\t/a\tFALSE\t0\tsession\ts",
                                        "site.test\tFALSE\t/\tTRUE\t1655526400\tkept\tk",
                                        "#HttpOnly_site.test\tFALSE\t/\tFALSE\t1\tearly\te"}));
}

TEST(CookieImport, BothTablesReadsFirefoxAndOddPathsOpen) {
    TempDir dir;
    auto db = dir / "we#ird%20?.db";
    makeDatabase(db,
                 firefoxSchema + chromiumSchema +
                     "INSERT INTO moz_cookies (name, value, host, path, expiry, isSecure, isHttpOnly)"
                     " VALUES ('fx', '1', 'a.test', '/', 0, 0, 0);"
                     "INSERT INTO cookies (creation_utc, host_key, name, value, path, expires_utc, is_secure,"
                     " is_httponly) VALUES (1, 'a.test', 'chrome', '1', '/', 0, 0, 0);");
    auto lines = importCookies(db.string());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\tfx\t"), std::string::npos);
}

TEST(CookieImport, Failures) {
    TempDir dir;
    auto text = dir / "cookies.txt";
    test::writeFile(text, "# Netscape HTTP Cookie File\n");
    EXPECT_FALSE(isCookieDatabase(text.string()));
    EXPECT_FALSE(isCookieDatabase((dir / "missing").string()));

    auto other = dir / "other.db";
    makeDatabase(other, "CREATE TABLE t (x);");
    try {
        importCookies(other.string());
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.code, ErrorCode::CannotOpenFile);
        EXPECT_EQ(std::string(e.what()),
                  "Unsupported cookie database " + other.string() + ": no Firefox or Chromium cookie table");
    }
    try {
        importCookies((dir / "missing.db").string());
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.code, ErrorCode::CannotOpenFile);
        EXPECT_TRUE(std::string(e.what()).starts_with("Cannot open cookie database "));
    }
}

TEST(CookieImport, StampChangesWithTheFile) {
    TempDir dir;
    auto file = dir / "c.db";
    test::writeFile(file, "one");
    auto first = cookieFileStamp(file.string());
    EXPECT_EQ(first, cookieFileStamp(file.string()));
    test::writeFile(file, "longer");
    EXPECT_NE(first, cookieFileStamp(file.string()));
    EXPECT_TRUE(cookieFileStamp((dir / "missing").string()).starts_with("18446744073709551615:"));
}

}  // namespace
}  // namespace quarn::http
