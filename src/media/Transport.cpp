/*
 * Fetches the HTTP resources of one media run through one libcurl multi handle that all of its
 * requests share. `open` builds a configured easy handle whose callbacks enforce size caps, the
 * rate limiter, the prefetch budget and stall detection, and write the body to memory or to a
 * cache file while digesting it with SHA-256. `finish` schedules one request and drives every
 * transfer until its result appears, resuming paused transfers, and then turns any failure into
 * HttpError, Failure or Error. `fetchInto` follows redirects hop by hop. Transfers started ahead
 * run alongside it in `inflight_` until `prefetch` claims them. The Control's stop flag and byte
 * counter are shared with the session.
 */
#include "media/Transport.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "core/Error.h"
#include "core/Log.h"
#include "core/Options.h"
#include "core/Path.h"
#include "core/Speedometer.h"
#include "core/Uri.h"
#include "http/ConfigureHandle.h"
#include "http/HeaderParsers.h"
#include "http/TlsRefusal.h"
#include "media/Control.h"
#include "media/KillPoint.h"
#include "media/client/HlsPlaylist.h"

namespace quarn::media {

namespace {

// The cap for manifests, playlists, indexes and init segments, and for media bodies only while
// probing.
constexpr std::int64_t k16MiB = 16 * 1024 * 1024;
// Serves both as the stdio buffer of a cache file and as libcurl's receive buffer size.
constexpr std::size_t kBlock = 256 * 1024;

// Any option libcurl refuses becomes a runtime_error carrying libcurl's own text.
template <typename T>
void setOption(CURL* easy, CURLoption option, T value) {
    if (CURLcode code = curl_easy_setopt(easy, option, value); code != CURLE_OK)
        throw std::runtime_error(curl_easy_strerror(code));
}

// Besides the transport failures listed, only 5xx and 429 are retryable: 503 and 500 are, 404 and
// 403 are not.
bool isRetryable(std::int32_t status, std::int32_t code) {
    // A connection closed before or while answering (an empty reply, a
    // failed send) is as passing as a refused one: a plain download tries again too.
    return code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT ||
           code == CURLE_PARTIAL_FILE || code == CURLE_OPERATION_TIMEDOUT || code == CURLE_RECV_ERROR ||
           code == CURLE_GOT_NOTHING || code == CURLE_SEND_ERROR || status >= 500 || status == 429;
}

std::int64_t nowNs() {
    return steadyNow();
}

// The explicit cases come first, so 503 gives overloaded rather than the generic transfer of other
// 5xx. 418 falls to badResponse. With no status, a failed host or proxy lookup gives unresolved
// and a time-out gives timedOut.
std::int32_t failureKindOf(std::int32_t status, std::int32_t code) {
    switch (status) {
        case 401:
        case 407:
            return unauthorized;
        case 403:
            return forbidden;
        case 404:
        case 410:
        case 451:
            return notFound;
        case 429:
        case 503:
            return overloaded;
        default:
            break;
    }
    if (status >= 400 && status <= 499) return badResponse;
    if (status >= 500) return transfer;
    if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) return unresolved;
    if (code == CURLE_OPERATION_TIMEDOUT) return timedOut;
    return transfer;
}

std::string failureText(std::int32_t status, std::int32_t code, const std::string& url,
                        const std::string& reason) {
    std::string text;
    // A status of 400 or more wins over `reason`, giving for example "HTTP 404 for " followed by
    // the redacted URL.
    if (status >= 400)
        text = "HTTP " + std::to_string(status);
    else if (!reason.empty())
        text = reason;
    else if (code == CURLE_COULDNT_RESOLVE_HOST)
        text = "Could not resolve host";
    else if (code == CURLE_OPERATION_TIMEDOUT)
        text = "Connection timed out";
    else if (code == CURLE_OK)
        text = "The transfer failed";
    else
        text = curl_easy_strerror(static_cast<CURLcode>(code));
    if (!url.empty()) text += " for " + redactUri(url);
    // The TLS hint is added only when no HTTP error status was received.
    if (status < 400) text += http::tlsHint(reason);
    return text;
}

}  // namespace

// A failed TLS connect is also retryable, unless `isLastingTlsRefusal` judges the refusal to be
// lasting.
HttpError::HttpError(std::int32_t status, std::int32_t code, std::int64_t retryAfter, const std::string& url,
                     const std::string& reason)
    : Failure(failureKindOf(status, code), failureText(status, code, url, reason)),
      status(status),
      code(code),
      // A handshake cut midway may go through next time; one refused is refused again.
      retryable(isRetryable(status, code) ||
                (code == CURLE_SSL_CONNECT_ERROR &&
                 !http::isLastingTlsRefusal(static_cast<CURLcode>(code), reason))),
      retryAfter(retryAfter) {}

