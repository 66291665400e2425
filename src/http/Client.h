#pragma once

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "http/AddressGuard.h"
#include "http/BatchPool.h"
#include "http/RateLimiter.h"

namespace quarn {
class Options;
}

namespace quarn::http {

class Transfer;

// The event loop's libcurl multi handle: libcurl's sockets and timeout are
// watched by the io_context, so no thread polls libcurl. Cookies, DNS results
// and TLS sessions are shared between all its transfers. Lives on the
// event-loop thread; nothing here is locked.
//
// Every Transfer made on this client must be gone or detached before the
// client is: shutdown() detaches the ones still alive (they are removed from
// the multi handle, get no more callbacks and no longer touch the client).
class Client {
public:
    // `options` are the global options; they must outlive the client.
    Client(boost::asio::io_context& io, const Options& options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Throws Error (code 1) "curl_multi_add_handle failed", also after shutdown.
    void add(Transfer& transfer);
    // Applies a download's options to a transfer (configureHandle); throws on a
    // refused setting. `source` tells the transfer's address guard where `url`
    // came from.
    void configure(Transfer& transfer, const Options& options, const std::string& url,
                   const std::string& originUrl, UrlSource source = UrlSource::User);
    // Global options changed.
    void optionsChanged();
    // Ends every transfer without onDone and closes the connections; idempotent.
    void shutdown();

    boost::asio::io_context& io() { return io_; }
    // The overall download limit ("max-overall-download-limit"), which every
    // download draws from besides its own.
    RateLimiter& limiter() { return limiter_; }
    // The buffers every download's connections collect their bytes in.
    BatchPool& batches() { return batches_; }
    CURLM* multi() const { return multi_; }
    // Descriptors being watched (test and diagnostics).
    std::size_t watchedSockets() const { return sockets_.size(); }

private:
    friend class Transfer;
    struct Socket;

    static int onSocket(CURL* easy, curl_socket_t descriptor, int what, void* client, void* socketData);
    static int onTimer(CURLM* multi, long timeoutMs, void* client);
    static curl_socket_t openSocket(void* transfer, curlsocktype purpose, curl_sockaddr* address);
    static int closeSocket(void* client, curl_socket_t descriptor);

    int socketChanged(curl_socket_t descriptor, int what);
    void timerChanged(long timeoutMs);
    curl_socket_t open(const curl_sockaddr& address);
    int close(curl_socket_t descriptor);
    void arm(const std::shared_ptr<Socket>& socket);
    // Arms the waits libcurl still wants on a socket that is still registered.
    void rearm(const std::shared_ptr<Socket>& socket);
    void waitDone(const std::shared_ptr<Socket>& socket, int bit, int event);
    void checkDone();
    void forget(Transfer& transfer) { transfers_.erase(&transfer); }

    const Options& options_;
    boost::asio::io_context& io_;
    CURLM* multi_ = nullptr;
    CURLSH* share_ = nullptr;
    boost::asio::steady_timer timer_;
    std::map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
    std::string cookieStamp_;
    RateLimiter limiter_;
    // Idle batches for all that the cap on unwritten data lets be in flight:
    // freed instead, they would be faulted in afresh once the heap is trimmed.
    // Each running connection fills one of its own, so their size times the
    // connections is resident before a byte is written: a quarter MiB still
    // makes writes of thousands of pages.
    BatchPool batches_{256 * 1024, 16};
    // Every live transfer made on this client, to detach them at shutdown.
    std::set<Transfer*> transfers_;
    // Completions that may run after shutdown (or after the client is gone)
    // hold this and find it cleared.
    std::shared_ptr<Client*> anchor_;
};

}  // namespace quarn::http
