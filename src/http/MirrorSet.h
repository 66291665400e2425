#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/AddressGuard.h"
#include "http/RemoteVersion.h"

namespace quarn::http {

// What one mirror has shown of one IP family.
struct FamilyState {
    bool worked = false;
    bool failed = false;
    bool tried = false;
    double averageSpeed = 0;
};

// One source of an HTTP download's file.
struct Mirror {
    std::string uri;
    std::string resolvedUrl;
    // Where `uri` came from, and where the redirect to `resolvedUrl` did.
    UrlSource source = UrlSource::User;
    UrlSource resolvedSource = UrlSource::User;
    bool reResolving = false;
    int active = 0;
    int notFound = 0;
    int failures = 0;
    // When the last failure was counted: connections opened before it met
    // the same event (a restart drops them all at once) and count no more.
    std::int64_t lastFailure = 0;
    std::int64_t nextAllowed = 0;
    bool disabled = false;
    FamilyState ipv4, ipv6;
    bool used = false;
    // What it named the file by in its first answer, as sent: each later answer
    // of it is judged against these. `etag` and `lastModified` are the forms an
    // If-Range may carry, empty where they are weak or young.
    Validators shown;
    std::string etag, lastModified;
    int id = 0;  // stable across changes of the list; also the contributor bit
    // It answered with the length the download holds to.
    bool agrees = false;
    // It was dropped for naming a new version: a start over takes it back.
    bool changed = false;
    // The connections it serves at once when it refused more (0: no cap
    // seen), and when that was last lowered or raised.
    int cap = 0;
    std::int64_t capTime = 0;
    // When one of its connections last failed after it had brought data (0: never).
    std::int64_t lastCut = 0;
};

// The mirrors of one download and the bookkeeping of their use: which one a
// new connection goes to, over which IP family, what a failure costs, and
// when one may be dropped. Connections name a mirror by its id, which no
// insertion or removal changes. Event-loop thread only; no I/O.
class MirrorSet {
public:
    explicit MirrorSet(std::vector<std::string> uris);

    std::size_t size() const { return mirrors_.size(); }
    bool empty() const { return mirrors_.empty(); }
    const Mirror& front() const { return mirrors_.front(); }
    Mirror& operator[](std::size_t index) { return mirrors_[index]; }
    const Mirror& operator[](std::size_t index) const { return mirrors_[index]; }
    std::vector<Mirror>::iterator begin() { return mirrors_.begin(); }
    std::vector<Mirror>::iterator end() { return mirrors_.end(); }
    std::vector<Mirror>::const_iterator begin() const { return mirrors_.begin(); }
    std::vector<Mirror>::const_iterator end() const { return mirrors_.end(); }

    Mirror* byId(int id);
    const Mirror* byId(int id) const;
    int usable() const;
    bool anyUsable() const { return usable() > 0; }
    // Another mirror than `id` may still be used: `id` can be dropped.
    bool otherUsable(int id) const;
    // Another usable mirror answered with the download's length: a mirror that
    // disagrees is the odd one out, not a sign that the file changed.
    bool otherAgrees(int id) const;

    // Counters of one run of the download; disabled flags, resolved URLs and
    // IP family states outlive it.
    void resetCounters();
    // The file is written anew: mirrors dropped for naming a new version may
    // serve it.
    void takeBackChanged();

    // The mirror for a new connection: not disabled, below `perServer` open
    // connections and below its own cap, not backing off, not `waiting` for an answer; fewer
    // failures first, then fewer open connections, then list order. Mirrors
    // whose ids are in `skip` are passed over.
    std::optional<std::size_t> pick(std::int64_t now, std::int64_t perServer,
                                    const std::function<bool(const Mirror&)>& waiting,
                                    const std::vector<int>& skip = {}) const;

    // Removes the mirrors of `remove` that have no open connection (keeping in
    // `remove` only those removed) and inserts `add` at `position` (-1: end).
    void change(std::vector<std::string>& remove, const std::vector<std::string>& add, int position);

    // A failed request: counted, backed off when others can serve meanwhile,
    // and disabled once "max-tries" (`maxTries` > 0) failures are reached.
    void countFailure(Mirror& mirror, std::int64_t now, std::int64_t backOff, std::int64_t maxTries);

    // `mirror` refused a new connection while `serving` of its connections
    // delivered: it serves no more than that for a while.
    static void lowerCap(Mirror& mirror, int serving, std::int64_t now);
    // Caps are tried higher again every `interval`, doubling up to `perServer`.
    void raiseCaps(std::int64_t now, std::int64_t interval, std::int64_t perServer);
    // How many connections the usable mirrors take at once, each at most `perServer`.
    std::int64_t capacity(std::int64_t perServer) const;

    // Keeps what `mirror` named the file by, unless it already named it.
    // `strongEtag` and `strongLastModified` are the forms for an If-Range.
    static void remember(Mirror& mirror, const Validators& shown, std::string strongEtag,
                         std::string strongLastModified);

    // The validators a ranged request to `mirror` carries: the download's own
    // with one mirror; each mirror's own with several.
    std::pair<std::string, std::string> validators(const Mirror& mirror, const std::string& etag,
                                                   const std::string& lastModified) const;

private:
    std::vector<Mirror> mirrors_;
    int nextId_ = 0;
};

// The IP family a request to `mirror` is forced to: 0 (libcurl's choice), 4 or 6.
// `literal` says the host is an address; `hint` is the family of a connection
// being raced against.
int chooseFamily(const Mirror& mirror, int hint, bool disableIpv6, bool literal);

// Whether a failed request should go again over the other IP family; marks
// the family failed. `firstTime` is set when this failure is the one that
// switched it.
struct FamilyFailure {
    int family = 0;           // the family used, 0 when unknown
    bool pointsAtIt = false;  // the failure is of a kind a family can cause
    bool httpHint = false;    // only an HTTP answer hints at it
};
bool fallBackFamily(Mirror& mirror, const FamilyFailure& failure, bool& firstTime);

}  // namespace quarn::http