// The handle leaves the multi handle and every owner list before cleanup, so no later resume loop
// touches a freed handle. A request still marked ahead gives its bytes back to the budget and
// deletes its partial file; a claimed request (ahead false) keeps its file.
Transport::Request::~Request() {
    if (scheduled) curl_multi_remove_handle(owner.multi_, easy);
    owner.results_.erase(easy);
    std::erase(owner.paused_, easy);
    std::erase(owner.held_, easy);
    if (file) std::fclose(file);
    curl_slist_free_all(headerList);
    if (easy) {
        http::saveCookieJar(easy, cookieJar);
        curl_easy_cleanup(easy);
    }
    if (ahead) {
        owner.aheadBytes_ -= bytes;
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove(path, ignored);
    }
}

// 0 means no cap. A key may hold at most 16 bytes; media is capped only while the run is probing.
std::int64_t Transport::Request::cap() const {
    switch (kind) {
        case Resource::Key:
            return 16;
        case Resource::Manifest:
        case Resource::Playlist:
        case Resource::Index:
        case Resource::Init:
            return k16MiB;
        case Resource::Media:
            return probing ? k16MiB : 0;
    }
    return 0;
}

// A key that is too long is a runtime_error; every other overflow is an invalidInput Failure.
void Transport::Request::throwOverflow() const {
    switch (kind) {
        case Resource::Key:
            throw std::runtime_error("HLS AES-128 key must contain 16 bytes");
        case Resource::Manifest:
        case Resource::Playlist:
            throw Failure(invalidInput, "Media manifest exceeds 16 MiB");
        case Resource::Index:
            throw Failure(invalidInput, "Media segment index exceeds 16 MiB");
        case Resource::Init:
            throw Failure(invalidInput, "Media initialization segment exceeds 16 MiB");
        case Resource::Media:
            break;
    }
    throw Failure(invalidInput, "Media inspection metadata exceeds 16 MiB");
}

// Returning anything other than `n` makes libcurl abort the transfer with a write error, and `n +
// 1` is used for that. Checks run in this order: stop, redirect body, cap, prefetch budget, rate
// limiter, playlist entry count; only then are the bytes stored and counted.
std::size_t Transport::Request::write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Request*>(user);
    const std::size_t n = size * count;
    Control& control = *self.owner.control_;
    if (control.stop) return n + 1;
    long status = 0;
    curl_easy_getinfo(self.easy, CURLINFO_RESPONSE_CODE, &status);
    // A redirect's body is reported as taken but kept nowhere, so the memory or file target still
    // holds nothing when `fetchInto` follows Location.
    if (status >= 300 && status <= 399) return n;
    if (std::int64_t cap = self.cap(); cap > 0) {
        // A body announced larger than the cap is refused before its bytes are read.
        curl_off_t announced = -1;
        // Checked only on the first call. A key announced at 32 bytes against its cap of 16 is
        // refused before a single byte is kept.
        if (self.bytes == 0 &&
            curl_easy_getinfo(self.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > cap)
            self.overflow = true;
        // Once set, `overflow` stays set, and `finish` raises it through `throwOverflow`.
        if (self.overflow || self.bytes + static_cast<std::int64_t>(n) > cap) {
            self.overflow = true;
            return n + 1;
        }
    }
    // An ahead transfer that would push the shared total past the budget is paused: with an 8 MiB
    // budget, 7.9 MiB already ahead and a 256 KiB block, it pauses. `claim` resumes every held
    // transfer.
    if (self.ahead && self.owner.aheadBytes_ + static_cast<std::int64_t>(n) > self.owner.prefetchBudget_) {
        self.owner.held_.push_back(self.easy);
        // After a pause, libcurl delivers the same data again on resumption, so nothing is lost.
        return CURL_WRITEFUNC_PAUSE;
    }
    RateLimiter& limiter = self.owner.limiter_;
    const std::int64_t now = nowNs();
    // Paused when the limiter has no tokens; `finish` resumes the paused list once `refill`
    // succeeds.
    if (!limiter.refill(now)) {
        self.owner.paused_.push_back(self.easy);
        return CURL_WRITEFUNC_PAUSE;
    }
    if (self.kind == Resource::Manifest || self.kind == Resource::Playlist) {
        // The first block decides whether entries are counted: only when the body starts with
        // "#EXTM3U", after a three-byte prefix is stripped.
        if (self.bytes == 0) {
            std::string_view head(data, n);
            if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
            self.countEntries = head.starts_with("#EXTM3U");
        }
        if (self.countEntries && !self.countLines(data, n)) {
            self.tooManyEntries = true;
            return n + 1;
        }
    }
    if (self.memory) {
        self.memory->append(data, n);
    } else if (std::fwrite(data, 1, n, self.file) != n) {
        // Only a full disk or exhausted quota is marked, so that `finish` reports DiskFull; any
        // other write failure just aborts the transfer.
        self.diskFull = errno == ENOSPC || errno == EDQUOT;
        return n + 1;
    } else if (self.hash) {
        // When hashing fails, `hash` is reset, so `finish` sets no digest for this request.
        try {
            self.hash->update(data, n);
        } catch (const std::exception&) {
            // Not known then: it is taken from the file.
            self.hash.reset();
        }
    }
    // Counted only after the bytes are stored: against the limiter, this request, the prefetch
    // budget if it is ahead, and the Control's counter the session reads.
    limiter.consume(static_cast<std::int64_t>(n), now);
    self.bytes += static_cast<std::int64_t>(n);
    if (self.ahead) self.owner.aheadBytes_ += static_cast<std::int64_t>(n);
    control.bytes += static_cast<std::int64_t>(n);
    return n;
}

