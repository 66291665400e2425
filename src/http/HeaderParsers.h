#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Readers of HTTP response header values. Pure: no state, never throw.
namespace quarn::http {

struct ContentRange {
    std::int64_t first = 0;
    std::int64_t last = 0;    // inclusive
    std::int64_t total = -1;  // -1 when the server sent "*"
};

// A Content-Disposition value (after the colon) to a safe base name: no path
// separator, never "." or ".."; empty when it names no usable file.
std::string parseContentDisposition(std::string_view value);
// Cuts everything up to the last "/" or backslash; "." and ".." become empty.
std::string safeBaseName(std::string name);
// "bytes FIRST-LAST/TOTAL" of a 206 response.
std::optional<ContentRange> parseContentRange(std::string_view value);
// "bytes */TOTAL" of a 416 response: the complete length.
std::optional<std::int64_t> parseUnsatisfiedRange(std::string_view value);
// The seconds a Retry-After value asks to wait: a number of seconds, or an
// HTTP date counted from the answer's `date` (from `now`, Unix seconds, when
// that is absent or unreadable, since the server's clock set both); a date
// already past is 0.
std::optional<std::int64_t> parseRetryAfter(std::string_view value, std::string_view date, std::int64_t now);

}  // namespace quarn::http
