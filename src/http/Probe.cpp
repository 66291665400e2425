/*
 * Learns a remote file's status, final address, type, name, length and range support by sending a
 * request for the byte range 0-0 and stopping at the first body byte of a successful answer.
 * `probe` sets up the curl handle and starts a `Probe`, which keeps itself alive while the
 * transfer runs. `onHeader` gathers fields for each response and clears them at every status line,
 * so only the last response after redirects counts. `onDone` turns the gathered fields into a
 * `ProbeResult` and hands it to the callback.
 */
#include "http/Probe.h"

#include <algorithm>

#include "core/Options.h"
#include "core/Text.h"
#include "http/Client.h"
#include "http/HeaderParsers.h"
#include "http/Transfer.h"

namespace quarn::http {

namespace {

class Probe : public Transfer {
public:
    Probe(Client& client, std::function<void(ProbeResult)> done) : Transfer(client), done_(std::move(done)) {}

    // The keep-alive is taken before `start` so that the transfer outlives the caller's
    // shared_ptr; when `start` throws, no completion runs, so the keep-alive is dropped here
    // before the exception leaves.
    void run() {
        keepAliveWhileRunning();
        try {
            start();
        } catch (...) {
            releaseKeepAlive();
            throw;
        }
    }

    void onHeader(std::string_view line) override {
        // Every status line opens a new response (a redirect, an interim answer), so all that was
        // gathered for an earlier one is cleared; "HTTP/1.1 206 Partial Content" gives the three
        // characters "206", and a line without a space gives 0.
        if (line.starts_with("HTTP/")) {
            auto space = line.find(' ');
            std::string_view code =
                space == std::string_view::npos ? std::string_view() : line.substr(space + 1, 3);
            statusSeen_ = static_cast<int>(parseNonNegative(trim(code)).value_or(0));
            result_ = ProbeResult{};
            contentLength_ = -1;
            contentRange_.clear();
            acceptsRanges_ = false;
            answered_ = false;
            return;
        }
        line = trim(line);
        if (line.empty()) {
            // The blank line ends a header block; only a 2xx block marks the answer, so the body
            // of a redirect is read through rather than cut off.
            if (statusSeen_ >= 200 && statusSeen_ <= 299) answered_ = true;
            return;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        std::string name = toLower(line.substr(0, colon));
        std::string_view value = trim(line.substr(colon + 1));
        if (name == "content-disposition") {
            result_.filename = parseContentDisposition(value);
        } else if (name == "content-length") {
            contentLength_ = parseNonNegative(value).value_or(-1);
        } else if (name == "content-type") {
            result_.contentType = value;
        } else if (name == "content-range") {
            contentRange_ = value;
        } else if (name == "accept-ranges") {
            acceptsRanges_ = toLower(value) == "bytes";
        }
    }

    // Stops at the first body byte of the successful response.
    std::size_t onData(const char*, std::size_t length) override { return answered_ ? 0 : length; }

    // Returning 0 from `onData` makes curl end the transfer with an error code, which is ignored
    // below once `answered_` is set.
    void onDone(CURLcode code) override {
        result_.status = responseCode();
        result_.finalUrl = effectiveUrl();
        if (result_.status == 206) {
            // For example, "bytes 0-0/5000" gives a total of 5000 and marks byte ranges as
            // working.
            if (auto range = parseContentRange(contentRange_)) {
                result_.totalLength = range->total;
                result_.resumable = true;
            }
        } else if (result_.status == 416) {
            // A 416 whose unsatisfied range names a total of 0 (an empty file, which has no byte 0
            // to give) is reported as a successful 200 of length 0.
            if (parseUnsatisfiedRange(contentRange_) == 0) {
                result_.status = 200;
                result_.totalLength = 0;
                answered_ = true;
            }
        } else if (result_.status == 200) {
            result_.totalLength = contentLength_;
            result_.resumable = acceptsRanges_;
        }
        // An error is set only when no successful answer was seen; curl's detailed message is
        // preferred to the generic text of the code.
        if (!answered_) result_.error = *errorBuffer() ? errorBuffer() : curl_easy_strerror(code);
        if (!answered_ && !addressGuard().refused().empty()) result_.error = addressGuard().refused();
        // The callback and the result are moved into locals before the keep-alive is released,
        // since the release may end this object's life.
        auto done = std::move(done_);
        auto result = std::move(result_);
        releaseKeepAlive();
        done(std::move(result));
    }

private:
    std::function<void(ProbeResult)> done_;
    ProbeResult result_;
    int statusSeen_ = 0;
    std::int64_t contentLength_ = -1;
    std::string contentRange_;
    bool acceptsRanges_ = false;
    bool answered_ = false;
};

}  // namespace

void probe(Client& client, const Options& options, const std::string& uri,
           std::function<void(ProbeResult)> done) {
    auto probe = std::make_shared<Probe>(client, std::move(done));
    client.configure(*probe, options, uri, uri);
    CURL* h = probe->handle();
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A one-byte range makes a server that serves ranges answer 206 with the total length in
    // Content-Range.
    curl_easy_setopt(h, CURLOPT_RANGE, "0-0");
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
    // The connect timeout is the option's value but never more than 10 seconds.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT,
                     static_cast<long>(std::min<std::int64_t>(options.getInt("connect-timeout"), 10)));
    probe->run();
}

}  // namespace quarn::http
