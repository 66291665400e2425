#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

// The one way the program opens its state databases: created on demand,
// write-ahead logging, a 5-second busy timeout, and every failure an `Error`
// with `ErrorCode::FileIoError` (`ErrorCode::DiskFull` for a full disk).
namespace quarn::db {

class Database {
public:
    explicit Database(const std::string& path);
    struct ReadOnly {};
    // A reader beside the writers of an existing database: creates nothing and
    // changes no setting, so it never waits for the write lock.
    Database(const std::string& path, ReadOnly);
    ~Database();
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    void exec(std::string_view sql);
    sqlite3* handle() const { return handle_; }

private:
    sqlite3* handle_ = nullptr;
};

// Binds by 1-based index, reads columns by 0-based index. The `Database` must
// outlive its statements.
class Statement {
public:
    Statement(Database& database, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bindText(int index, std::string_view text);
    Statement& bindBlob(int index, std::string_view bytes);
    Statement& bindInt64(int index, std::int64_t value);
    // True while rows come; false once the statement has finished.
    bool step();
    // Makes a kept statement ready to be bound and run again. A statement
    // left on a row holds its read snapshot until then.
    void reset() noexcept;

    std::string columnText(int index);
    std::int64_t columnInt64(int index);
    std::string columnBlob(int index);

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Resets a kept statement when the scope that uses it ends.
class ResetOnExit {
public:
    explicit ResetOnExit(Statement& statement) : statement_(statement) {}
    ~ResetOnExit() { statement_.reset(); }
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;

private:
    Statement& statement_;
};

// Takes the write lock at once; rolls back unless committed.
class Transaction {
public:
    explicit Transaction(Database& database);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();

private:
    Database& database_;
    bool committed_ = false;
};

[[noreturn]] void throwError(sqlite3* db, std::string_view step);

}  // namespace quarn::db
