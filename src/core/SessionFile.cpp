#include "core/SessionFile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/Gid.h"
#include "core/OpenBeneath.h"
#include "core/Options.h"
#include "core/Path.h"
#include "core/Task.h"
#include "core/Text.h"

namespace quarn {
namespace {

bool belongsInSession(const Task& task) {
    if (!task.followedBy.empty()) return false;
    switch (task.state) {
        case TaskState::waiting:
        case TaskState::active:
        case TaskState::paused:
            return true;
        case TaskState::complete:
            return task.options->getBool("force-save");
        case TaskState::error:
            return task.errorCode != ErrorCode::NotFound || task.options->getBool("save-not-found");
        default:
            return false;
    }
}

void appendOption(std::string& out, const std::string& name, std::string_view value) {
    out.append(" ").append(name).append("=").append(value).append("\n");
}

// One URI as a piece of the entry's first line. Tabs separate the pieces and
// line breaks end the line, so control bytes are written percent-encoded
// (as a URL may hold them anyway); a leading blank or '#' would turn the line
// into an option line or a comment.
std::string sessionUri(std::string_view uri) {
    std::string out;
    out.reserve(uri.size());
    for (std::size_t i = 0; i < uri.size(); ++i) {
        auto byte = static_cast<unsigned char>(uri[i]);
        if (byte < 0x20 || byte == 0x7F || (i == 0 && (byte == ' ' || byte == '#')))
            out += fmt::format("%{:02X}", byte);
        else
            out += uri[i];
    }
    return out;
}

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::string formatSession(const std::vector<std::shared_ptr<Task>>& tasks) {
    std::string out;
    for (const auto& task : tasks) {
        if (!belongsInSession(*task)) continue;
        auto uris = task->uris();
        if (uris.empty()) continue;
        for (std::size_t i = 0; i < uris.size(); ++i) out.append(i ? "\t" : "").append(sessionUri(uris[i]));
        out.append("\n");
        appendOption(out, "gid", formatGid(task->gid));
        if (task->state == TaskState::paused) appendOption(out, "pause", "true");
        for (const auto& [name, value] : task->options->values()) {
            if (name == "pause" || name == "gid") continue;
            if (value.find('\n') == std::string::npos) {
                appendOption(out, name, value);
                continue;
            }
            // One line per item of a list value; a line feed inside a value
            // would otherwise start a new entry when the file is read back.
            for (const auto& piece : split(value, '\n')) appendOption(out, name, piece);
        }
    }
    return out;
}

std::string formatSessionEntry(const InputEntry& entry) {
    std::string out;
    for (std::size_t i = 0; i < entry.uris.size(); ++i)
        out.append(i ? "\t" : "").append(sessionUri(entry.uris[i]));
    out.append("\n");
    for (const auto& [name, value] : entry.options) appendOption(out, name, value);
    return out;
}

bool writeFileAtomic(const std::string& path, std::string_view text, bool judged) {
    const auto whole = toPath(path);
    const std::string name = pathText(whole.filename());
    if (name.empty() || name == "." || name == "..") return false;
    const std::string parent = whole.has_parent_path() ? pathText(whole.parent_path()) : ".";
    Directory dir;
    if (judged) {
        if (openDirectoryBeneath(parent, {}, false, dir)) return false;
    } else {
        dir = Directory(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) return false;
    }
    // What an earlier run left at the temporary name, or a link someone put
    // there, goes as a name; the file written is always a new one.
    const std::string temporary = name + ".tmp";
    if (::unlinkat(dir.fd(), temporary.c_str(), 0) != 0 && errno != ENOENT) return false;
    const int fd =
        ::openat(dir.fd(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // Exactly private, whatever the umask adds.
    bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    if (::close(fd) != 0) written = false;
    if (written)
        written = judged ? !renameIn(dir, temporary, name, true, true)
                         : ::renameat(dir.fd(), temporary.c_str(), dir.fd(), name.c_str()) == 0;
    if (!written) ::unlinkat(dir.fd(), temporary.c_str(), 0);
    return written;
}

}  // namespace quarn
