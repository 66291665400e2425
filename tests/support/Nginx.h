#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace quarn::test {

// What the test wants from its nginx. Everything is off by default: plain
// HTTP on 127.0.0.1 serving the files under Nginx::root().
struct NginxConfig {
    // HTTPS (with HTTP/2) using a self-signed certificate for 127.0.0.1 and
    // localhost; Nginx::certificate() is its PEM file (usable as a CA file).
    bool tls = false;
    // "limit_rate" for every response, per connection (for example "64k").
    std::string limitRate;
    // Basic authentication for everything when `authUser` is not empty.
    std::string authUser;
    std::string authPassword;
    // Extra directives inside the server block, written as given, such as
    //   location = /redirect { return 302 /file.bin; }
    std::string locations;
    // Extra directives in the http block, written as given, such as
    //   limit_conn_zone $binary_remote_addr zone=addr:1m;
    std::string httpDirectives;
    // The address to listen on. Another than loopback (or "0.0.0.0") only
    // inside a network namespace the test made (BridgedNetwork::inside), where
    // nothing beyond the test can reach it.
    std::string address = "127.0.0.1";
};

// One request as nginx logged it (fields are "-" when the header was absent).
struct NginxRequest {
    std::string method;
    std::string uri;  // the request target as sent (an absolute URL through a proxy)
    int status = 0;
    std::int64_t bytesSent = 0;  // body bytes
    std::string userAgent;
    std::string referer;
    std::string authorization;
    std::string cookie;
    std::string range;
    std::string protocol;         // "HTTP/1.1", "HTTP/2.0"
    std::int64_t connection = 0;  // nginx's serial number of the TCP connection
    // Which request of its connection this is: 1 on a new connection.
    std::int64_t connectionRequests = 0;
    // Unix seconds (millisecond resolution) of the request's first byte read
    // and of its last byte sent.
    double started = 0, finished = 0;
};

// An nginx on a free loopback port with a configuration written for the test.
// It runs as one foreground process and is stopped by the destructor. Files
// may be added under root() at any time.
class Nginx {
public:
    explicit Nginx(NginxConfig config = {});
    ~Nginx();

    unsigned short port() const { return port_; }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path certificate() const { return dir_ / "cert.pem"; }
    // "http://ADDRESS:PORT" + path (https with tls); path begins with "/".
    std::string url(const std::string& path) const;
    // Writes a file under root() (sub-directories are made).
    void addFile(const std::string& relativePath, const std::string& content) const;
    // The requests logged so far, oldest first.
    std::vector<NginxRequest> requests() const;
    // `nginx -s reload`: the configuration is read again while connections go on.
    void reload() const;
    // Stops nginx (every connection drops) and starts it again on the same
    // port, `down` after it ended.
    void restart(std::chrono::milliseconds down = {});
    // Waits (bounded) until at least `count` requests are logged, then
    // returns them: nginx logs a request just after its response is sent.
    std::vector<NginxRequest> waitForRequests(std::size_t count) const;

private:
    TempDir dir_;
    std::filesystem::path root_;
    // Held while nginx runs, so that nobody else is handed its port.
    std::unique_ptr<ReservedPort> reserved_;
    unsigned short port_ = 0;
    std::string address_;
    bool tls_ = false;
    std::unique_ptr<ChildProcess> process_;
    // Starts the process on `port_` with the written configuration; false when the port did not answer.
    bool launch();
};

}  // namespace quarn::test
