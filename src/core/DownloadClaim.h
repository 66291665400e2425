#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <system_error>

// The files a download keeps for its whole life, running, waiting or
// paused, against every other run of this program on the machine, whatever
// its state directory: a run consults the claims before it opens, adopts,
// continues or overwrites a file (core/WriterLock.h does so for every file
// opened for writing).
//
// The claims of all downloads live in one file at a fixed place, as locks
// on single bytes of it, one byte per file by its device and inode; this
// process holds them all through one open file description. A claim thus
// costs no descriptor however many files it names, and goes with the
// process however that ends (a kill -9 frees it). Within this process the
// engine keeps two downloads apart; the claims of this process's downloads
// are never counted against each other. Any thread may call these; nothing
// throws.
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
    // another process has it. Claiming a file twice holds it once.
    std::error_code add(dev_t device, ino_t inode);
    // The regular file at `path`, a link not followed.
    std::error_code add(const std::string& path);
    // Lets go of every file this claim holds.
    void release();
    bool empty() const { return bytes_.empty(); }

private:
    std::set<std::uint64_t> bytes_;
};

// Claims taken one at a time, as `WriterLock` does for the file it locks.
std::error_code claimFile(dev_t device, ino_t inode);
void unclaimFile(dev_t device, ino_t inode);

// True when a download of another process claims the file.
bool claimedElsewhere(dev_t device, ino_t inode);

}  // namespace quarn
