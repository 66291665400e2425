/*
 * Builds a loop-mounted ext4 image for a test. The process first moves into a mount namespace of
 * its own, then truncate, mkfs.ext4 and mount run in that order. The first failing step puts its
 * message into refused_ and stops the rest.
 */
#include "support/LoopDisk.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "support/RunProgram.h"

namespace quarn::test {

namespace {

// Once per process: the mounts made later stay in it.
std::string privateMounts() {
    // The static runs unshare once, and its error text, empty on success, is cached, so every
    // later disk refuses for the same reason. Making / recursively private keeps mounts made here
    // from propagating out.
    static const std::string refused = [] {
        if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("mount --make-rprivate /: ") + std::strerror(errno);
        return std::string();
    }();
    return refused;
}

}  // namespace

LoopDisk::LoopDisk(const std::filesystem::path& image, const std::filesystem::path& mountPoint,
                   const std::vector<std::string>& mkfs, const std::string& options, const std::string& size)
    : mountPoint_(mountPoint) {
    refused_ = privateMounts();
    if (!refused_.empty()) return;
    std::filesystem::create_directories(mountPoint);
    auto made = runProgram("/usr/bin/truncate", {"-s", size, image.string()});
    if (made.status != 0) {
        refused_ = "truncate: " + made.err;
        return;
    }
    // -F makes mkfs.ext4 go ahead on a regular file.
    std::vector<std::string> args = {"-q", "-F"};
    args.insert(args.end(), mkfs.begin(), mkfs.end());
    args.push_back(image.string());
    made = runProgram("/sbin/mkfs.ext4", args);
    if (made.status != 0) {
        refused_ = "mkfs.ext4: " + made.err;
        return;
    }
    // Example: options "sync" give "-o loop,sync", and empty options give "-o loop".
    made = runProgram("/bin/mount", {"-o", "loop" + (options.empty() ? "" : "," + options), image.string(),
                                     mountPoint.string()});
    if (made.status != 0) {
        refused_ = "mount: " + made.err;
        return;
    }
    mounted_ = true;
}

LoopDisk::~LoopDisk() {
    // Only a completed mount is undone; -l detaches it even while it is busy.
    if (mounted_) runProgram("/bin/umount", {"-l", mountPoint_.string()});
}

}  // namespace quarn::test
