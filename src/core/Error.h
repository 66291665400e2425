/*
 * Declares the program's error codes, an exception that carries one beside its message, and fail,
 * which formats a message with fmt and throws that exception, so whoever catches Error gets both
 * the code and the text from a single throw.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace quarn {

// The numbering has gaps on purpose: the values are exit statuses and RPC
// "errorCode" fields that callers already rely on.
enum class ErrorCode : std::int32_t {
    None = 0,
    Failed = 1,
    Timeout = 2,
    NotFound = 3,
    NetworkProblem = 6,
    CannotResume = 8,
    DiskFull = 9,
    DuplicateDownload = 11,
    DuplicateInfoHash = 12,
    FileExists = 13,
    RenameFailed = 14,
    CannotOpenFile = 15,
    CannotCreateFile = 16,
    FileIoError = 17,
    NameResolutionFailed = 19,
    MetalinkError = 20,
    BadHttpResponse = 22,
    TooManyRedirects = 23,
    AuthorizationFailed = 24,
    BadTorrent = 26,
    BadMagnet = 27,
    BadInput = 28,
    ServerOverloaded = 29,
    Removed = 31,
    ChecksumMismatch = 32,
};

inline int toInt(ErrorCode code) { return static_cast<int>(code); }

class Error : public std::runtime_error {
public:
    Error(ErrorCode code, const std::string& message) : std::runtime_error(message), code(code) {}

    ErrorCode code;
};

// Never returns: the pattern is checked against the argument types at compile time, and the
// formatted text becomes what() of the thrown Error.
template <typename... Args>
[[noreturn]] void fail(ErrorCode code, fmt::format_string<Args...> pattern, Args&&... args) {
    throw Error(code, fmt::format(pattern, std::forward<Args>(args)...));
}

}  // namespace quarn
