#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "http/AddressGuard.h"
#include "http/RateLimiter.h"
#include "media/Aes128.h"
#include "media/DigestWorker.h"
#include "media/Failure.h"
#include "media/MediaInput.h"
#include "media/MediaRequestContext.h"
#include "media/Resource.h"

namespace quarn {
class Options;
}

namespace quarn::media {

struct Control;

// A failed media request in the words a plain download uses, naming the
// resource: "HTTP 404 for URL", "Connection refused for URL". Its kind gives
// the exit status a plain download of that resource would end with.
class HttpError : public Failure {
public:
    // `reason` says what failed when there is no HTTP status; without it the
    // words come from the libcurl code.
    HttpError(std::int32_t status, std::int32_t code, std::int64_t retryAfter, const std::string& url = {},
              const std::string& reason = {});

    std::int32_t status;
    std::int32_t code;
    bool retryable;
    std::int64_t retryAfter;  // seconds, 0 when the server named none
};

// What makes a fetched segment unusable as media ("is empty", "holds only
// zero bytes", "is not media", "is cut short"); empty when it begins as media
// does and, in an ISO stream (by itself or its `init`), its boxes fill it.
// `hls`: a segment must also begin as a container begins.
std::string unusableSegment(const std::string& path, const std::string& init = {}, bool hls = true);
// Whether a transport stream segment of whole packets ends inside a PES
// packet of declared length that `next` (the segment after it, when one
// follows without a gap; empty when none does) does not go on with: it was
// cut at a packet boundary.
bool tsEndsInsideAPacket(const std::string& path, const std::string& next);

// The HTTP layer and cache of one media download. Lives on the download's
// worker thread and is used only there: its own libcurl multi and share
// handles, driven by polling, every body written straight into a file of
// `cacheDir`. The only shared state is the Control (stop flag, byte counter,
// connection count, speed limit); the bodies' digests are taken on a thread of
// its own (DigestWorker).
class Transport {
public:
    struct Response {
        std::string path;  // the file holding the body; empty for keys
        std::string url;   // the URL of the final (non-redirect) response
        std::string contentType;
        std::int64_t bytes = 0;
        std::int64_t time = 0;  // Unix milliseconds of the first response byte
        std::map<std::string, std::string> headers;
        // The content digest of the body in `path`, taken from the bytes as
        // they were written; empty when not known.
        std::string digest;
    };
    // One HTTP request: its easy handle, header lines and output (a file, or
    // memory for keys). Owned by whoever opened it.
    struct Request {
        Transport& owner;
        CURL* easy = nullptr;
        curl_slist* headerList = nullptr;
        std::unique_ptr<char[]> fileBuffer;  // outlives `file`, which the destructor closes first
        std::FILE* file = nullptr;
        // The digest of what went into `file`, fed as it is written and taken
        // on the transport's digest thread, and its value once the file is
        // closed whole.
        std::optional<DigestWorker::Body> hash;
        std::string digest;
        std::string* memory = nullptr;
        std::int64_t bytes = 0;
        bool scheduled = false;
        // Started ahead of the caller and not claimed yet: its bytes count
        // against the prefetch budget, and its file goes when it is dropped.
        bool ahead = false;
        bool probing = false;  // the download was probing when the request was opened
        bool ranged = false;   // asks for a byte range, not the whole resource
        bool overflow = false;
        bool diskFull = false;
        // The stall watch: body bytes seen, when the last of them arrived
        // and when libcurl last looked in (steady nanoseconds).
        curl_off_t received = 0;
        std::int64_t lastReceived = 0;
        std::int64_t lastDriven = 0;
        bool stalled = false;
        // Requests sent, and the header bytes received when the last one
        // went out: libcurl sends a request again by itself when a reused
        // connection closed before any reply, which is refused (`resent`).
        // Sockets opened so far tell whether the last request went on a
        // connection that served before (`lastReused`); such a request is
        // sent once more on a new connection (`resentFresh`).
        int requests = 0;
        long headerBytes = 0;
        int sockets = 0;
        int socketsAtSend = 0;
        bool lastReused = false;
        bool resentFresh = false;
        bool resent = false;
        char errorBuffer[CURL_ERROR_SIZE] = {};
        // An HLS playlist's URI lines, counted as they arrive: one with more
        // entries than the parser takes is refused before all of it is read.
        bool countEntries = false;
        bool atLineStart = true;
        std::size_t entries = 0;
        bool tooManyEntries = false;
        Resource kind = Resource::Media;
        std::string url;
        std::string path;
        std::string cookieJar;  // "save-cookies", written when the request ends
        http::AddressGuard guard;

