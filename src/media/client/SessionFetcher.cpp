/*
 * Adapts the session's transport to the client's Fetcher. It checks the session's state, asks the
 * transport for the resource as a cache file, and reads that file whole into memory. Manifests and
 * playlists are then reported back to the session.
 */
#include "media/client/SessionFetcher.h"

#include <fstream>

namespace quarn::media::client {

Fetched SessionFetcher::fetch(const std::string& url, std::int64_t first, std::int64_t last, Resource kind,
                              int group) {
    if (session_.stopRequested() || session_.awaitingSelection()) throw FetchStopped();
    bool live = session_.recordingLive();
    bool reuse = group >= 0 && !live;
    ResourceFile file;
    try {
        file = source_.fetchResource(url, first, last, reuse, kind);
    } catch (const FetchError& e) {
        // Only group resources of a live recording turn a 404 into NotYetAvailable; every other
        // failure propagates unchanged.
        if (e.status == 404 && live && group >= 0) throw NotYetAvailable(e.what());
        throw;
    }
    // The size is checked before the body is allocated, so an oversized file is never read.
    if (file.bytes > kMaxClientResourceBytes) throw ManifestError("Media manifest is too large");
    Fetched out;
    std::ifstream in(file.path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read media manifest");
    out.body.resize(static_cast<std::size_t>(file.bytes));
    in.read(out.body.data(), static_cast<std::streamsize>(out.body.size()));
    // A short read fails rather than leaving the tail of the body filled with zeros.
    if (in.gcount() != static_cast<std::streamsize>(out.body.size()))
        throw std::runtime_error("Cannot read media manifest");
    out.url = file.url.empty() ? url : file.url;
    out.contentType = std::move(file.contentType);
    out.timeMs = file.timeMs;
    out.headers = std::move(file.headers);
    // Only manifests and playlists are reported, with their cache path; segments and other kinds
    // are not.
    if (kind == Resource::Manifest || kind == Resource::Playlist)
        session_.manifestRead(kind == Resource::Manifest ? "manifest" : "playlist", file.path, group);
    return out;
}

}  // namespace quarn::media::client