// Counts lines whose first non-blank character is not '#'. "#EXTINF:4,\n  seg1.ts\n\n" counts 1.
// `atLineStart` carries over between calls, so a line split across two blocks counts once.
bool Transport::Request::countLines(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (atLineStart && c != '#' && c != '\n' && c != '\r' && c != ' ' && c != '\t') ++entries;
        atLineStart = c == '\n' || (atLineStart && (c == '\r' || c == ' ' || c == '\t'));
    }
    return entries <= client::kMaxHlsEntries;
}

// libcurl judges a stall by its speed averaged over the last seconds: a body
// that stops after arriving at pace is noticed only once that average has
// fallen, some seconds after --timeout. Here a body that stopped is judged
// by the time since its last byte, once.
int Transport::Request::progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    // Returning nonzero aborts the transfer, which ends as CURLE_ABORTED_BY_CALLBACK.
    auto& self = *static_cast<Request*>(user);
    if (self.owner.control_->stop) return 1;
    const std::int64_t now = nowNs();
    // While nothing drives the transfer (the session waits or remuxes) its
    // server is not to blame; libcurl looks in at least every second otherwise.
    if (self.lastDriven != 0 && now - self.lastDriven > 1500000000)
        self.lastReceived += now - self.lastDriven;
    self.lastDriven = now;
    // A transfer that the limiter or the budget paused receives nothing by design, so its clock
    // restarts on each call.
    const bool heldByUs =
        std::find(self.owner.paused_.begin(), self.owner.paused_.end(), self.easy) !=
            self.owner.paused_.end() ||
        std::find(self.owner.held_.begin(), self.owner.held_.end(), self.easy) != self.owner.held_.end();
    if (received != self.received || heldByUs) {
        self.received = received;
        self.lastReceived = now;
        return 0;
    }
    // A transfer with no bytes yet is left to libcurl's own time-outs, and a stall time of 0 turns
    // this check off. `stalled` makes `finish` report a time-out instead of an abort.
    if (received > 0 && self.owner.stallNs_ > 0 && now - self.lastReceived >= self.owner.stallNs_) {
        self.stalled = true;
        return 1;
    }
    return 0;
}

// A refused address is not even connected to; libcurl then tries the next one.
curl_socket_t Transport::Request::openSocket(void* user, curlsocktype, curl_sockaddr* address) {
    // Exceptions must not cross libcurl's C frames, so any exception gives CURL_SOCKET_BAD. The
    // socket count lets `prerequest` tell whether a send went over a reused connection.
    try {
        auto& self = *static_cast<Request*>(user);
        if (!self.guard.admit(&address->addr, address->addrlen)) return CURL_SOCKET_BAD;
        ++self.sockets;
        // SOCK_CLOEXEC keeps the socket out of any child process this one executes.
        return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    } catch (...) {
        return CURL_SOCKET_BAD;
    }
}

