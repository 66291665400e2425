/*
 * Records a download's regular file (identity, size, modification time in nanoseconds, optional
 * mark) and compares a later finding against that record. leftFileAt opens without following links
 * and hands the descriptor to leftFileOf; fitOfLeft then ranks the found file by identity, mark,
 * and recorded size and time.
 */
#include "core/LeftFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/FileMark.h"

namespace quarn {

std::optional<LeftFile> leftFileOf(int fd, std::string_view mark) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto identity = fileIdentity(fd);
    if (!identity) return std::nullopt;
    LeftFile left;
    left.identity = *identity;
    left.size = st.st_size;
    // For example, 2 seconds and 500 nanoseconds give 2000000500.
    left.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // A mark is read only where no birth time tells files apart; otherwise it stays empty.
    if (left.identity.born == 0 && fileCarriesMark(fd, mark)) left.mark = mark;
    return left;
}

std::optional<LeftFile> leftFileAt(const std::string& path, std::string_view mark) {
    // Non-blocking, so a named pipe does not stall the open; leftFileOf then refuses anything but
    // a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto left = leftFileOf(fd, mark);
    ::close(fd);
    return left;
}

LeftFit fitOfLeft(const LeftFile& left, const std::optional<LeftFile>& found) {
    if (!found) return LeftFit::Gone;
    if (!left.identity.known()) return LeftFit::Same;
    const FileIdentity& was = left.identity;
    const FileIdentity& now = found->identity;
    const bool asLeft = left.timed() && found->size == left.size && found->modified == left.modified;
    const bool born = was.born != 0 && now.born != 0;
    // Another file: only a settled record whose size and time both match makes it a copy.
    if (was.device != now.device || was.inode != now.inode || (born && was.born != now.born))
        return left.settled && asLeft ? LeftFit::Copy : LeftFit::Other;
    if (!born && !left.mark.empty() && found->mark != left.mark && !(left.settled && asLeft))
        return LeftFit::Unmarked;
    if (asLeft || !left.timed()) return LeftFit::Same;
    if (left.settled) return LeftFit::Rewritten;
    // Written since the record: with a birth time the file is known all the same.
    return born ? LeftFit::Same : LeftFit::Unproven;
}

}  // namespace quarn
