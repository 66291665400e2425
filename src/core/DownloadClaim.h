#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <system_error>

#include "core/FileHelpers.h"

// The files a download keeps for its whole life, running, waiting or
// paused, against every other run of this program by the same user,
// whatever its state directory: a run consults the claims before it opens,
// adopts, continues or overwrites a file (core/WriterLock.h does so for
// every file opened for writing). Across users the file's own write lock
// keeps two writers apart while it is open.
//
// A claim is a lock on one byte of one of 64 lock files, picked by the
// file's device, inode and birth time, in a directory only the user can
// open, found from the user id alone so that every run of the user meets
// the others' claims whatever its environment. This process holds a lock
// file open, through one open file description, only while it holds a
// claim in it: a download of one file costs one descriptor, and files made
// together share lock files. A claim goes with the process however that
// ends (a kill -9 frees it). Within this process the engine keeps two
// downloads apart; the claims of this process's downloads are never
// counted against each other. Any thread may call these; nothing throws.
namespace quarn {

class DownloadClaim {
public:
    DownloadClaim() = default;
    DownloadClaim(const DownloadClaim&) = delete;
    DownloadClaim& operator=(const DownloadClaim&) = delete;
    DownloadClaim(DownloadClaim&& other) noexcept;
    DownloadClaim& operator=(DownloadClaim&& other) noexcept;
    ~DownloadClaim();

    // Claims the file; `PathRefusal::WrittenElsewhere` when a download of
    // another process has it. Claiming a file twice holds it once. With
    // `made`, this process has just created the file exclusively: a claim
    // found on it names a file that is gone (a deleted one's inode number
    // came back) and is not counted.
    std::error_code add(const FileIdentity& file, bool made = false);
    // The regular file at `path`, a link not followed.
    std::error_code add(const std::string& path);
    // Lets go of the regular file at `path`, when this claim holds it.
    void remove(const std::string& path);
    // Lets go of every file this claim holds.
    void release();
    bool empty() const { return keys_.empty(); }

private:
    std::set<std::uint64_t> keys_;
};

// Claims taken one at a time, as `WriterLock` does for the file it locks.
std::error_code claimFile(const FileIdentity& file, bool made = false);
void unclaimFile(const FileIdentity& file);

// True when a download of another process claims the file.
bool claimedElsewhere(const FileIdentity& file);

// Takes this process's claims again in the claims directory at its place
// when the one they were taken in was removed or replaced (a cache
// cleaner, an administrator's rm): a later run meets them there. Called
// now and then while downloads run; cheap when nothing changed.
void keepClaimsInPlace();

// The share of a descriptor limit that the program's budgets leave to the
// claims: at most one per lock file, never more than an eighth of it.
std::size_t claimDescriptorShare(std::size_t limit);

}  // namespace quarn