// Each request is one of the caller's tries, with its wait before the next:
// libcurl's own resend of a request whose connection closed before any reply
// is refused here (`resent`). Its connection may be another one that served
// before and went stale with the first; `finish` sends it once more itself,
// on a new connection. A request after a reply (an authentication round) is
// libcurl's to send.
int Transport::Request::prerequest(void* user, char* primaryIp, char* localIp, int primaryPort,
                                   int localPort) noexcept {
    auto& self = *static_cast<Request*>(user);
    long headerBytes = 0;
    curl_easy_getinfo(self.easy, CURLINFO_HEADER_SIZE, &headerBytes);
    // When the header size has not grown since the previous send, no reply arrived between the two
    // sends, so the second is libcurl's resend and is aborted. After a 401 reply the header size
    // has grown, and the next send goes ahead.
    if (self.requests++ > 0 && headerBytes == self.headerBytes) {
        self.resent = true;
        return CURL_PREREQFUNC_ABORT;
    }
    self.headerBytes = headerBytes;
    // Reused when no socket was opened since the count last recorded here; `resendFresh` sends
    // again only in that case.
    self.lastReused = self.sockets == self.socketsAtSend;
    self.socketsAtSend = self.sockets;
    return http::AddressGuard::onPrerequest(&self.guard, primaryIp, localIp, primaryPort, localPort);
}

Transport::Transport(std::shared_ptr<const Options> options, std::string sourceUrl, std::string cacheDir,
                     std::shared_ptr<Control> control)
    : options_(std::move(options)),
      sourceUrl_(std::move(sourceUrl)),
      cacheDir_(std::move(cacheDir)),
      control_(std::move(control)) {
    // Request contexts and the input plan come from options once, for every request of the run.
    contexts_ = parseRequestContexts(options_->get("media-request-contexts"));
    plan_ = parseInputPlan(options_->get("media-input"));
    limiter_.last = nowNs();
    std::filesystem::create_directories(cacheDir_);
    for (const auto& entry : std::filesystem::directory_iterator(cacheDir_)) {
        const std::string name = entry.path().filename().string();
        // Names of 70 characters ending in ".ahead" are kept in `kept_` by their first 64
        // characters.
        if (name.size() == 70 && name.ends_with(".ahead")) kept_.insert(name.substr(0, 64));
    }
    multi_ = curl_multi_init();
    share_ = curl_share_init();
    // Cookies, DNS lookups and TLS sessions are shared by every request. A constructor that throws
    // runs no destructor, so whichever handle was made is cleaned up here.
    if (!multi_ || !share_ ||
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK ||
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        if (multi_) curl_multi_cleanup(multi_);
        if (share_) curl_share_cleanup(share_);
        throw std::runtime_error("Cannot initialize media HTTP transport");
    }
    // The "timeout" option times 10^9 gives the stall limit in the units of `nowNs`; 0 turns the
    // stall check off.
    stallNs_ = options_->getInt("timeout") * 1000000000;
    // One less than max-connection-per-server, clamped to 1 to 8 first: 1 gives 0 ahead slots, 5
    // gives 4, and 16 gives 7.
    prefetchSlots_ =
        static_cast<int>(std::clamp<std::int64_t>(options_->getInt("max-connection-per-server"), 1, 8)) - 1;
}

Transport::~Transport() {
    // Finished ahead transfers are kept before `inflight_` is cleared. Each remaining Request's
    // destructor still uses `multi_`, so the multi handle is cleaned up only after them; key bytes
    // are wiped before they are freed.
    if (control_->stop) keepFinishedAhead();
    inflight_.clear();
    curl_multi_cleanup(multi_);
    curl_share_cleanup(share_);
    for (auto& [url, key] : fetchedKeys_) OPENSSL_cleanse(key.data(), key.size());
}

