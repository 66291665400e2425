#include "core/FileHelpers.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/File.h"
#include "core/OpenBeneath.h"
#include "core/Path.h"
#include "core/Uri.h"

namespace quarn {
namespace fs = std::filesystem;
namespace {

std::error_code errnoCode() {
    return {errno, std::system_category()};
}

// Some file systems know neither the no-replace flag nor hard links' absence;
// a hard link is as atomic a test for an existing target as the flag.
std::error_code renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errnoCode();
    if (::link(from.c_str(), to.c_str()) < 0) return errnoCode();
    if (::unlink(from.c_str()) < 0) {
        auto ec = errnoCode();
        ::unlink(to.c_str());
        return ec;
    }
    return {};
}

// Copies into a target that must not exist yet; a partial target is removed.
std::error_code copyNew(const std::string& from, const std::string& to) {
    File source;
    if (auto ec = source.openRead(from)) return ec;
    struct stat st {};
    if (::stat(from.c_str(), &st) < 0) return errnoCode();
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (fd < 0) return errnoCode();

    std::error_code ec;
    std::vector<char> buffer(1 << 20);
    for (std::uint64_t offset = 0;;) {
        std::size_t n = 0;
        if ((ec = source.read(offset, buffer.data(), buffer.size(), n)) || n == 0) break;
        for (std::size_t done = 0; done < n;) {
            ssize_t w = ::pwrite(fd, buffer.data() + done, n - done, static_cast<off_t>(offset + done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ec = w < 0 ? errnoCode() : std::make_error_code(std::errc::no_space_on_device);
                break;
            }
            done += static_cast<std::size_t>(w);
        }
        if (ec) break;
        offset += n;
    }
    // The source goes away next, so the copy must be on the device first.
    if (!ec && ::fsync(fd) < 0) ec = errnoCode();
    ::close(fd);
    if (ec) ::unlink(to.c_str());
    return ec;
}

// True when `dir` lies strictly inside `base`, compared by whole components.
bool isInside(const fs::path& dir, const fs::path& base) {
    auto d = dir.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++d) {
        if (b->empty()) continue;  // the trailing "" of a base written with a final '/'
        if (d == dir.end() || *d != *b) return false;
    }
    return d != dir.end();
}

}  // namespace

std::error_code createParentDirectories(const std::string& path) {
    std::error_code ec;
    auto parent = toPath(path).parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);
    return ec;
}

bool wantsPreallocation(std::string_view fileAllocation) {
    return fileAllocation == "prealloc" || fileAllocation == "falloc";
}

bool isParenthesesStyle(std::string_view style) {
    return style == "parentheses";
}

bool isOutOfSpace(const std::error_code& error) {
    return error == std::errc::no_space_on_device ||
           (error.value() == EDQUOT &&
            (error.category() == std::system_category() || error.category() == std::generic_category()));
}

bool isOutOfDescriptors(const std::error_code& error) {
    return error == std::errc::too_many_files_open || error == std::errc::too_many_files_open_in_system;
}

std::error_code removeFile(const std::string& path) {
    if (::unlink(path.c_str()) < 0 && errno != ENOENT) return errnoCode();
    return {};
}

std::error_code renameFile(const std::string& from, const std::string& to, bool replace) {
    if (!replace) return renameNoReplace(from, to);
    return ::rename(from.c_str(), to.c_str()) < 0 ? errnoCode() : std::error_code{};
}

std::error_code moveFile(const std::string& from, const std::string& to, bool replace) {
    if (auto ec = createParentDirectories(to)) return ec;
    auto ec = renameFile(from, to, replace);
    if (ec != std::errc::cross_device_link) return ec;
    if ((ec = copyNew(from, to))) return ec;
    return removeFile(from);
}

