/*
 * Reads browser cookie databases with SQLite and turns their rows into Netscape cookie-file lines.
 * checkCookieSource tests a "load-cookies" path before any transfer, isCookieDatabase tells a
 * database from a text file by its header, and cookieFileStamp gives a key that changes with the
 * file. importCookies opens a read-only connection through sqliteUri, prepares the Firefox query
 * or else the Chromium one, and formats each row. Connection owns the handle and statement for one
 * call, so nothing is shared between calls.
 */
#include "http/CookieImport.h"

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>

#include "core/Error.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "core/Text.h"

namespace quarn::http {

namespace {

// Both queries return the same seven columns in the order importCookies reads them: host, path,
// secure, httponly, expiry, name, value. A Firefox expiry above the threshold is divided by 1000,
// e.g. 1700000000000 becomes 1700000000.
constexpr const char* firefoxQuery =
    "SELECT host, path, isSecure, isHttpOnly, CASE WHEN expiry > 100000000000 THEN expiry / 1000 ELSE expiry "
    "END, "
    "name, value FROM moz_cookies";
// A non-positive Chromium expiry is written as 0; any other is scaled and shifted, then floored at
// 1 so it can never come out as 0.
constexpr const char* chromiumQuery =
    "SELECT host_key, path, is_secure, is_httponly, CASE WHEN expires_utc <= 0 THEN 0 ELSE max(1, "
    "expires_utc / "
    "1000000 - 11644473600) END, name, value FROM cookies";

// A NULL column becomes "", so the emptiness check in importCookies also drops rows with a NULL
// host, name or value.
std::string column(sqlite3_stmt* statement, int index) {
    const unsigned char* text = sqlite3_column_text(statement, index);
    return text ? reinterpret_cast<const char*>(text) : "";
}

// "immutable=1": no locks and no journal, so a database the browser holds
// open is read as it stands and never changed.
std::string sqliteUri(const std::string& path) {
    std::error_code ec;
    std::string absolute = std::filesystem::absolute(path, ec).string();
    // When the absolute path cannot be made, the path as given is used.
    if (ec) absolute = path;
    std::string uri = absolute.starts_with("/") ? "file:" : "file:/";
    // '#', '?' and '%' would end the path or start an escape in a URI; encoding them keeps them in
    // the file name, e.g. "/tmp/a#b" gives "file:/tmp/a%23b?immutable=1".
    for (char c : absolute) {
        if (c == '#')
            uri += "%23";
        else if (c == '?')
            uri += "%3f";
        else if (c == '%')
            uri += "%25";
        else
            uri += c;
    }
    return uri + "?immutable=1";
}

struct Connection {
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    // Both calls accept null, so a failed open or prepare still releases whatever was made.
    ~Connection() {
        sqlite3_finalize(statement);
        sqlite3_close_v2(db);
    }
};

// Opens the database and prepares the query of the browser it comes from.
void openCookieDatabase(const std::string& path, Connection& c) {
    // Even a failed open can leave a handle in c.db; the destructor closes it.
    int rc = sqlite3_open_v2(sqliteUri(path).c_str(), &c.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK)
        fail(ErrorCode::CannotOpenFile, "Cannot open cookie database {}: {}", printable(path),
             sqlite3_errstr(rc));
    // A database without moz_cookies fails the first prepare and falls through to the Chromium
    // query; only when both fail is it refused.
    if (sqlite3_prepare_v2(c.db, firefoxQuery, -1, &c.statement, nullptr) != SQLITE_OK &&
        sqlite3_prepare_v2(c.db, chromiumQuery, -1, &c.statement, nullptr) != SQLITE_OK)
        fail(ErrorCode::CannotOpenFile, "Unsupported cookie database {}: no Firefox or Chromium cookie table",
             printable(path));
}

bool hasDatabaseName(const std::string& path) {
    const std::string name = toLower(path);
    return name.ends_with(".sqlite") || name.ends_with(".db");
}

}  // namespace

void checkCookieSource(const std::string& path) {
    if (auto reason = unreadableFileReason(path, std::numeric_limits<std::int64_t>::max()))
        fail(ErrorCode::CannotOpenFile, "Cannot read cookie file {}: {}", printable(path),
             optionFileReason("load-cookies", path, *reason));
    // A real database must also prepare one of the queries; the connection closes when `c` leaves
    // scope, and no row is read.
    if (isCookieDatabase(path)) {
        Connection c;
        openCookieDatabase(path, c);
        return;
    }
    // Taken as a text cookie file it would only give no cookies.
    if (hasDatabaseName(path))
        fail(ErrorCode::CannotOpenFile, "Cannot open cookie database {}: it is not an SQLite database",
             printable(path));
}

bool isCookieDatabase(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char header[16];
    // Unreadable files and files shorter than 16 bytes are not databases.
    if (!in.read(header, sizeof header)) return false;
    return std::string_view(header, sizeof header) == std::string_view("SQLite format 3\0", 16);
}

std::string cookieFileStamp(const std::string& path) {
    std::error_code ec;
    std::uintmax_t size = std::filesystem::file_size(path, ec);
    // Errors give fixed values (size all ones, time 0) instead of failing, so a missing file still
    // has a stable stamp.
    if (ec) size = static_cast<std::uintmax_t>(-1);
    auto written = std::filesystem::last_write_time(path, ec);
    long long ticks = ec ? 0 : static_cast<long long>(written.time_since_epoch().count());
    return std::to_string(static_cast<std::uint64_t>(size)) + ":" + std::to_string(ticks);
}

std::vector<std::string> importCookies(const std::string& path) {
    Connection c;
    openCookieDatabase(path, c);
    std::vector<std::string> lines;
    // Any result other than a row ends the loop, an error included, and the lines gathered so far
    // are returned.
    while (sqlite3_step(c.statement) == SQLITE_ROW) {
        std::string host = column(c.statement, 0);
        std::string name = column(c.statement, 5);
        std::string value = column(c.statement, 6);
        if (host.empty() || name.empty() || value.empty()) continue;
        std::string cookiePath = column(c.statement, 1);
        // Example: host ".example.com", empty path, secure 1, httponly 0, expiry 0 gives
        // ".example.com\tTRUE\t/\tTRUE\t0\tname\tvalue".
        std::string line = sqlite3_column_int64(c.statement, 3) != 0 ? "#HttpOnly_" : "";
        line += host;
        line += host.starts_with(".") ? "\tTRUE\t" : "\tFALSE\t";
        line += cookiePath.empty() ? "/" : cookiePath;
        line += sqlite3_column_int64(c.statement, 2) != 0 ? "\tTRUE\t" : "\tFALSE\t";
        line += std::to_string(sqlite3_column_int64(c.statement, 4));
        line += "\t" + name + "\t" + value;
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace quarn::http