        explicit Request(Transport& owner) : owner(owner) {}
        ~Request();
        Request(const Request&) = delete;
        Request& operator=(const Request&) = delete;

        std::int64_t cap() const;
        // False once the playlist has too many entries.
        bool countLines(const char* data, std::size_t size);
        [[noreturn]] void throwOverflow() const;
        static std::size_t write(char* data, std::size_t size, std::size_t count, void* user);
        static int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
        static curl_socket_t openSocket(void* user, curlsocktype purpose, curl_sockaddr* address);
        static int prerequest(void* user, char* primaryIp, char* localIp, int primaryPort,
                              int localPort) noexcept;
    };

    // A resource the caller is going to ask for soon.
    struct Ahead {
        std::string url;
        std::int64_t first = 0, last = -1;
        Resource kind = Resource::Media;
    };
    // Bytes that unclaimed prefetched transfers may hold before they are
    // paused until the caller claims one.
    static constexpr std::int64_t kPrefetchBudget = 64 * 1024 * 1024;

    // Reads "media-request-contexts" and "media-input" (their Failures
    // propagate) and makes `cacheDir`.
    Transport(std::shared_ptr<const Options> options, std::string sourceUrl, std::string cacheDir,
              std::shared_ptr<Control> control);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // The bytes `first`..`last` (-1: to the end) of a resource as a verified
    // file named after the resource and its content. `reuse` answers from
    // captured manifests and verified cache files and turns prefetching on.
    Response fetchResource(const std::string& url, std::int64_t first, std::int64_t last, bool reuse,
                           Resource kind = Resource::Media);
    void rememberCachedFile(const std::string& path);
    // The content digest fetchResource computed or verified for a file it
    // returned, once, so that a commit need not read the file again.
    std::optional<std::string> takeDigest(const std::string& path);
    void indexPlaylist(const Response& response);
    void prefetchFollowing(const std::string& key);
    // Queues `wanted` in its order (replacing what was queued before) and
    // keeps transfers of it running: at most prefetchSlots() at once, at
    // most twice that many finished or not before the caller claims them,
    // and no new one while the budget is used up. A fetchResource of the
    // same resource claims the transfer, so the caller still receives
    // everything in the order it asks for it.
    void prefetchAhead(const std::vector<Ahead>& wanted);
    // Lets the prefetched transfers go on while the caller works between
    // fetches: ended ones free their slots for the next wanted resources.
    void pump();
    // Drops every unclaimed transfer and its partial file; after a stop, those
    // that ended whole stay in the cache for the next run (claimKept).
    void cancelPrefetch();
    // A clear version of an HLS segment: decrypted with the plan's keys, a
    // remembered key or the key at `keyUrl` (fetched into memory, never stored).
    std::string decrypt(const std::string& path, const std::string& keyUrl, const AesBlock& iv, bool reuse,
                        const std::string& initPath);
    void resetCaches();