std::string moveFiles(const MovePlan& plan, const std::string& oldDirectory,
                      const std::string& newDirectory) {
    std::error_code ec;
    const fs::path target = fs::absolute(toPath(newDirectory), ec).lexically_normal();
    std::vector<std::string> relatives;
    for (const auto& [from, to] : plan) {
        if (pathExists(to)) return fmt::format("{} already exists", to);
        const auto relative = fs::absolute(toPath(to), ec).lexically_normal().lexically_relative(target);
        relatives.push_back(pathText(relative));
        std::error_code refused = PathRefusal::LeavesDirectory;
        if (!relative.empty() && *relative.begin() != "..")
            refused = checkPlacementBeneath(newDirectory, relatives.back());
        // Every one is judged before any moves, so a refused move makes nothing.
        if (refused) return fmt::format("Cannot move {} to {}: {}", from, to, refused.message());
    }

    for (std::size_t i = 0; i < plan.size(); ++i) {
        // No replacing: a target that appeared since the test above stays intact.
        if (auto failed = moveBeneath(plan[i].first, newDirectory, relatives[i])) {
            for (std::size_t j = i; j-- > 0;) {
                const auto back = toPath(plan[j].first);
                moveBeneath(plan[j].second, pathText(back.parent_path()), pathText(back.filename()));
            }
            return fmt::format("Cannot move {} to {}: {}", plan[i].first, plan[i].second, failed.message());
        }
    }

    const fs::path base = fs::absolute(toPath(oldDirectory), ec).lexically_normal();
    for (const auto& [from, to] : plan) {
        fs::path dir = fs::absolute(toPath(from), ec).lexically_normal().parent_path();
        while (dir != base && dir.has_relative_path() && isInside(dir, base) && fs::is_empty(dir, ec) &&
               !ec) {
            fs::remove(dir, ec);
            dir = dir.parent_path();
        }
    }
    return {};
}

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> unreadableFileReason(const std::string& path, std::int64_t maxSize) {
    // As the readers open it: a FIFO must not wait for a writer here either.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::error_code(errno, std::generic_category()).message();
    struct stat st {};
    std::optional<std::string> reason;
    if (::fstat(fd, &st) != 0)
        reason = std::error_code(errno, std::generic_category()).message();
    else if (!S_ISREG(st.st_mode))
        reason = "it is not a regular file";
    else if (st.st_size > maxSize)
        reason = fmt::format("it is larger than {} bytes", maxSize);
    ::close(fd);
    return reason;
}

std::optional<std::string> readStream(int fd, std::int64_t maxSize, std::string& reason) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reason = std::error_code(errno, std::generic_category()).message();
            return std::nullopt;
        }
        if (n == 0) return text;
        if (static_cast<std::int64_t>(text.size()) + n > maxSize) {
            reason = fmt::format("it is larger than {} bytes", maxSize);
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> readFileOrStream(const std::string& path, std::int64_t maxSize,
                                            std::string& reason, bool waitForWriter) {
    auto systemReason = [&reason] {
        reason = std::error_code(errno, std::generic_category()).message();
        return std::nullopt;
    };
    // Looked at before anything waits: a FIFO's open would wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return systemReason();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return systemReason();
    }
    if (S_ISFIFO(st.st_mode) && !waitForWriter) {
        // A read without a writer ends at once; with one, at its close.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    } else if (S_ISFIFO(st.st_mode)) {
        // Opened again as a reader that waits, like any program reading a
        // pipe: the writer of a named FIFO may not have opened it yet.
        const int waiting = ::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_RDONLY | O_CLOEXEC);
        ::close(fd);
        if (waiting < 0) return systemReason();
        fd = waiting;
    } else if (S_ISCHR(st.st_mode)) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    } else if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        reason = S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file";
        return std::nullopt;
    } else if (st.st_size > maxSize) {
        ::close(fd);
        reason = fmt::format("it is larger than {} bytes", maxSize);
        return std::nullopt;
    }
    auto text = readStream(fd, maxSize, reason);
    ::close(fd);
    return text;
}

std::string optionFileReason(std::string_view option, std::string_view value, std::string reason) {
    if (looksLikeUrl(value)) return fmt::format("--{} takes a local file, not a URL", option);
    return reason;
}

std::optional<FileIdentity> fileIdentity(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return std::nullopt;
    FileIdentity identity;
    identity.device = static_cast<std::int64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    identity.inode = static_cast<std::int64_t>(sx.stx_ino);
    if (sx.stx_mask & STATX_BTIME)
        identity.born = static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
    return identity;
}

std::optional<FileIdentity> fileIdentityAt(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<FileIdentity> identity;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) identity = fileIdentity(fd);
    ::close(fd);
    return identity;
}

std::int64_t fileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) < 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
}

void setModificationTime(const std::string& path, std::int64_t unixSeconds) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    const struct timespec times[2] = {{static_cast<time_t>(unixSeconds), 0},
                                      {static_cast<time_t>(unixSeconds), 0}};
    ::futimens(fd, times);
    ::close(fd);
}

std::optional<std::string> nextFreeName(const std::string& path, bool parentheses,
                                        const std::function<bool(const std::string&)>& taken) {
    const fs::path p = toPath(path);
    const std::string base = pathText(p.parent_path() / p.stem());
    const std::string extension = pathText(p.extension());
    for (int n = 1; n <= 9999; ++n) {
        std::string candidate = parentheses ? fmt::format("{} ({}){}", base, n, extension)
                                            : fmt::format("{}.{}{}", base, n, extension);
        if (!pathExists(candidate) && !(taken && taken(candidate))) return candidate;
    }
    return std::nullopt;
}

}  // namespace quarn
