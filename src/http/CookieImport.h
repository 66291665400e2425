#pragma once

#include <string>
#include <vector>

// Browser cookie databases (Firefox "moz_cookies", Chromium "cookies"), read
// directly with SQLite, read-only and without locks; never written. Each call
// opens its own connection, so any thread may call.
namespace quarn::http {

// Refuses (Error CannotOpenFile, naming the path) a "load-cookies" value that
// would give no cookies: a file that cannot be read, a database that cannot
// be queried, or a file named as a database (".sqlite", ".db") that is none.
void checkCookieSource(const std::string& path);
// True when the file starts with the SQLite header "SQLite format 3\0".
bool isCookieDatabase(const std::string& path);
// "size:write-time"; changes when the file changes. Never fails.
std::string cookieFileStamp(const std::string& path);
// The rows as Netscape cookie-file lines, in query order. Throws Error
// (CannotOpenFile) when the file cannot be opened or holds neither table.
std::vector<std::string> importCookies(const std::string& path);

}  // namespace quarn::http
