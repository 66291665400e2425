/*
 * Wraps one POSIX descriptor for reading and writing a download's files at explicit offsets. Opens
 * for writing go through openWith, which uses the guard set beforehand to open either beneath the
 * download directory or guarded by the file's own directory, records the directory and identity,
 * and takes the writer lock. Device and read-only opens bypass that guard. Each call that reopens
 * first closes the previous descriptor and releases its lock. Allocation grows a file by
 * truncation, reservation or written zeros, which a cancel flag can cut short.
 */
#include "core/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/FileHelpers.h"
#include "core/FileMark.h"
#include "core/OpenBeneath.h"
#include "core/Path.h"

namespace quarn {
namespace {

// Each pread or pwrite is capped at this size; write loops over chunks, but read returns after
// one.
constexpr std::size_t maxRequest = 1073741824;  // 1 GiB per read or write request
// Zero-filling writes 4 MiB per step, so a cancel is noticed within 4 MiB; filling 10 MiB writes
// 4, 4, then 2 MiB.
constexpr std::int64_t zeroBlockSize = 4194304;

std::error_code lastError() {
    return {errno, std::system_category()};
}

// One zero block serves every preallocation in the process.
const char* zeroBlock() {
    static const std::vector<char> block(zeroBlockSize, 0);
    return block.data();
}

// Retries only on EINTR and always adds O_CLOEXEC; other failures return -1 with errno set.
int openRetrying(const std::string& path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

// Any other value, including an empty or unknown one, means Sparse.
Allocation allocationFor(std::string_view fileAllocation) {
    if (fileAllocation == "prealloc") return Allocation::Zeroed;
    if (fileAllocation == "falloc") return Allocation::Reserved;
    return Allocation::Sparse;
}

File::~File() {
    close();
}

void File::close() {
    if (handle_ < 0) return;
    // A close interrupted by a signal has still released the descriptor on Linux.
    ::close(handle_);
    handle_ = -1;
    // The lock is released only after the descriptor is gone.
    lock_.release();
}

std::error_code File::open(const std::string& path, bool truncate) {
    return openWith(path, O_RDWR | O_CREAT | (truncate ? O_TRUNC : 0));
}

std::error_code File::create(const std::string& path) {
    return openWith(path, O_RDWR | O_CREAT | O_EXCL);
}

void File::guard(std::string directory, bool picked) {
    // The working directory is the download directory when none is named.
    base_ = directory.empty() ? "." : std::move(directory);
    picked_ = picked;
}

std::error_code File::openWith(const std::string& path, int flags) {
    close();
    directory_ = Directory();
    BeneathMode how;
    how.flags = flags;
    how.picked = picked_;
    how.lock = &lock_;
    // Relative to the download directory when the file lies below it by name.
    std::string relative;
    if (!base_.empty()) {
        // With base "/d", path "/d/a/b" gives "a/b" and opens beneath "/d"; "/e/x" starts with
        // ".." and "/d" itself gives ".", both opened guarded.
        const auto rest = toPath(pathKey(path)).lexically_relative(toPath(pathKey(base_)));
        if (!rest.empty() && *rest.begin() != ".." && pathText(rest) != ".") relative = pathText(rest);
    }
    const std::error_code error = relative.empty() ? openGuarded(path, how, handle_, &directory_)
                                                   : openBeneath(base_, relative, how, handle_, &directory_);
    // A failed open clears the identity, so none from an earlier open survives.
    identity_ = error ? FileIdentity{} : fileIdentity(handle_).value_or(FileIdentity{});
    return error;
}

std::error_code File::openDevice(const std::string& path) {
    close();
    directory_ = Directory();
    const int fd = openRetrying(path, O_WRONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return lastError();
    struct stat st {};
    // When fstat fails, st stays zeroed and is not a character device, so the result is
    // NotRegular.
    if (::fstat(fd, &st) < 0 || !S_ISCHR(st.st_mode) || ::lseek(fd, 0, SEEK_CUR) < 0) {
        const bool device = S_ISCHR(st.st_mode);
        ::close(fd);
        return device ? std::make_error_code(std::errc::invalid_seek) : PathRefusal::NotRegular;
    }
    handle_ = fd;
    return {};
}

std::error_code File::openRead(const std::string& path) {
    close();
    handle_ = openRetrying(path, O_RDONLY);
    if (handle_ < 0) return lastError();
    ::posix_fadvise(handle_, 0, 0, POSIX_FADV_SEQUENTIAL);
    return {};
}

std::error_code File::write(std::uint64_t offset, const void* data, std::size_t size) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        // A short write advances offset and pointer and retries the rest.
        ssize_t n = ::pwrite(handle_, p, std::min(size, maxRequest), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        // A write of nothing would loop for ever; the device takes no more.
        if (n == 0) return std::make_error_code(std::errc::no_space_on_device);
        p += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code File::read(std::uint64_t offset, void* buffer, std::size_t size, std::size_t& bytesRead) {
    bytesRead = 0;
    ssize_t n;
    // A short count is possible; bytesRead is 0 at end of file.
    do n = ::pread(handle_, buffer, std::min(size, maxRequest), static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    if (n < 0) return lastError();
    bytesRead = static_cast<std::size_t>(n);
    return {};
}

std::error_code File::resize(std::int64_t length) {
    int rc;
    do rc = ::ftruncate(handle_, static_cast<off_t>(length));
    while (rc < 0 && errno == EINTR);
    return rc < 0 ? lastError() : std::error_code{};
}

std::error_code File::flush() {
    int rc;
    do rc = ::fdatasync(handle_);
    while (rc < 0 && errno == EINTR);
    return rc < 0 ? lastError() : std::error_code{};
}

int File::duplicate() const {
    // F_DUPFD_CLOEXEC yields -1 on failure; a closed handle gives -1 without a call.
    return handle_ < 0 ? -1 : ::fcntl(handle_, F_DUPFD_CLOEXEC, 0);
}

std::error_code File::allocate(std::int64_t length, bool preallocate) {
    return allocate(length, preallocate ? Allocation::Zeroed : Allocation::Sparse);
}

std::error_code File::allocate(std::int64_t length, Allocation mode) {
    struct stat st {};
    if (::fstat(handle_, &st) < 0) return lastError();
    const std::int64_t size = st.st_size;
    if (size >= length) return {};
    // Growing with ftruncate leaves a hole, so a sparse file needs nothing more.
    if (mode == Allocation::Sparse) return resize(length);

    int rc;
    // Mode 0 reserves the whole range from offset 0 and extends the length.
    do rc = ::fallocate(handle_, 0, 0, static_cast<off_t>(length));
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        // File systems without reservation still get the space by writing zeros.
        if (errno != EOPNOTSUPP) return lastError();
        // Falls back to writing zeros from the current size only when reservation is unsupported.
        return zeroFill(size, length);
    }
    // Zeroed also writes zeros after reserving: size 0, length 6 MiB writes 4 then 2 MiB; Reserved
    // stops here.
    return mode == Allocation::Zeroed ? zeroFill(size, length) : std::error_code{};
}

std::error_code File::zeroFill(std::int64_t from, std::int64_t length) {
    const char* zeros = zeroBlock();
    for (std::int64_t pos = from; pos < length;) {
        // The closer is waiting for this job; stop at a block boundary.
        if (cancelled.load()) return resize(pos);
        const std::int64_t n = std::min(zeroBlockSize, length - pos);
        if (auto ec = write(static_cast<std::uint64_t>(pos), zeros, static_cast<std::size_t>(n))) return ec;
        pos += n;
    }
    return {};
}

bool File::mark(std::string_view mark) const {
    // False when no descriptor is open.
    return handle_ >= 0 && setFileMark(handle_, mark);
}

}  // namespace quarn
