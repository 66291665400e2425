#include "core/FileHelpers.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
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

namespace {

std::optional<FileIdentity> fileIdentityOfDirectory(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) < 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return FileIdentity{static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino), 0};
}

// A download's file found for a move: the directory it lies in, held open.
struct Source {
    Directory dir;
    std::string name;
    // Lies beneath the download's directory; the names of the directories between.
    std::optional<std::vector<std::string>> below;
};

std::vector<std::string> componentsOf(const fs::path& relative) {
    std::vector<std::string> parts;
    for (const auto& part : relative) parts.push_back(pathText(part));
    return parts;
}

// Each file as the download left it: through its own directory, opened as
// named (it may be a link to another disk) and held, then without a link on
// the way, and the download's own file by what it is.
std::string findSources(const MovePlan& plan, const std::string& oldDirectory, Directory& held,
                        std::vector<Source>& found) {
    std::error_code ec;
    const fs::path base = fs::absolute(toPath(oldDirectory), ec).lexically_normal();
    const std::error_code heldFailure = openDirectoryBeneath(oldDirectory, "", false, held);
    bool proven = false;  // a file of the download's own lies beneath `held`
    std::vector<bool> unproven(plan.size(), false);
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const MoveStep& step = plan[i];
        const fs::path from = fs::absolute(toPath(step.from), ec).lexically_normal();
        const fs::path relative = from.lexically_relative(base);
        Source source;
        source.name = pathText(from.filename());
        std::error_code failed;
        if (!relative.empty() && *relative.begin() != ".." && relative != ".") {
            source.below = componentsOf(relative.parent_path());
            failed = heldFailure ? heldFailure
                                 : openDirectoryBeneath(held, pathText(relative.parent_path()), source.dir);
        } else {
            failed = openDirectoryBeneath(pathText(from.parent_path()), "", false, source.dir);
        }
        struct stat st {};
        if (!failed && ::fstatat(source.dir.fd(), source.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0)
            failed = errnoCode();
        if (!failed && !S_ISREG(st.st_mode)) failed = PathRefusal::NotRegular;
        if (!failed) {
            const auto identity = fileIdentityIn(source.dir.fd(), source.name);
            if (!identity)
                failed = PathRefusal::NotRegular;
            else if (step.own.empty())
                unproven[i] = true;
            else if (!isOneOf(*identity, step.own))
                failed = PathRefusal::NotOwnFile;
            else if (source.below)
                proven = true;
        }
        if (failed) return fmt::format("Cannot move {} to {}: {}", step.from, step.to, failed.message());
        found.push_back(std::move(source));
    }
    // Of a file the download recorded nothing of, only the directory speaks:
    // the one it recorded, or one that holds a file of its own, reached
    // without a link.
    std::optional<FileIdentity> heldIdentity;
    if (held) heldIdentity = fileIdentityOfDirectory(held.fd());
    for (std::size_t i = 0; i < plan.size(); ++i) {
        if (!unproven[i]) continue;
        const bool recordedDirectory =
            plan[i].directory.known() && heldIdentity && isOneOf(*heldIdentity, {plan[i].directory});
        if (!found[i].below || !(proven || recordedDirectory))
            return fmt::format("Cannot move {} to {}: {}", plan[i].from, plan[i].to,
                               std::error_code(PathRefusal::NotOwnFile).message());
    }
    return {};
}

// The directories between `held` and a file that moved away, removed from
// the deepest up while they are empty; a link in their place is not followed.
void removeEmptied(const Directory& held, const std::vector<std::string>& below) {
    std::vector<Directory> chain;
    chain.push_back(held.duplicate());
    for (const auto& name : below) {
        Directory next(
            ::openat(chain.back().fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) break;
        chain.push_back(std::move(next));
    }
    for (std::size_t i = chain.size() - 1; i > 0; --i)
        if (::unlinkat(chain[i - 1].fd(), below[i - 1].c_str(), AT_REMOVEDIR) < 0) break;
}

}  // namespace

std::string moveFiles(const MovePlan& plan, const std::string& oldDirectory,
                      const std::string& newDirectory) {
    std::error_code ec;
    const fs::path target = fs::absolute(toPath(newDirectory), ec).lexically_normal();
    std::vector<std::string> relatives;
    for (const auto& step : plan) {
        if (pathExists(step.to)) return fmt::format("{} already exists", step.to);
        const auto relative = fs::absolute(toPath(step.to), ec).lexically_normal().lexically_relative(target);
        relatives.push_back(pathText(relative));
        std::error_code refused = PathRefusal::LeavesDirectory;
        if (!relative.empty() && *relative.begin() != "..")
            refused = checkPlacementBeneath(newDirectory, relatives.back());
        // Every one is judged before any moves, so a refused move makes nothing.
        if (refused) return fmt::format("Cannot move {} to {}: {}", step.from, step.to, refused.message());
    }
    Directory held;
    std::vector<Source> sources;
    if (auto refused = findSources(plan, oldDirectory, held, sources); !refused.empty()) return refused;

    std::vector<Directory> placed(plan.size());
    for (std::size_t i = 0; i < plan.size(); ++i) {
        // No replacing: a target that appeared since the test above stays intact.
        const auto* own = plan[i].own.empty() ? nullptr : &plan[i].own;
        if (auto failed =
                moveBeneath(sources[i].dir, sources[i].name, own, newDirectory, relatives[i], &placed[i])) {
            for (std::size_t j = i; j-- > 0;)
                moveBetween(placed[j], pathText(toPath(relatives[j]).filename()), sources[j].dir,
                            sources[j].name);
            return fmt::format("Cannot move {} to {}: {}", plan[i].from, plan[i].to, failed.message());
        }
    }

    for (const auto& source : sources)
        if (source.below && !source.below->empty()) removeEmptied(held, *source.below);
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
        // Waits for the writer on the reader already open, like any program
        // reading a pipe: a writer that was waiting for a reader may already
        // have written and closed, and closing this reader would drop its data.
        // Ready once data waits or a writer has come and gone.
        pollfd ready{fd, POLLIN, 0};
        while (::poll(&ready, 1, -1) < 0)
            if (errno != EINTR) {
                const auto failed = systemReason();
                ::close(fd);
                return failed;
            }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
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

namespace {
FileIdentity identityFromStatx(const struct statx& sx) {
    FileIdentity identity;
    identity.device = static_cast<std::int64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    identity.inode = static_cast<std::int64_t>(sx.stx_ino);
    if (sx.stx_mask & STATX_BTIME)
        identity.born = static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
    return identity;
}
}  // namespace

std::optional<FileIdentity> fileIdentity(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return std::nullopt;
    return identityFromStatx(sx);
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

std::optional<FileIdentity> fileIdentityIn(int dirfd, const std::string& name) {
    struct statx sx {};
    if (::statx(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0 ||
        !S_ISREG(sx.stx_mode))
        return std::nullopt;
    return identityFromStatx(sx);
}

bool isOneOf(const FileIdentity& found, const std::vector<FileIdentity>& own) {
    for (const auto& id : own)
        if (id.known() && id.device == found.device && id.inode == found.inode &&
            (id.born == 0 || found.born == 0 || id.born == found.born))
            return true;
    return false;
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
