/*
 * A blocking HTTP/1.1 server on loopback that plays scripted answers and faults. One accept thread
 * takes connections and starts one thread per connection. Each of those threads reads requests in
 * turn, records them under mutex_, asks the handler for the raw answer text, and sends it, paced
 * when bytesPerSecond is set. Marker strings inside an answer ask for a pause or a reset. restart
 * drops the listener and every open connection, waits, and listens again.
 */
#include "support/FaultServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace quarn::test {

namespace {

// The explicit length of 20 keeps the leading NUL, which the literal alone would cut off. The
// pause in decimal milliseconds follows the mark, and a NUL ends it.
constexpr std::string_view kPauseMark{"\0fault-server-pause:", 20};

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 304:
            return "Not Modified";
        case 404:
            return "Not Found";
        case 416:
            return "Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

}  // namespace

std::string FaultRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

FaultServer::FaultServer(Handler handler, std::size_t bytesPerSecond, std::string host)
    : handler_(std::move(handler)), bytesPerSecond_(bytesPerSecond), host_(std::move(host)) {
    // Listens before the thread starts, so a listen failure throws with no thread running and
    // port() is valid at once.
    listen();
    acceptor_ = std::thread([this] { acceptLoop(); });
}

void FaultServer::listen() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // 0 at first, which picks any port; on restart it still holds the old port, so the server
    // returns at the same address.
    address.sin_port = htons(port_);
    // Accepts only 127.x.x.x: the top byte of the host-order address must be 127.
    if (::inet_pton(AF_INET, host_.c_str(), &address.sin_addr) != 1 ||
        (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
        ::close(listener);
        throw std::runtime_error("fault server listens on loopback only");
    }
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        throw std::runtime_error("fault server cannot listen");
    }
    port_ = ntohs(address.sin_port);
    listener_ = listener;
}

FaultServer::~FaultServer() {
    // The flag and the listener shutdown make accept4 fail and acceptLoop return. Only after that
    // join is threads_ stable enough to join its threads, once open connections are shut down so
    // blocked reads end.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    {
        std::lock_guard lock(mutex_);
        for (int connection : open_) ::shutdown(connection, SHUT_RDWR);
    }
    for (auto& thread : threads_) thread.join();
}

