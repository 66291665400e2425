#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarn::test {

// One request as the fault server read it; header names are lower-cased.
struct FaultRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;  // as far as Content-Length announced it
    std::string header(const std::string& name) const;
};

// An HTTP server on 127.0.0.1 for faults a real server will not produce on
// purpose (bodies cut short, ranges ignored, files that change between
// requests, overload answers, restarts). Each connection gets one answer, the
// raw bytes the handler returns, and is then closed, unless the answer says
// "Connection: keep-alive" (see keepAlive): then the connection reads the next
// request. The handler runs on the server's threads, one per connection, so it
// must lock what it shares.
class FaultServer {
public:
    using Handler = std::function<std::string(const FaultRequest&)>;

    // With `bytesPerSecond`, every answer is sent at about that pace. `host`
    // is a loopback address to listen on.
    explicit FaultServer(Handler handler, std::size_t bytesPerSecond = 0, std::string host = "127.0.0.1");
    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    unsigned short port() const { return port_; }
    std::string url(const std::string& path) const;
    std::vector<FaultRequest> requests() const;
    // Bytes of every answer handed to the kernel so far, headers included: what
    // the server was made to send.
    std::size_t bytesSent() const { return bytesSent_; }

    // Connections whose request was read and whose answer is not yet sent
    // in full, the one asking included.
    int answering() const { return answering_; }
    // An answer that is this resets the connection at once, no byte sent: a
    // server that turns away connections beyond a cap. At the end of an
    // answer, the connection is reset once what comes before it is sent.
    static std::string resetMark();

    // Closes every open connection and refuses new ones for `down`,
    // then listens again on the same port: a server that restarts.
    void restart(std::chrono::milliseconds down);

    // Put in an answer, it stops the answer there for `pause` before the rest
    // is sent: a body that stops midway, or stray bytes after a body. The
    // connection ends after such an answer, kept alive or not.
    static std::string pauseMark(std::chrono::milliseconds pause);

    // The answer with "Connection: keep-alive" in place of "Connection: close":
    // the connection takes another request after it.
    static std::string keepAlive(std::string answer);

    // A complete response with Content-Length and "Connection: close".
    static std::string response(int status, const std::vector<std::string>& headers, const std::string& body);
    // The answer a range-capable server gives for `content` (206 for a satisfiable
    // Range, else 200 with Accept-Ranges), with extra header lines.
    static std::string serve(const FaultRequest& request, const std::string& content,
                             const std::vector<std::string>& headers = {});

private:
    void listen();
    void acceptLoop();
    void handle(int connection);
    // Answers one request read from `data`; false when the connection ends.
    bool answerOne(int connection, std::string& data);

    Handler handler_;
    std::size_t bytesPerSecond_;
    std::string host_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> bytesSent_{0};
    std::atomic<int> answering_{0};
    // Set while a restart keeps the listener closed; `parked_` once the acceptor waits.
    std::atomic<bool> down_{false};
    std::atomic<bool> parked_{false};
    std::vector<int> open_;  // connections being served, under `mutex_`
    mutable std::mutex mutex_;
    std::vector<FaultRequest> requests_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace quarn::test
