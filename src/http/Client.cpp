/*
 * Binds libcurl's multi interface to the asio io_context. libcurl's socket callback (onSocket,
 * socketChanged) records each descriptor in sockets_, and arm() posts one async wait per wanted
 * direction. Each completion goes through waitDone, which calls curl_multi_socket_action and then
 * checkDone, and checkDone hands finished transfers to onDone. The timer callback drives timer_,
 * whose expiry runs the timeout action. Descriptors made by open() are owned and closed in
 * close(); others are only released. Every pending completion holds anchor_, which shutdown()
 * clears, so late completions do nothing.
 */
#include "http/Client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <set>
#include <vector>

#include "core/Error.h"
#include "core/Log.h"
#include "core/Options.h"
#include "http/ConfigureHandle.h"
#include "http/Transfer.h"

namespace quarn::http {

namespace {

// Runs a libcurl callback body; nothing may unwind through libcurl.
template <typename F, typename R>
R guarded(const char* what, R onError, F&& body) noexcept {
    // Any exception is swallowed and onError is returned instead. The logging call has its own try
    // because logging may throw as well.
    try {
        return body();
    } catch (const std::exception& e) {
        try {
            log::error("libcurl {} callback failed: {}", what, e.what());
        } catch (...) {
        }
    } catch (...) {
    }
    return onError;
}

// Descriptors open without close-on-exec.
std::set<int> inheritableDescriptors() {
    std::set<int> result;
    std::error_code ec;
    // A failure to list the directory ends the loop, and whatever was found so far is returned.
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        int fd = std::atoi(it->path().filename().c_str());
        int flags = ::fcntl(fd, F_GETFD);
        // A descriptor whose flags cannot be read is left out of the result.
        if (flags >= 0 && !(flags & FD_CLOEXEC)) result.insert(fd);
    }
    return result;
}

}  // namespace

// Watch state of one descriptor. `wanted` is libcurl's last CURL_POLL mask. Each of the three
// flags marks a pending async_wait of its kind, so arm() never posts a second one. `owned` is true
// only for descriptors made by open().
struct Client::Socket {
    explicit Socket(boost::asio::io_context& io, std::shared_ptr<Client*> anchor)
        : socket(io), anchor(std::move(anchor)) {}

    boost::asio::generic::stream_protocol::socket socket;
    curl_socket_t descriptor = -1;
    bool owned = false;
    int wanted = 0;
    bool reading = false;
    bool writing = false;
    bool watchingErrors = false;
    // Cleared at shutdown: completions then leave the client alone.
    std::shared_ptr<Client*> anchor;
};

Client::Client(boost::asio::io_context& io, const Options& options)
    : options_(options), io_(io), timer_(io), anchor_(std::make_shared<Client*>(this)) {
    // libcurl makes a socket pair of its own for the multi handle without
    // close-on-exec; hook commands must not inherit it.
    auto before = inheritableDescriptors();
    // Only descriptors that appeared between the two snapshots get close-on-exec, so descriptors
    // the program opened on purpose keep their flags.
    multi_ = curl_multi_init();
    share_ = curl_share_init();
    for (int fd : inheritableDescriptors())
        if (!before.count(fd)) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Whichever handle was made is cleaned before fail throws, so nothing leaks from a half-built
    // client.
    if (!multi_ || !share_) {
        if (multi_) curl_multi_cleanup(multi_);
        if (share_) curl_share_cleanup(share_);
        fail(ErrorCode::Failed, "libcurl could not be initialised");
    }
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Client::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Client::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // A value of 0 sets no limit of connections per host; at most 256 idle connections stay
    // cached.
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 256L);
    // The limiter's clock starts at the current steady_clock time, in nanoseconds.
    limiter_.last = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    limiter_.setRate(options_.getInt("max-overall-download-limit"));
    // Every handle configured with share_ uses one cookie store, one DNS cache and one TLS session
    // cache.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Client::~Client() {
    shutdown();
}

// Routes every connection of the transfer through open() and close(). The open callback gets the
// transfer so that its guard can judge each address; the close callback gets the client. The
// transfer's flags change only once the handle was added.
void Client::add(Transfer& transfer) {
    CURL* h = transfer.handle_;
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Client::openSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Client::closeSocket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
    if (!multi_ || curl_multi_add_handle(multi_, h) != CURLM_OK)
        fail(ErrorCode::Failed, "curl_multi_add_handle failed");
    transfer.added_ = true;
    transfer.paused_ = false;
    transfer.cancelled_ = false;
}

void Client::configure(Transfer& transfer, const Options& options, const std::string& url,
                       const std::string& originUrl, UrlSource source) {
    // The guard is reset with the URL's source before the handle is configured; the proxy is
    // handed to it afterwards.
    transfer.guard_.reset(source);
    configureHandle(transfer.handle_, share_, cookieStamp_, options, url, originUrl,
                    [&transfer](const std::string& line) { transfer.addHeader(line); });
    transfer.guard_.setProxy(configuredProxy(options, url));
    transfer.cookieJar_ = options.get("save-cookies");
    // The host-key check reports its refusal into the transfer's error text.
    curl_easy_setopt(transfer.handle_, CURLOPT_SSH_KEYDATA, transfer.errorBuffer_);
}