// Only builds the request; nothing is sent until `finish` or `schedule` adds it to the multi
// handle.
std::unique_ptr<Transport::Request> Transport::open(const std::string& url, std::int64_t first,
                                                    std::int64_t last, const std::string& path, Resource kind,
                                                    std::optional<http::UrlSource> source) {
    auto request = std::make_unique<Request>(*this);
    request->kind = kind;
    request->url = url;
    request->path = path;
    request->cookieJar = options_->get("save-cookies");
    request->easy = curl_easy_init();
    // "wb" truncates any file already at `path`.
    if (!path.empty()) request->file = std::fopen(path.c_str(), "wb");
    if (request->file) killPoint("media-cache-write");
    if (!request->easy || (!path.empty() && !request->file))
        throw std::runtime_error("Cannot open media HTTP request");
    // libcurl hands the body over 16 KiB at a time: gathered, it goes to
    // the file in far fewer writes.
    if (request->file) {
        request->fileBuffer.reset(new char[kBlock]);
        std::setvbuf(request->file, request->fileBuffer.get(), _IOFBF, kBlock);
        // The body is digested on its way into the file (on the digest
        // thread), not read back for it.
        request->hash.emplace(digests_, EVP_sha256());
    }
    {
        std::lock_guard lock(control_->mutex);
        // Read under the Control's mutex; it decides whether a media body gets the 16 MiB cap.
        request->probing = control_->record.state == "probing";
    }
    CURL* easy = request->easy;
    setOption(easy, CURLOPT_WRITEFUNCTION, &Request::write);
    setOption(easy, CURLOPT_WRITEDATA, request.get());
    setOption(easy, CURLOPT_XFERINFOFUNCTION, &Request::progress);
    setOption(easy, CURLOPT_XFERINFODATA, request.get());
    setOption(easy, CURLOPT_NOPROGRESS, 0L);
    // Bodies arrive in large blocks: fewer calls and writes per segment on a fast link.
    setOption(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kBlock));
    setOption(easy, CURLOPT_OPENSOCKETFUNCTION, &Request::openSocket);
    setOption(easy, CURLOPT_OPENSOCKETDATA, request.get());

    // The first context whose origin matches is used. With one, the header lines from
    // `configureHandle` are dropped and only the context's headers are sent.
    const RequestContext* context = nullptr;
    for (const auto& c : contexts_)
        if (sameOrigin(c.url, url)) {
            context = &c;
            break;
        }
    http::configureHandle(easy, share_, cookieMemo_, *options_, url, sourceUrl_,
                          [&](const std::string& line) {
                              if (!context)
                                  request->headerList = curl_slist_append(request->headerList, line.c_str());
                          });

    setOption(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // libcurl follows no redirect itself: `fetchInto` opens each hop as a new request with its own
    // address source.
    setOption(easy, CURLOPT_FOLLOWLOCATION, 0L);
    setOption(easy, CURLOPT_DISALLOW_USERNAME_IN_URL, 1L);
    setOption(easy, CURLOPT_NOSIGNAL, 1L);
    setOption(easy, CURLOPT_ERRORBUFFER, request->errorBuffer);
    // HTTP/2 where TLS negotiates it, HTTP/1.1 otherwise.
    setOption(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));

    if (context) {
        for (const auto& [name, value] : context->headers) {
            if (name == "user-agent") {
                setOption(easy, CURLOPT_USERAGENT, value.c_str());
            } else if (name == "referer") {
                setOption(easy, CURLOPT_REFERER, value.c_str());
            } else if (name == "cookie") {
                setOption(easy, CURLOPT_COOKIE, value.c_str());
            } else {
                // libcurl sends a header given as "name;" with an empty value.
                std::string line = value.empty() ? name + ";" : name + ": " + value;
                request->headerList = curl_slist_append(request->headerList, line.c_str());
            }
        }
    }
    if (request->headerList) setOption(easy, CURLOPT_HTTPHEADER, request->headerList);

    // Ranged unless the whole body is asked for. first 0 and last -1 send no Range; 100 and -1
    // send "100-"; 0 and 499 send "0-499". Ranged bodies ask for identity encoding so the byte
    // offsets refer to the stored bytes.
    const bool ranged = first != 0 || last >= 0;
    request->ranged = ranged;
    setOption(easy, CURLOPT_ACCEPT_ENCODING, ranged ? "identity" : "");
    if (ranged) {
        std::string range = std::to_string(first) + "-" + (last >= 0 ? std::to_string(last) : "");
        setOption(easy, CURLOPT_RANGE, range.c_str());
    }
    // The source URL counts as user-given; any other URL takes the source found by the last fetch
    // of the source URL, or user-given before one.
    if (!source)
        source = url == sourceUrl_ ? http::UrlSource::User : documentSource_.value_or(http::UrlSource::User);
    request->guard.reset(*source);
    request->guard.setProxy(http::configuredProxy(*options_, url));
    request->guard.install(easy);
    // Set after the guard is installed: `prerequest` ends by handing over to the guard's own
    // check.
    setOption(easy, CURLOPT_PREREQFUNCTION, &Request::prerequest);
    setOption(easy, CURLOPT_PREREQDATA, request.get());
    return request;
}

