#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/Error.h"

namespace quarn::media {

// How a media run failed; the task turns the kind into its error code and the
// status "errorCode" word.
enum FailureKind : std::int32_t {
    invalidInput = 1,
    unauthorized = 2,
    unsupportedProtection = 3,
    selection = 4,
    transfer = 5,
    notFound = 6,  // HTTP 404
    diskFull = 7,
    fileError = 8,       // any other local file or database failure
    output = 9,          // remuxing or publishing the output
    forbidden = 10,      // HTTP 403
    badResponse = 11,    // another HTTP 4xx, or an answer that is not what was asked for
    overloaded = 12,     // HTTP 429 and 503
    unresolved = 13,     // a host name that does not resolve
    timedOut = 14,       // a transfer that stalled or timed out
    noLibraries = 15,    // FFmpeg's libraries cannot be loaded
    heldElsewhere = 16,  // another process is making the same recording
    shortTrack = 17,     // a track written short of its segments: finishing from the cache would repeat it
};

class Failure : public std::runtime_error {
public:
    Failure(std::int32_t kind, const std::string& message) : std::runtime_error(message), kind(kind) {}

    std::int32_t kind;
};

// The kind of any exception: its own for a Failure, the file kinds for file
// and database errors, `transfer` for the rest.
std::int32_t failureKind(const std::exception& e);

// The exit status and error code a download ends with for a failure kind.
ErrorCode taskErrorCode(std::int32_t kind);
// The status "errorCode" word of a failure kind; empty for 0.
std::string_view statusWord(std::int32_t kind);

// The text a user sees for an exception: file-system and system errors with
// their codes and paths, anything else its own message.
std::string describeError(const std::exception& e);

}  // namespace quarn::media
