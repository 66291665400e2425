#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace quarn {
class Options;
}

namespace quarn::http {

class Client;

struct ProbeResult {
    int status = 0;        // of the last response; 0 when none arrived
    std::string finalUrl;  // after redirects
    std::string contentType;
    std::string filename;           // from Content-Disposition
    std::int64_t totalLength = -1;  // -1 when the server did not tell
    bool resumable = false;         // byte ranges work
    std::string error;              // empty on success
};

// Asks an HTTP(S) server about `uri` with a one-byte range request, following
// redirects, and hands the result to `done` exactly once on the event loop,
// unless the client shuts down first. Throws (and never calls `done`) when
// the options are refused or the transfer cannot start.
void probe(Client& client, const Options& options, const std::string& uri,
           std::function<void(ProbeResult)> done);

}  // namespace quarn::http
