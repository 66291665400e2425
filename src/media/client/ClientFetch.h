#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "media/Resource.h"

// The seam through which the HLS/DASH client reads manifests, playlists and
// segment indexes. The media session implements it over its transport; tests
// implement it over memory or a plain HTTP client.
namespace quarn::media::client {

using media::Resource;

struct Fetched {
    std::string body;
    std::string url;  // after redirects: the base of relative references
    std::string contentType;
    std::int64_t timeMs = 0;  // Unix milliseconds of the response, 0 when unknown
    std::vector<std::pair<std::string, std::string>> headers;
};

// A fetch that failed with an HTTP status (0 when there was none). `kind`
// carries the source's own classification of the failure through the client
// (0 when it has none).
class FetchError : public std::runtime_error {
public:
    FetchError(int status, const std::string& message, int kind = 0)
        : std::runtime_error(message), status(status), kind(kind) {}
    int status;
    int kind;
};

// A resource of a live presentation that is not on the server yet (HTTP 404
// while recording live, for a group's playlist or index): the client waits
// for the next refresh instead of failing.
class NotYetAvailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A manifest the client refuses: malformed, unsafe or unsupported.
class ManifestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Fetcher {
public:
    virtual ~Fetcher() = default;
    // Bytes `first` to `last` (-1: to the end) of `url`. `group` is the group
    // the resource belongs to, -1 for the manifest and other shared resources.
    virtual Fetched fetch(const std::string& url, std::int64_t first, std::int64_t last, Resource kind,
                          int group) = 0;
};

// Wall-clock time in Unix milliseconds; a test moves it by hand.
class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds of a clock that never steps: reloads, retries and stalls.
    virtual std::int64_t nowMs() const = 0;
    // The wall-clock time (Unix milliseconds) live availability is judged by.
    virtual std::int64_t wallMs() const { return nowMs(); }
};

// The steady clock; the wall clock as it was when this was made, moved on by
// steady time, so that a step of the system clock neither stalls nor skips
// a live recording.
class SystemClock : public Clock {
public:
    SystemClock();
    std::int64_t nowMs() const override;
    std::int64_t wallMs() const override { return nowMs() + wallOffsetMs_; }

private:
    std::int64_t wallOffsetMs_ = 0;
};

// Resolves `reference` against `base` with libcurl's URL parser. The result
// must be an http or https URL; anything else throws ManifestError.
std::string resolveUrl(const std::string& base, const std::string& reference);

}  // namespace quarn::media::client
