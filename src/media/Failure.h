#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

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
    fileError = 8,  // any other local file or database failure
    output = 9,     // remuxing or publishing the output
};

class Failure : public std::runtime_error {
public:
    Failure(std::int32_t kind, const std::string& message) : std::runtime_error(message), kind(kind) {}

    std::int32_t kind;
};

// The kind of any exception: its own for a Failure, `transfer` for the rest.
std::int32_t failureKind(const std::exception& e);

// The text a user sees for an exception: file-system and system errors with
// their codes and paths, anything else its own message.
std::string describeError(const std::exception& e);

}  // namespace quarn::media