    // The request layer.
    // `source` says where the URL came from (the address guard's rule); by
    // default the user's for the source URL and the presentation's for the rest.
    std::unique_ptr<Request> open(const std::string& url, std::int64_t first, std::int64_t last,
                                  const std::string& path, Resource kind = Resource::Media,
                                  std::optional<http::UrlSource> source = std::nullopt);
    void schedule(Request& request);
    bool resendFresh(Request& request);
    void finish(Request& request);
    Response checkResponse(Request& request, const std::string& url, std::int64_t first, std::int64_t last,
                           const std::string& path);
    Response fetch(const std::string& url, std::int64_t first, std::int64_t last, const std::string& path,
                   Resource kind = Resource::Media);
    std::optional<Response> prefetch(const std::string& key, const std::string& url, std::int64_t first,
                                     std::int64_t last, const std::string& path);

    std::size_t inflightCount() const { return inflight_.size(); }
    std::size_t prefetchSlots() const { return static_cast<std::size_t>(prefetchSlots_); }
    std::int64_t prefetchedBytes() const { return aheadBytes_; }
    // For tests: a smaller budget than kPrefetchBudget.
    void setPrefetchBudget(std::int64_t bytes) { prefetchBudget_ = bytes; }

private:
    friend struct Request;

    Response fetchInto(const std::string& url, std::int64_t first, std::int64_t last, const std::string& path,
                       Resource kind, std::string* memory);
    AesBlock fetchKey(const std::string& keyUrl, bool reuse);
    void waitBeforeRetry(std::int64_t seconds);
    void noteDigest(const std::string& path, const std::string& digest);
    void startAhead(const std::string& key, const Ahead& resource);
    void keepFinishedAhead() noexcept;
    std::optional<Response> claimKept(const std::string& key, const std::string& url,
                                      const std::string& path);
    void fillAhead();
    // One non-blocking round of the multi handle: sends what was scheduled,
    // collects ended transfers and refills the prefetch slots. False when the
    // multi handle failed.
    bool drive();
    void claim(Request& request);

    std::shared_ptr<const Options> options_;
    std::string sourceUrl_;
    std::string cacheDir_;
    std::shared_ptr<Control> control_;
    // Outlives every request, whose bodies it digests.
    DigestWorker digests_;
    CURLM* multi_ = nullptr;
    CURLSH* share_ = nullptr;
    std::string cookieMemo_;
    std::vector<RequestContext> contexts_;
    InputPlan plan_;
    std::map<CURL*, CURLcode> results_;
    RateLimiter limiter_;
    std::vector<CURL*> paused_;
    std::set<std::string> servedCaptures_;
    std::map<std::string, std::string> verifiedFiles_;
    // Keys of bodies an earlier run received whole ahead of its commits and
    // kept as "<key>.ahead": claimed, never started ahead again.
    std::set<std::string> kept_;
    // Path to content digest of files fetchResource returned and no commit took yet.
    std::map<std::string, std::string> fileDigests_;
    std::map<std::string, std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>> playlistEntries_;
    std::map<std::string, std::pair<std::string, std::size_t>> segmentPositions_;
    std::map<std::string, std::unique_ptr<Request>> inflight_;
    std::int64_t stallNs_ = 0;  // "timeout": a body that stops for this long has stalled
    int prefetchSlots_ = 0;
    std::int64_t prefetchBudget_ = kPrefetchBudget;
    std::int64_t aheadBytes_ = 0;
    // Prefetched transfers paused because the budget was used up.
    std::vector<CURL*> held_;
    // Resources wanted ahead and not started yet, by cache key, in order.
    std::vector<std::pair<std::string, Ahead>> queued_;
    std::map<std::string, InputKey> rememberedKeys_;
    // Keys fetched from the network, by key URL; memory only, wiped on destruction.
    std::map<std::string, AesBlock> fetchedKeys_;
    // Where the URLs the presentation names come from: a document served by a
    // local or by a public address, known once the source URL was fetched.
    // Until then (and for collections, whose URLs the user gave) they count
    // as the user's.
    std::optional<http::UrlSource> documentSource_;
};

}  // namespace quarn::media
