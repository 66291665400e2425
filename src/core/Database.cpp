/*
 * Wraps the SQLite C interface so that every failure becomes an `Error` thrown by `fail`.
 * `Database` owns one connection handle, `Statement` owns one prepared statement on that handle,
 * and `Transaction` brackets work between BEGIN IMMEDIATE and COMMIT or ROLLBACK. A full disk is
 * reported as `ErrorCode::DiskFull` and any other failure as `ErrorCode::FileIoError`.
 */
#include "core/Database.h"

#include <sqlite3.h>

#include "core/Error.h"
#include "core/FileHelpers.h"
#include "core/Path.h"

namespace quarn::db {

namespace {

// A full disk is told as one, naming the database: the user frees space
// there, and the exit status says so.
bool sqliteDiskFull(sqlite3* db, int rc) {
    // The low byte of an extended result code is its primary code, so SQLITE_FULL is matched
    // whatever extended variant it carries.
    if ((rc & 0xff) == SQLITE_FULL) return true;
    return (rc & 0xff) == SQLITE_IOERR &&
           isOutOfSpace(std::error_code(sqlite3_system_errno(db), std::generic_category()));
}

[[noreturn]] void failSqliteFull(sqlite3* db) {
    // When the main database has no file name (null or empty), the message uses generic wording
    // instead.
    const char* file = sqlite3_db_filename(db, "main");
    fail(ErrorCode::DiskFull, "Not enough disk space to write {}",
         file && *file ? displayPath(file) : std::string("a state database"));
}

}  // namespace

// A null `db` means the handle itself could not be allocated, so no error message can be read from
// it.
void throwError(sqlite3* db, std::string_view step) {
    if (db && sqliteDiskFull(db, sqlite3_extended_errcode(db))) failSqliteFull(db);
    fail(ErrorCode::FileIoError, "SQLite {}: {}", step, db ? sqlite3_errmsg(db) : "out of memory");
}

Database::Database(const std::string& path) {
    createParentDirectories(path);  // the open below reports the real problem

    // SQLite opens its own descriptors close-on-exec.
    if (sqlite3_open_v2(path.c_str(), &handle_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle that carries the error text; a null handle
        // means allocation failed.
        std::string message = handle_ ? sqlite3_errmsg(handle_) : "out of memory";
        // Closing a null handle is a no-op, so both failure cases share this path.
        sqlite3_close_v2(handle_);
        handle_ = nullptr;
        fail(ErrorCode::FileIoError, "Cannot open {}: {}", displayPath(path), message);
    }
    sqlite3_busy_timeout(handle_, 5000);

    try {
        // Switching the journal needs a moment without other connections.
        for (int waited = 0;; waited += 10) {
            // Attempts come at waited = 0, 10, … 5000, which is 501 tries about 10 ms apart,
            // before a busy error is thrown.
            int rc = sqlite3_exec(handle_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) break;
            // Any error other than busy, including extended busy codes after masking, fails at
            // once.
            if ((rc & 0xff) != SQLITE_BUSY || waited >= 5000) throwError(handle_, "journal mode");
            sqlite3_sleep(10);
        }
        // With write-ahead logging, NORMAL skips a sync on every commit but keeps the database
        // consistent.
        exec("PRAGMA synchronous=NORMAL;");
    } catch (...) {
        // The constructor throws, so the destructor never runs and the handle must be closed here.
        sqlite3_close_v2(handle_);
        throw;
    }
}

Database::Database(const std::string& path, ReadOnly) {
    if (sqlite3_open_v2(path.c_str(), &handle_, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) !=
        SQLITE_OK) {
        std::string message = handle_ ? sqlite3_errmsg(handle_) : "out of memory";
        sqlite3_close_v2(handle_);
        handle_ = nullptr;
        fail(ErrorCode::FileIoError, "Cannot open {}: {}", displayPath(path), message);
    }
    sqlite3_busy_timeout(handle_, 5000);
}

Database::~Database() {
    sqlite3_close_v2(handle_);
}

Database::Database(Database&& other) noexcept : handle_(other.handle_) {
    other.handle_ = nullptr;
}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        // The current connection is closed before taking over the other one, so it is not leaked.
        sqlite3_close_v2(handle_);
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

void Database::exec(std::string_view sql) {
    // sqlite3_exec needs a terminated text.
    const std::string text(sql);
    char* message = nullptr;
    if (const int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &message); rc != SQLITE_OK) {
        // The message is copied before `sqlite3_free` releases it.
        std::string reason = message ? message : "";
        sqlite3_free(message);
        if (sqliteDiskFull(handle_, sqlite3_extended_errcode(handle_))) failSqliteFull(handle_);
        fail(ErrorCode::FileIoError, "SQLite: {}", reason);
    }
}

Statement::Statement(Database& database, std::string_view sql) : db_(database.handle()) {
    // Passing the length lets a view that has no terminator be prepared.
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
        // `stmt_` may be null after a failed prepare; finalizing null is harmless.
        sqlite3_finalize(stmt_);
        throwError(db_, "prepare");
    }
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

Statement& Statement::bindText(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call.
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
        SQLITE_OK)
        throwError(db_, "bind");
    return *this;
}

Statement& Statement::bindBlob(int index, std::string_view bytes) {
    if (sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK)
        throwError(db_, "bind");
    return *this;
}

Statement& Statement::bindInt64(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) throwError(db_, "bind");
    return *this;
}

bool Statement::step() {
    switch (sqlite3_step(stmt_)) {
        case SQLITE_ROW:
            return true;
        case SQLITE_DONE:
            return false;
        default:
            throwError(db_, "step");
    }
}

void Statement::reset() noexcept {
    // The result of reset only repeats the last step's error, so it is ignored; clearing the
    // bindings sets every parameter back to NULL.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

std::string Statement::columnText(int index) {
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    // A NULL column gives a null pointer and is read as an empty string.
    return text ? std::string(text) : std::string();
}

std::int64_t Statement::columnInt64(int index) {
    return sqlite3_column_int64(stmt_, index);
}

std::string Statement::columnBlob(int index) {
    // The pointer is taken before the size, the order SQLite requires; a zero-length blob also
    // yields null and reads as empty.
    auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
    int size = sqlite3_column_bytes(stmt_, index);
    return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

Transaction::Transaction(Database& database) : database_(database) {
    // IMMEDIATE takes the write lock now, waiting up to the busy timeout, rather than at the first
    // write.
    database_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    // A destructor must not throw, so the rollback result is ignored.
    if (!committed_) sqlite3_exec(database_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    database_.exec("COMMIT");
    // Set only after COMMIT succeeds: a failed commit leaves the destructor to roll back.
    committed_ = true;
}

}  // namespace quarn::db