void FaultServer::restart(std::chrono::milliseconds down) {
    // Handshake with acceptLoop: down_ makes it park and set parked_, and waiting for that ensures
    // it no longer uses the old descriptor before it is closed and replaced.
    parked_ = false;
    down_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    while (!parked_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::close(listener_);
    {
        // As a process that ends closes its sockets: what was sent still arrives.
        std::lock_guard lock(mutex_);
        // Shut down, not closed: each handler thread still owns its descriptor and closes it
        // itself.
        for (int connection : open_) ::shutdown(connection, SHUT_RDWR);
    }
    std::this_thread::sleep_for(down);
    listen();
    // Cleared only after listen() has set the new listener_, so accept never runs on the closed
    // one.
    down_ = false;
}

std::string FaultServer::url(const std::string& path) const {
    return "http://" + host_ + ":" + std::to_string(port_) + path;
}

std::vector<FaultRequest> FaultServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FaultServer::acceptLoop() {
    while (!stopping_) {
        if (down_) {
            parked_ = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (stopping_) return;
            if (!down_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // One lock covers both pushes, so the destructor and restart never see a thread whose
        // connection is missing from open_.
        std::lock_guard lock(mutex_);
        open_.push_back(connection);
        threads_.emplace_back([this, connection] { handle(connection); });
    }
}

void FaultServer::handle(int connection) {
    std::string data;
    // data keeps bytes read past one request for the next one, so pipelined requests are answered
    // in order.
    while (!stopping_ && answerOne(connection, data)) {
    }
    {
        std::lock_guard lock(mutex_);
        std::erase(open_, connection);
    }
    ::close(connection);
}

bool FaultServer::answerOne(int connection, std::string& data) {
    char buffer[8192];
    // End of stream or an error before a complete header block ends the connection.
    while (data.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(connection, buffer, sizeof buffer);
        if (n <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    FaultRequest request;
    std::size_t pos = data.find("\r\n");
    const std::string line = data.substr(0, pos);
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    request.method = line.substr(0, first);
    request.path = line.substr(first + 1, second - first - 1);
    while (true) {
        const std::size_t next = data.find("\r\n", pos + 2);
        // Stops at the blank line. Lines without a colon are skipped, and a repeated header keeps
        // its last value.
        if (next == std::string::npos || next == pos + 2) break;
        const std::string header = data.substr(pos + 2, next - pos - 2);
        const auto colon = header.find(':');
        if (colon != std::string::npos) {
            request.headers[lower(header.substr(0, colon))] = trimmed(header.substr(colon + 1));
        }
        pos = next;
    }
    const std::size_t bodyStart = data.find("\r\n\r\n") + 4;
    // A missing or non-numeric Content-Length gives 0, so the body is empty; if the peer closes
    // early, the body holds only what arrived.
    const std::size_t announced = std::strtoull(request.header("content-length").c_str(), nullptr, 10);
    while (data.size() - bodyStart < announced) {
        const ssize_t n = ::read(connection, buffer, sizeof buffer);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    request.body = data.substr(bodyStart, announced);
    data.erase(0, std::min(data.size(), bodyStart + announced));
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    // Counts answers in progress; every return below first decrements it.
    ++answering_;
    std::string answer = handler_(request);
    // Linger on with a zero timeout makes the later close send a reset instead of an orderly
    // close. An answer that is only the reset mark sends nothing before that reset.
    const linger abortive{1, 0};
    if (answer == resetMark()) {
        --answering_;
        ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        return false;
    }
    // A reset mark at the end sends the rest of the answer first, then resets.
    const bool resetAtEnd = answer.size() > resetMark().size() && answer.ends_with(resetMark());
    if (resetAtEnd) answer.resize(answer.size() - resetMark().size());
    const auto headEnd = answer.find("\r\n\r\n");
    // What follows a pause is the last of the connection: bytes after a body end it.
    const bool keepOpen =
        !resetAtEnd && headEnd != std::string::npos && answer.find(kPauseMark) == std::string::npos &&
        lower(answer.substr(0, headEnd)).find("\r\nconnection: keep-alive") != std::string::npos;
    // A pause mark splits the answer: what comes before it goes out first.
    std::string rest;
    // For example, "head" + pauseMark(500ms) + "body" sends "head", waits 500 ms, sends "body",
    // then closes.
    long long pauseMs = 0;
    if (const auto mark = answer.find(kPauseMark); mark != std::string::npos) {
        const auto end = answer.find('\0', mark + kPauseMark.size());
        pauseMs = std::strtoll(answer.c_str() + mark + kPauseMark.size(), nullptr, 10);
        rest = answer.substr(end + 1);
        answer.resize(mark);
    }
    // At 1000 bytes per second, each step sends 100 bytes with 100 ms between steps; with 0, the
    // whole answer goes out in one step.
    std::size_t sent = 0;
    // Pacing: a tenth of a second's worth at a time.
    const std::size_t step = bytesPerSecond_ ? std::max<std::size_t>(bytesPerSecond_ / 10, 1) : answer.size();
    bool broken = false;
    while (sent < answer.size() && !stopping_) {
        if (bytesPerSecond_ && sent > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const ssize_t n =
            ::send(connection, answer.data() + sent, std::min(step, answer.size() - sent), MSG_NOSIGNAL);
        if (n <= 0) {
            broken = true;
            break;
        }
        sent += static_cast<std::size_t>(n);
        bytesSent_ += static_cast<std::size_t>(n);
        // After the first part, the pause runs and the rest is appended, so the same loop sends it
        // with the same pacing.
        if (sent == answer.size() && pauseMs > 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pauseMs);
            while (!stopping_ && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            pauseMs = 0;
            answer += rest;
        }
    }
    --answering_;
    if (resetAtEnd) {
        ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        return false;
    }
    // Keep-alive answers return true, so handle reads the next request on this socket. Otherwise
    // the write side is shut and input is drained until the peer closes, so unread data does not
    // turn the close into a reset.
    if (keepOpen && !broken && !stopping_) return true;
    ::shutdown(connection, SHUT_WR);
    while (::read(connection, buffer, sizeof buffer) > 0) {
    }
    return false;
}

std::string FaultServer::resetMark() {
    return std::string("\0fault-server-reset", 19);
}

std::string FaultServer::pauseMark(std::chrono::milliseconds pause) {
    return std::string(kPauseMark) + std::to_string(pause.count()) + std::string(1, '\0');
}

std::string FaultServer::keepAlive(std::string answer) {
    const auto headEnd = answer.find("\r\n\r\n");
    const auto at = answer.find("\r\nConnection: close\r\n");
    // Only a Connection: close inside the head is swapped; 21 is the length of the matched text.
    if (at != std::string::npos && at < headEnd) answer.replace(at, 21, "\r\nConnection: keep-alive\r\n");
    return answer;
}

std::string FaultServer::response(int status, const std::vector<std::string>& headers,
                                  const std::string& body) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    for (const auto& header : headers) text += header + "\r\n";
    // Always ends with Connection: close, so an answer closes after sending unless it goes through
    // keepAlive.
    text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return text;
}

std::string FaultServer::serve(const FaultRequest& request, const std::string& content,
                               const std::vector<std::string>& headers) {
    const std::string range = request.header("range");
    const auto size = static_cast<long long>(content.size());
    long long first = 0, last = -1;
    // sscanf returns 1 for an open range such as bytes=100-, which leaves last at -1. No Range
    // header, or a start at or past the size, falls through to the full 200 answer. For example,
    // bytes=2-99 on 10 bytes gives a 206 with bytes 2-9/10.
    if (std::sscanf(range.c_str(), "bytes=%lld-%lld", &first, &last) >= 1 && first < size) {
        if (last < 0 || last >= size) last = size - 1;
        auto extra = headers;
        extra.push_back("Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                        std::to_string(size));
        return response(
            206, extra,
            content.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1)));
    }
    auto extra = headers;
    extra.push_back("Accept-Ranges: bytes");
    return response(200, extra, content);
}

}  // namespace quarn::test