// Sends a request again on a new connection after its reused one closed
// unanswered; false when it is not to be sent again.
bool Transport::resendFresh(Request& request) {
    // At most once per request, only after a send over a reused connection, and never after a
    // stop. The file is emptied and rewound and the hash restarted, so the new body replaces any
    // partial bytes; if the file cannot be emptied, the request is not sent again.
    if (request.resentFresh || !request.lastReused || control_->stop) return false;
    curl_multi_remove_handle(multi_, request.easy);
    request.scheduled = false;
    if (request.file && (std::fflush(request.file) != 0 || ::ftruncate(::fileno(request.file), 0) != 0))
        return false;
    if (request.file) std::rewind(request.file);
    if (request.hash) request.hash->restart();
    request.resentFresh = true;
    request.resent = false;
    request.requests = 0;
    request.headerBytes = 0;
    // Forces a new connection for this send.
    setOption(request.easy, CURLOPT_FRESH_CONNECT, 1L);
    schedule(request);
    return true;
}

void Transport::schedule(Request& request) {
    // Idempotent: a request already scheduled is left alone.
    if (request.scheduled) return;
    if (curl_multi_add_handle(multi_, request.easy) != CURLM_OK)
        throw std::runtime_error("Cannot schedule media transfer");
    request.scheduled = true;
}

// Waits for this one request while driving every scheduled transfer, ahead ones included.
void Transport::finish(Request& request) {
    schedule(request);
    CURLcode code = CURLE_ABORTED_BY_CALLBACK;
    bool multiFailed = false;
    // Driven at least once even when the transfer has already ended: the
    // prefetches started since the last wait go out now, not only when some
    // later transfer has to be waited for.
    for (;;) {
        // After a stop, nothing more is driven; the loop only picks up an existing result and then
        // ends.
        if (!control_->stop && !drive()) {
            multiFailed = true;
            break;
        }
        if (auto it = results_.find(request.easy); it != results_.end()) {
            code = it->second;
            // A connection that served before closed before any reply:
            // the server saw nothing of it, and it goes once more at once.
            if (code == CURLE_ABORTED_BY_CALLBACK && request.resent) {
                // The result is dropped so that the new send's result is read; if the request is
                // not sent again, the aborted code stays in `code`.
                results_.erase(it);
                if (resendFresh(request)) continue;
            }
            break;
        }
        if (control_->stop) break;
        // The speed limit is read from the Control on each round, so a change takes effect while
        // waiting.
        limiter_.setRate(control_->speedLimit.load());
        if (!paused_.empty() && limiter_.refill(nowNs())) {
            auto resumed = std::move(paused_);
            paused_.clear();
            for (CURL* easy : resumed) curl_easy_pause(easy, CURLPAUSE_CONT);
        }
        // Paused transfers leave no socket to wait on: sleep until the limiter
        // has a byte again rather than spin (curl_multi_wait would return at once).
        int waitMs = 100;
        // With no tokens and a rate of 10, this gives 101, clamped to 100 ms; with a rate of 1000,
        // it gives 2 ms.
        if (!paused_.empty() && limiter_.rate > 0)
            waitMs = static_cast<int>(
                std::clamp<std::int64_t>((1 - limiter_.tokens) * 1000 / limiter_.rate + 1, 1, 100));
        if (curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr) != CURLM_OK) {
            multiFailed = true;
            break;
        }
    }
    // The handle always leaves the multi handle here, so the request can be destroyed or sent
    // again.
    curl_multi_remove_handle(multi_, request.easy);
    results_.erase(request.easy);
    std::erase(paused_, request.easy);
    request.scheduled = false;
    if (request.file) {
        // The buffer's last bytes are written here, and may not fit.
        int failed = std::fflush(request.file) != 0 ? errno : 0;
        if (std::fclose(request.file) != 0 && !failed) failed = errno;
        request.file = nullptr;
        // The digest is kept only if the file closed cleanly.
        if (!failed && request.hash) request.digest = request.hash->finish();
        request.hash.reset();
        if (failed) {
            if (failed == ENOSPC || failed == EDQUOT)
                request.diskFull = true;
            else
                throw std::runtime_error("Cannot close media cache file");
        }
    }
    // An abort caused by the stall check reads as a time-out, and one caused by a refused resend
    // reads as an empty reply; after a stop the abort stays as it is.
    if (request.stalled && code == CURLE_ABORTED_BY_CALLBACK && !control_->stop)
        code = CURLE_OPERATION_TIMEDOUT;
    if (request.resent && code == CURLE_ABORTED_BY_CALLBACK && !control_->stop) code = CURLE_GOT_NOTHING;
    // Local causes are reported before the HTTP outcome: disk full, then overflow, entry count and
    // address refusal.
    if (request.diskFull)
        fail(ErrorCode::DiskFull, "Not enough disk space for the media cache in {}",
             quarn::displayPath(cacheDir_));
    if (request.overflow) request.throwOverflow();
    if (request.tooManyEntries) throw Failure(invalidInput, "HLS playlist has too many entries");
    if (!request.guard.refused().empty()) throw Failure(transfer, request.guard.refused());
    long status = 0;
    curl_easy_getinfo(request.easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t retryAfter = 0;
    curl_easy_getinfo(request.easy, CURLINFO_RETRY_AFTER, &retryAfter);
    // A 3xx passes, so `fetchInto` can follow its Location.
    if (!multiFailed && code == CURLE_OK && status < 400) return;
    // The words a plain download uses for the same failure.
    std::string reason = request.errorBuffer;
    if (code == CURLE_COULDNT_CONNECT) {
        long osError = 0;
        curl_easy_getinfo(request.easy, CURLINFO_OS_ERRNO, &osError);
        if (osError == ECONNREFUSED) reason = "Connection refused";
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
        // A reused connection took no time to connect, but its request went out.
        curl_off_t connected = 0, sent = 0;
        curl_easy_getinfo(request.easy, CURLINFO_CONNECT_TIME_T, &connected);
        curl_easy_getinfo(request.easy, CURLINFO_PRETRANSFER_TIME_T, &sent);
        // A measured connect or send time, or any status, means the request went out: a reused
        // connection's connect time is 0, but its send time is not.
        reason = connected > 0 || sent > 0 || status > 0 ? "Connection stalled" : "Connection timed out";
    } else if (code == CURLE_COULDNT_RESOLVE_HOST) {
        reason = "Could not resolve host";
    } else if (code == CURLE_GOT_NOTHING) {
        reason = "The connection closed before the reply";
    } else if (code == CURLE_PARTIAL_FILE) {
        reason = "The connection closed before the reply was complete";
    }
    throw HttpError(static_cast<std::int32_t>(status), static_cast<std::int32_t>(code), retryAfter,
                    request.url, reason);
}