void Client::optionsChanged() {
    limiter_.setRate(options_.getInt("max-overall-download-limit"));
}

void Client::shutdown() {
    // Idempotent because multi_ is nulled below.
    if (!multi_) return;
    *anchor_ = nullptr;
    timer_.cancel();
    // Detach the transfers still alive first: the share handle can only be
    // cleaned once no easy handle refers to it, and a transfer that outlives
    // the client must never reach back into it.
    std::vector<std::shared_ptr<Transfer>> keptAlive;
    // A copy is iterated, so that anything erasing from transfers_ during the loop cannot
    // invalidate the iterator.
    for (Transfer* t : std::set<Transfer*>(transfers_)) {
        if (t->added_) curl_multi_remove_handle(multi_, t->handle_);
        t->added_ = false;
        t->cancelled_ = true;
        // Its cookies are the share's: written now, before it lets go of them.
        saveCookieJar(t->handle_, t->cookieJar_);
        t->cookieJar_.clear();
        curl_easy_setopt(t->handle_, CURLOPT_SHARE, nullptr);
        t->client_ = nullptr;
        // The transfer is kept alive until the multi and share handles are gone; since client_ is
        // null, its destructor cannot reach the client.
        keptAlive.push_back(std::move(t->self_));
    }
    transfers_.clear();
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
    curl_share_cleanup(share_);
    share_ = nullptr;
    // Entries still here were not closed through close(). Owned ones close when their Socket is
    // destroyed; libcurl's own are released so that its descriptor is not closed here.
    for (auto& [descriptor, socket] : sockets_) {
        boost::system::error_code ec;
        socket->socket.cancel(ec);
        socket->wanted = 0;
        if (!socket->owned) socket->socket.release(ec);
    }
    sockets_.clear();
    // Fire-and-forget transfers (probes) go now, without their completion.
    keptAlive.clear();
}

// Returning -1 reports an error to libcurl.
int Client::onSocket(CURL*, curl_socket_t descriptor, int what, void* client, void*) {
    return guarded("socket", -1,
                   [&] { return static_cast<Client*>(client)->socketChanged(descriptor, what); });
}

int Client::onTimer(CURLM*, long timeoutMs, void* client) {
    return guarded("timer", -1, [&] {
        static_cast<Client*>(client)->timerChanged(timeoutMs);
        return 0;
    });
}

// A null client_ means the client shut down, so no new connection may start. socketsOpened_ counts
// only admitted addresses.
curl_socket_t Client::openSocket(void* transfer, curlsocktype, curl_sockaddr* address) {
    return guarded("open socket", CURL_SOCKET_BAD, [&] {
        auto* owner = static_cast<Transfer*>(transfer);
        // A refused address is not even connected to; libcurl tries the next one.
        if (!owner->client_ || !owner->guard_.admit(&address->addr, address->addrlen)) return CURL_SOCKET_BAD;
        ++owner->socketsOpened_;
        return owner->client_->open(*address);
    });
}

int Client::closeSocket(void* client, curl_socket_t descriptor) {
    return guarded("close socket", -1, [&] { return static_cast<Client*>(client)->close(descriptor); });
}

int Client::socketChanged(curl_socket_t descriptor, int what) {
    auto it = sockets_.find(descriptor);
    // An owned socket stays registered after REMOVE, with its waits cancelled, until libcurl
    // closes it through close(). A libcurl-made one is dropped at once.
    if (what == CURL_POLL_REMOVE) {
        if (it == sockets_.end()) return 0;
        auto socket = it->second;
        boost::system::error_code ec;
        socket->wanted = 0;
        socket->socket.cancel(ec);
        if (!socket->owned) {
            // libcurl made this descriptor and will close it; only stop watching it.
            socket->socket.release(ec);
            socket->anchor.reset();
            sockets_.erase(it);
        }
        return 0;
    }
    std::shared_ptr<Socket> socket;
    if (it == sockets_.end()) {
        socket = std::make_shared<Socket>(io_, anchor_);
        boost::system::error_code ec;
        // The protocol given here only serves the reactor: the descriptor is waited on, never read
        // through asio.
        socket->socket.assign(boost::asio::generic::stream_protocol(AF_INET, SOCK_STREAM), descriptor, ec);
        if (ec) {
            log::error("Cannot watch descriptor {}: {}", descriptor, ec.message());
            return -1;
        }
        socket->descriptor = descriptor;
        sockets_[descriptor] = socket;
    } else {
        socket = it->second;
    }
    // The new mask replaces the old one; arm() adds only waits that are not already pending.
    // Pending waits for directions no longer wanted end in waitDone, which ignores them.
    socket->wanted = what;
    arm(socket);
    return 0;
}

