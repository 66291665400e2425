/*
 * Adapts the transport's fetch to the client's resource source. The transport's response is copied
 * field by field into a client::ResourceFile, and an HttpError from the transport is rethrown as
 * client::FetchError carrying the same status, message and kind.
 */
#include "media/TransportSource.h"

#include "media/Transport.h"

namespace quarn::media {

client::ResourceFile TransportSource::fetchResource(const std::string& url, std::int64_t first,
                                                    std::int64_t last, bool reuse, Resource kind) {
    Transport::Response response;
    try {
        response = transport_.fetchResource(url, first, last, reuse, kind);
    } catch (const HttpError& e) {
        throw client::FetchError(e.status, e.what(), e.kind);
    }
    client::ResourceFile file;
    // The path, URL and content type are moved out of the local response, which is not read again
    // afterwards.
    file.path = std::move(response.path);
    file.url = std::move(response.url);
    file.contentType = std::move(response.contentType);
    file.bytes = response.bytes;
    file.timeMs = response.time;
    file.headers.assign(response.headers.begin(), response.headers.end());
    return file;
}

}  // namespace quarn::media
