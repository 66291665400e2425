#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/BodyDecoder.h"
#include "http/Transfer.h"

namespace quarn::http {

class HttpTask;

// One connection of an HTTP download: a libcurl transfer of one byte range
// from one mirror. Event-loop thread only; the task owns it through
// `HttpTask::workers` while it runs.
class Worker : public Transfer {
public:
    Worker(HttpTask& task, int connection, std::size_t slot, int mirror, std::int64_t begin,
           std::int64_t end);

    void onHeader(std::string_view line) override;
    std::size_t onData(const char* data, std::size_t length) override;
    void onDone(CURLcode result) override;

    int connection;
    std::size_t slot;
    int mirror;  // the mirror's id, which survives mirror list changes
    std::int64_t begin;
    std::int64_t end;
    bool usesResolvedUrl = false;
    int family = 0;
    int status = 0;
    bool responded = false;
    // The answer being read names a Location.
    bool location = false;
    bool stopping = false;
    std::string etag, lastModified, date, contentRange, contentDisposition, contentType, contentEncoding,
        acceptRanges, retryAfter;
    std::int64_t contentLength = -1;
    std::string buffer;
    std::int64_t bufferOffset;
    std::int64_t bufferTime = 0;
    std::int64_t created;
    std::int64_t lastActivity;
    bool connected = false;
    std::int64_t bytesSinceTick = 0;
    std::int64_t bytes = 0;
    bool gotData = false;
    // Its slot's failed tries when it started; fresh data resets them.
    int triesBefore = 0;
    // The request offered encodings to inflate (a whole-file request).
    bool askedEncoded = false;
    // The request asked for a byte range.
    bool ranged = false;
    // The request carried an If-Range.
    bool sentIfRange = false;
    // Set for a body this program inflates (Content-Encoding gzip or deflate).
    std::unique_ptr<BodyDecoder> decoder;
    // Why the transfer failed when libcurl's code does not say it.
    std::string problem;
    HttpTask& task;
    bool inHeaders = false;
    // Set once the task has let go of this connection; callbacks that are
    // already under way must not touch its assignment any more.
    bool released = false;
};

}  // namespace quarn::http