void Client::arm(const std::shared_ptr<Socket>& socket) {
    using Wait = boost::asio::socket_base::wait_type;
    struct Row {
        bool Socket::*flag;
        int bit;
        Wait wait;
        int event;
    };
    // The error wait is tied to CURL_POLL_OUT, so it is armed whenever writing is wanted. For
    // CURL_POLL_INOUT all three waits are posted.
    static constexpr Row rows[] = {
        {&Socket::reading, CURL_POLL_IN, Wait::wait_read, CURL_CSELECT_IN},
        {&Socket::writing, CURL_POLL_OUT, Wait::wait_write, CURL_CSELECT_OUT},
        {&Socket::watchingErrors, CURL_POLL_OUT, Wait::wait_error, CURL_CSELECT_ERR},
    };
    for (const Row& row : rows) {
        if ((*socket).*row.flag || !(socket->wanted & row.bit)) continue;
        (*socket).*row.flag = true;
        // The lambda holds the Socket, so the object outlives its pending wait even after it
        // leaves sockets_.
        socket->socket.async_wait(row.wait, [socket, row](const boost::system::error_code& ec) {
            (*socket).*row.flag = false;
            // A reset anchor means the socket was closed or dropped; a cleared one means the
            // client shut down.
            if (!socket->anchor || !*socket->anchor) return;
            if (ec) {
                // A connection put back into libcurl's cache and taken again by
                // the next request is watched again before this cancelled wait
                // has ended; that arm() saw the wait still pending.
                if (ec == boost::asio::error::operation_aborted) (*socket->anchor)->rearm(socket);
                return;
            }
            (*socket->anchor)->waitDone(socket, row.bit, row.event);
        });
    }
}

void Client::rearm(const std::shared_ptr<Socket>& socket) {
    auto it = sockets_.find(socket->descriptor);
    if (it != sockets_.end() && it->second == socket) arm(socket);
}

// libcurl's callbacks inside the action may remove or replace this descriptor's entry. The socket
// is armed again only if the same object is still registered: a number 7 closed and reopened
// meanwhile has a new Socket, and the old one stays idle.
void Client::waitDone(const std::shared_ptr<Socket>& socket, int bit, int event) {
    if (!multi_ || !(socket->wanted & bit)) return;
    int running = 0;
    curl_multi_socket_action(multi_, socket->descriptor, event, &running);
    checkDone();
    auto it = sockets_.find(socket->descriptor);
    if (it != sockets_.end() && it->second == socket) arm(socket);
}

void Client::timerChanged(long timeoutMs) {
    // A negative timeout deletes the timer. A timeout of 0 still fires asynchronously, never from
    // inside libcurl's callback.
    if (timeoutMs < 0) {
        timer_.cancel();
        return;
    }
    // expires_after cancels the pending wait, which then ends with an error and returns early.
    timer_.expires_after(std::chrono::milliseconds(timeoutMs));
    timer_.async_wait([anchor = anchor_](const boost::system::error_code& ec) {
        if (ec || !*anchor) return;
        Client* self = *anchor;
        if (!self->multi_) return;
        int running = 0;
        curl_multi_socket_action(self->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
        self->checkDone();
    });
}

curl_socket_t Client::open(const curl_sockaddr& address) {
    // Close-on-exec from the start: hook commands must not inherit connections.
    int fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, address.protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    boost::system::error_code ec;
    if (auto old = sockets_.find(fd); old != sockets_.end()) {
        // A stale entry for a reused number: let go of it without closing the
        // new descriptor, before the new one is registered with the reactor.
        old->second->socket.release(ec);
        old->second->anchor.reset();
        sockets_.erase(old);
    }
    // An owned socket is closed by close(); on REMOVE it only stops being watched.
    auto socket = std::make_shared<Socket>(io_, anchor_);
    socket->socket.assign(boost::asio::generic::stream_protocol(address.family, address.protocol), fd, ec);
    if (ec) {
        ::close(fd);
        return CURL_SOCKET_BAD;
    }
    socket->descriptor = fd;
    socket->owned = true;
    sockets_[fd] = socket;
    return fd;
}

int Client::close(curl_socket_t descriptor) {
    auto it = sockets_.find(descriptor);
    // Descriptors unknown here are closed directly.
    if (it == sockets_.end()) return ::close(descriptor);
    boost::system::error_code ec;
    // Closing through asio also removes the descriptor from the reactor. 0 is returned whatever ec
    // holds.
    it->second->socket.close(ec);
    it->second->anchor.reset();
    sockets_.erase(it);
    return 0;
}

void Client::checkDone() {
    int left = 0;
    // multi_ is checked on each pass because onDone may shut the client down.
    while (multi_) {
        CURLMsg* message = curl_multi_info_read(multi_, &left);
        if (!message) break;
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        CURLcode result = message->data.result;
        char* p = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &p);
        auto* transfer = reinterpret_cast<Transfer*>(p);
        // The handle is removed before onDone, so onDone may add it again.
        curl_multi_remove_handle(multi_, easy);
        transfer->added_ = false;
        // Cancelled transfers only lose their keep-alive; they get no onDone.
        if (transfer->cancelled_) {
            transfer->releaseKeepAlive();
            continue;
        }
        // `hold` keeps the transfer alive through onDone after releaseKeepAlive drops its own
        // reference.
        auto hold = transfer->shared_from_this();
        transfer->releaseKeepAlive();
        transfer->onDone(result);
    }
}

}  // namespace quarn::http
