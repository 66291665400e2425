#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quarn::test {

// An ext4 file system in an image file, mounted at `mountPoint` in a mount
// namespace private to the test process: every program the test starts
// afterwards sees it, nothing outside does, and it goes with the process.
// `mkfs` are extra mkfs.ext4 options ("-I 128": no birth times), `options`
// extra mount options ("sync"). `refused()` says why it could not be made.
class LoopDisk {
public:
    LoopDisk(const std::filesystem::path& image, const std::filesystem::path& mountPoint,
             const std::vector<std::string>& mkfs, const std::string& options, const std::string& size = "128M");
    ~LoopDisk();
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;

    const std::string& refused() const { return refused_; }

private:
    std::filesystem::path mountPoint_;
    bool mounted_ = false;
    std::string refused_;
};

// The disks a test of how a download knows its files runs on: the test's own
// directory (`mkfs` empty), whose file system keeps birth times, and ext4
// without them, where a new file may get a deleted one's inode number.
struct DiskKind {
    const char* name;
    std::vector<std::string> mkfs;
};
inline const std::vector<DiskKind>& withAndWithoutBirthTimes() {
    static const std::vector<DiskKind> disks{{"the test's directory", {}},
                                             {"ext4 without birth times", {"-I", "128"}}};
    return disks;
}

}  // namespace quarn::test
