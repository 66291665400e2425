/*
 * Reads, writes and creates the mark kept as a user extended attribute under one fixed name.
 * setFileMark stores it on an open descriptor, fileCarriesMark reads it back and compares, and
 * newFileMark draws a fresh one.
 */
#include "core/FileMark.h"

#include <sys/xattr.h>

#include <cstdint>
#include <random>

namespace quarn {
namespace {

constexpr const char* markName = "user.tovrell.made-for";

}  // namespace

bool setFileMark(int fd, std::string_view mark) {
    return !mark.empty() && ::fsetxattr(fd, markName, mark.data(), mark.size(), 0) == 0;
}

bool fileCarriesMark(int fd, std::string_view mark) {
    if (mark.empty()) return false;
    // One byte more than the mark: a stored value one byte longer fills the buffer and fails the
    // length check, and a still longer one makes the read fail.
    std::string value(mark.size() + 1, '\0');
    const ssize_t got = ::fgetxattr(fd, markName, value.data(), value.size());
    return got == static_cast<ssize_t>(mark.size()) && value.compare(0, mark.size(), mark) == 0;
}

// 32 hex digits: four 32-bit draws, each written as eight digits from its top four bits down.
std::string newFileMark() {
    std::random_device source;
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t word = source();
        for (int shift = 28; shift >= 0; shift -= 4) text += digits[(word >> shift) & 15];
    }
    return text;
}

}  // namespace quarn
