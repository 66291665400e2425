#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "http/AddressGuard.h"

namespace quarn::http {

class Client;

// One libcurl easy transfer on the event loop's multi handle. Always owned by
// a std::shared_ptr (make derived transfers with std::make_shared). Callbacks
// arrive on the event-loop thread; once cancelled, none reaches the derived class.
//
// Owner's order: make it, Client::configure, set its own options on handle()
// and add its own header lines, start(); then onHeader/onData and finally
// onDone, unless cancel() came first.
class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    explicit Transfer(Client& client);
    virtual ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // One response header line as libcurl delivers it (status lines and the
    // blank line ending a header block included, line ending included).
    virtual void onHeader(std::string_view line);
    // Body bytes: return `length` to take them, CURL_WRITEFUNC_PAUSE to pause
    // (the same block comes again after pause(false)), anything else fails the transfer.
    virtual std::size_t onData(const char* data, std::size_t length) = 0;
    // The transfer has finished; the handle is already out of the multi handle,
    // so this may start the transfer again or drop the last other reference.
    virtual void onDone(CURLcode result) = 0;

    CURL* handle() const { return handle_; }
    // Null once the client has shut down.
    Client* client() const { return client_; }
    const char* errorBuffer() const { return errorBuffer_; }
    // Judges every connection the transfer makes; Client::configure sets
    // where its URL came from.
    AddressGuard& addressGuard() { return guard_; }
    const AddressGuard& addressGuard() const { return guard_; }
    bool added() const { return added_; }
    bool paused() const { return paused_; }
    bool cancelled() const { return cancelled_; }
    // Sockets opened for this transfer; none when it went over a kept-alive connection.
    int socketsOpened() const { return socketsOpened_; }

    void addHeader(const std::string& line);
    // Throws Error (code 1) when the multi handle refuses the transfer.
    void start();
    // Stops callbacks at once; the handle leaves the multi handle on a later
    // turn of the event loop, never inside a libcurl callback.
    void cancel();
    void pause(bool paused);

    int responseCode() const;
    // 0 before a connection, 6 over IPv6, else 4.
    int ipVersion() const;
    // Whether bytes the server sent wait in this transfer's socket, unread.
    bool hasUnreadBytes() const;
    std::string effectiveUrl() const;

protected:
    // Keeps the transfer alive while it runs without any other owner (a
    // fire-and-forget transfer). Dropped when it is done, when its removal
    // after cancel() has run, and when the client shuts down.
    void keepAliveWhileRunning() { self_ = shared_from_this(); }
    void releaseKeepAlive() { self_.reset(); }

private:
    friend class Client;

    static std::size_t headerCallback(char* buffer, std::size_t size, std::size_t count, void* transfer);
    static std::size_t writeCallback(char* buffer, std::size_t size, std::size_t count, void* transfer);

    Client* client_;
    CURL* handle_ = nullptr;
    curl_slist* headers_ = nullptr;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
    bool added_ = false;
    bool paused_ = false;
    bool cancelled_ = false;
    int socketsOpened_ = 0;
    std::shared_ptr<Transfer> self_;
    AddressGuard guard_;
    // "save-cookies": the cookies are written there when the handle ends.
    std::string cookieJar_;
};

}  // namespace quarn::http
