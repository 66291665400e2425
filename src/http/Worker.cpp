#include "http/Worker.h"

#include <chrono>

#include "core/Engine.h"
#include "core/Speedometer.h"
#include "core/Text.h"
#include "http/HttpTask.h"

namespace quarn::http {

Worker::Worker(HttpTask& task, int connection, std::size_t slot, int mirror, std::int64_t begin,
               std::int64_t end)
    : Transfer(task.engine.httpClient()),
      connection(connection),
      slot(slot),
      mirror(mirror),
      begin(begin),
      end(end),
      bufferOffset(begin),
      created(steadyNow()),
      lastActivity(created),
      task(task) {}

void Worker::onHeader(std::string_view line) {
    if (line.starts_with("HTTP/")) {
        status = 0;
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            const auto code = parseNonNegative(trim(line.substr(space + 1, 3)));
            status = code ? static_cast<int>(*code) : 0;
        }
        etag.clear(), lastModified.clear(), date.clear(), contentRange.clear(), contentDisposition.clear();
        contentType.clear(), contentEncoding.clear(), acceptRanges.clear(), retryAfter.clear();
        contentLength = -1;
        location = false;
        inHeaders = true;
        return;
    }
    if (trim(line).empty()) {
        // A redirect without a Location is final, and its body may never end:
        // it is judged by its headers.
        if (inHeaders && ((status >= 200 && status <= 299) || (status >= 300 && status <= 399 && !location)))
            task.onResponse(*this);
        inHeaders = false;
        return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string name = toLower(line.substr(0, colon));
    const std::string value(trim(line.substr(colon + 1)));
    if (name == "etag")
        etag = value;
    else if (name == "last-modified")
        lastModified = value;
    else if (name == "date")
        date = value;
    else if (name == "content-range")
        contentRange = value;
    else if (name == "content-disposition")
        contentDisposition = value;
    else if (name == "content-type")
        contentType = value;
    else if (name == "content-encoding")
        contentEncoding = value;
    else if (name == "accept-ranges")
        acceptRanges = value;
    else if (name == "retry-after")
        retryAfter = value;
    else if (name == "location")
        location = true;
    else if (name == "content-length")
        contentLength = parseNonNegative(value).value_or(-1);
}

std::size_t Worker::onData(const char* data, std::size_t length) {
    if (!responded) {
        // A transfer without a header block (SFTP) makes its response with its first bytes.
        task.onResponse(*this);
        if (!responded) return 0;
    }
    // Accepting the response may have stopped this very connection (the file
    // was adopted, or another response won); its assignment is gone then.
    if (released) return 0;
    return task.onData(*this, data, length);
}

void Worker::onDone(CURLcode result) {
    task.onDone(*this, result);
}

}  // namespace quarn::http
