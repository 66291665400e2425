#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "media/client/ClientFetch.h"

// The client's Fetcher as the media session provides it: every request goes
// through the session's transport (its cache, retries and prefetching) under
// the session's rules. Worker thread only.
namespace quarn::media::client {

// A fetched resource as the transport leaves it: a file in the cache.
struct ResourceFile {
    std::string path;
    std::string url;
    std::string contentType;
    std::int64_t bytes = 0;
    std::int64_t timeMs = 0;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The transport's resource fetch; HTTP failures are thrown as FetchError.
class ResourceSource {
public:
    virtual ~ResourceSource() = default;
    virtual ResourceFile fetchResource(const std::string& url, std::int64_t first, std::int64_t last,
                                       bool reuse, Resource kind) = 0;
};

// What the adaptor asks of the session.
class SessionView {
public:
    virtual ~SessionView() = default;
    virtual bool stopRequested() const = 0;
    // The run paused for the user's track selection.
    virtual bool awaitingSelection() const = 0;
    virtual bool recordingLive() const = 0;
    // A manifest or playlist was read into `path` (for the change check).
    virtual void manifestRead(const std::string& kind, const std::string& path, int group) = 0;
};

// Thrown instead of fetching while the session stops or awaits selection.
class FetchStopped : public std::runtime_error {
public:
    FetchStopped() : std::runtime_error("Media transfer interrupted") {}
};

// Manifests, playlists and indexes are read whole into memory: no more than this.
constexpr std::int64_t kMaxClientResourceBytes = 16 * 1024 * 1024;

class SessionFetcher : public Fetcher {
public:
    SessionFetcher(ResourceSource& source, SessionView& session) : source_(source), session_(session) {}

    // Rules: nothing is requested once a stop or a selection pause is
    // pending; cached copies answer only for group resources of a recording
    // that is not live; a 404 for a group resource of a live recording means
    // "not there yet" (NotYetAvailable), not a failure.
    Fetched fetch(const std::string& url, std::int64_t first, std::int64_t last, Resource kind,
                  int group) override;

private:
    ResourceSource& source_;
    SessionView& session_;
};

}  // namespace quarn::media::client
