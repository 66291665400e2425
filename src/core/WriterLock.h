#pragma once

#include <sys/types.h>

#include <string>
#include <system_error>

#include "core/FileHelpers.h"

// One live writer per file, across processes: a download holds an advisory
// lock on every file it writes while it runs, and a file another process
// holds is taken for anything that would adopt, continue or overwrite it.
// The lock also claims the file (core/DownloadClaim.h), and a file another
// process's download claims, open or paused, is refused and reported as
// one that download writes.
// The lock is an open file description lock, so it goes with the process
// however that ends and never waits. Within this process the engine already
// keeps two downloads apart; its own reopenings of one file share one lock.
// Any thread may call these; nothing throws.
namespace quarn {

class WriterLock {
public:
    WriterLock() = default;
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
    WriterLock(WriterLock&& other) noexcept;
    WriterLock& operator=(WriterLock&& other) noexcept;
    ~WriterLock();

    // Takes the lock on the file open at `fd` (kept by this object, not by
    // `fd`); `PathRefusal::WrittenElsewhere` when another process holds it.
    // With `made`, `fd` was just created exclusively: no claim can be its.
    std::error_code acquire(int fd, bool made = false);
    void release();
    bool held() const { return held_; }
    // Another hold of the same lock, which keeps it after this one is
    // released (a file closed before it is renamed); empty when none is held.
    WriterLock share() const;

private:
    bool held_ = false;
    FileIdentity file_;
};

// True when a regular file at `path` (a link not followed) is locked by a
// download of another process, or by any other program.
bool isWrittenElsewhere(const std::string& path);
// Why the file at `path` cannot be taken for writing, as a message goes on
// after the path: "is written by another running download" for a lock of
// the kind downloads take, "is locked by another program" (with its process
// id when the lock tells it) for any other; empty when nobody holds one.
std::string writtenElsewhereReason(const std::string& path);

// Who else holds a lock on the regular file at `path` (a link not followed)
// that keeps this program from taking its own: another run of this program
// (an open file description's write lock on the whole file, as `WriterLock`
// takes), or another program: one that may write it (a database's or a
// file server's lock) or one that holds only shared locks (a player's,
// a backup's), which another reader may read beside.
enum class LockHolder { None, AnotherDownload, AnotherProgram, AnotherProgramReading };
LockHolder lockHolderOf(const std::string& path);
inline bool byAnotherProgram(LockHolder holder) {
    return holder == LockHolder::AnotherProgram || holder == LockHolder::AnotherProgramReading;
}

}  // namespace quarn