// Each round that ends transfers lets `fillAhead` start more. The loop stops when no transfer
// ended or no new ahead request was added, and it returns false only when libcurl's perform fails.
bool Transport::drive() {
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi_, &running) != CURLM_OK) return false;
        int queued = 0;
        bool ended = false;
        while (CURLMsg* message = curl_multi_info_read(multi_, &queued))
            if (message->msg == CURLMSG_DONE) {
                results_[message->easy_handle] = message->data.result;
                ended = true;
            }
        if (!ended) return true;
        // A slot came free: the next resource wanted ahead takes it, and its
        // request is sent by the next round.
        const std::size_t before = inflight_.size();
        fillAhead();
        if (inflight_.size() == before) return true;
    }
}

void Transport::pump() {
    // Lets the session move transfers along without waiting for one; a failure here is not
    // reported.
    if (!control_->stop) drive();
}

Transport::Response Transport::checkResponse(Request& request, const std::string& url, std::int64_t first,
                                             std::int64_t last, const std::string& path) {
    long status = 0;
    curl_easy_getinfo(request.easy, CURLINFO_RESPONSE_CODE, &status);
    // Only 2xx is accepted; a ranged request must answer 206.
    if (status < 200 || status > 299) throw HttpError(static_cast<std::int32_t>(status), 0, 0, url);
    const bool ranged = first != 0 || last >= 0;
    if (ranged && status != 206) throw std::runtime_error("Server returned an incorrect media byte range");
    if (status == 206) {
        curl_header* header = nullptr;
        std::optional<http::ContentRange> range;
        if (curl_easy_header(request.easy, "Content-Range", 0, CURLH_HEADER, -1, &header) == CURLHE_OK)
            range = http::parseContentRange(header->value);
        // Asking for 0-999 of a 600-byte body: "0-599/600" is accepted as short at the end if 600
        // bytes arrived. "0-499/2000" is refused, and so is a first byte other than `first`.
        const bool shortAtEnd = range && last >= 0 && range->last < last && range->total == range->last + 1;
        if (!range || range->first != first || range->last - first + 1 != request.bytes ||
            (last >= 0 && range->last != last && !shortAtEnd))
            throw std::runtime_error("Server returned an incorrect media byte range");
    }
    Response response;
    response.path = path;
    response.url = url;
    if (char* type = nullptr;
        curl_easy_getinfo(request.easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
        response.contentType = type;
    response.bytes = request.bytes;
    response.digest = request.digest;
    curl_off_t total = 0;
    curl_off_t firstByte = 0;
    curl_easy_getinfo(request.easy, CURLINFO_TOTAL_TIME_T, &total);
    curl_easy_getinfo(request.easy, CURLINFO_STARTTRANSFER_TIME_T, &firstByte);
    timeval now{};
    gettimeofday(&now, nullptr);
    const std::int64_t nowUs = static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
    // Wall-clock milliseconds minus the body's transfer time (libcurl gives microseconds), which
    // is about when the first byte arrived. With a total of 3,000,000 µs and the first byte at
    // 1,000,000 µs, 2000 ms is subtracted.
    response.time = nowUs / 1000 - (total - firstByte) / 1000;
    curl_header* previous = nullptr;
    // When a header name repeats, the last value is kept.
    while (curl_header* h = curl_easy_nextheader(request.easy, CURLH_HEADER, -1, previous)) {
        response.headers[h->name] = h->value;
        previous = h;
    }
    log::debug("media: {} status={} bytes={}", redactUri(url), status, request.bytes);
    return response;
}

Transport::Response Transport::fetchInto(const std::string& url, std::int64_t first, std::int64_t last,
                                         const std::string& path, Resource kind, std::string* memory) {
    std::string current = url;
    std::optional<http::UrlSource> source;
    // Up to 11 requests: the original and 10 redirects. Each hop clears the memory target and
    // reopens the file, so only the final body remains.
    for (int i = 0; i < 11; ++i) {
        if (memory) memory->clear();
        auto request = open(current, first, last, path, kind, source);
        request->memory = memory;
        finish(*request);
        // The next hop is named by the document this hop's server sent.
        source =
            request->guard.reachedPublic() ? http::UrlSource::RemoteDocument : http::UrlSource::LocalDocument;
        long status = 0;
        curl_easy_getinfo(request->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status < 300 || status > 399) {
            Response response = checkResponse(*request, current, first, last, path);
            // Set only when the fetch started at the source URL, from what its last hop reached.
            if (url == sourceUrl_) documentSource_ = source;
            return response;
        }
        char* location = nullptr;
        if (curl_easy_getinfo(request->easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location ||
            !*location)
            throw Failure(invalidInput, "Media redirect has no destination");
        // The next hop's URL comes from what libcurl derived from this reply's Location header.
        current = location;
    }
    throw Failure(invalidInput, "Too many media redirects");
}

Transport::Response Transport::fetch(const std::string& url, std::int64_t first, std::int64_t last,
                                     const std::string& path, Resource kind) {
    return fetchInto(url, first, last, path, kind, nullptr);
}

// Moves the request's bytes out of the prefetch budget; a request that is not ahead is left as it
// is.
void Transport::claim(Request& request) {
    if (!request.ahead) return;
    request.ahead = false;
    aheadBytes_ -= request.bytes;
    // The claimed transfer may be one of those the budget held; every held
    // one gets another try against the budget that was just freed.
    auto resumed = std::move(held_);
    held_.clear();
    for (CURL* easy : resumed) curl_easy_pause(easy, CURLPAUSE_CONT);
}

std::optional<Transport::Response> Transport::prefetch(const std::string& key, const std::string& url,
                                                       std::int64_t first, std::int64_t last,
                                                       const std::string& path) {
    // Nothing in flight under `key` gives nullopt, and the caller fetches the resource itself.
    auto it = inflight_.find(key);
    if (it == inflight_.end()) return std::nullopt;
    std::unique_ptr<Request> request = std::move(it->second);
    inflight_.erase(it);
    claim(*request);
    try {
        finish(*request);
        long status = 0;
        curl_easy_getinfo(request->easy, CURLINFO_RESPONSE_CODE, &status);
        // A redirect answer is not followed here; nullopt leaves the resource to a full
        // `fetchInto`.
        if (status >= 300 && status <= 399) return std::nullopt;
        return checkResponse(*request, url, first, last, path);
    } catch (const HttpError&) {
        // The transfer was this resource's attempt: asking again at once, with
        // a fresh time-out, would make a stalled server cost twice.
        throw;
    } catch (const Error& e) {
        // A full disk fails the next fetch as well, so it propagates; any other local failure only
        // discards this prefetched copy.
        if (e.code == ErrorCode::DiskFull) throw;
        log::debug("media: prefetch of {} discarded: {}", redactUri(url), e.what());
    } catch (const std::exception& e) {
        log::debug("media: prefetch of {} discarded: {}", redactUri(url), e.what());
    }
    return std::nullopt;
}

}  // namespace quarn::media
