/*
 * Holds the mirrors of one download in list order and decides where a new connection goes, how
 * failures and refused connections limit each mirror, and which IP family a request uses. Each
 * mirror's id comes from `nextId_` and is never reused, so connections find their mirror with
 * `byId` after the list changes. `pick` reads the counters that `countFailure`, `lowerCap` and
 * `raiseCaps` write. `resetCounters` clears them between runs. `chooseFamily` and `fallBackFamily`
 * read and update the per-family state of one mirror.
 */
#include "http/MirrorSet.h"

#include <algorithm>

namespace quarn::http {

MirrorSet::MirrorSet(std::vector<std::string> uris) {
    for (auto& uri : uris) {
        Mirror mirror;
        mirror.uri = std::move(uri);
        mirror.id = nextId_++;
        mirrors_.push_back(std::move(mirror));
    }
}

// Linear search. The returned pointer points into the vector, so `change` can invalidate it.
Mirror* MirrorSet::byId(int id) {
    for (auto& mirror : mirrors_) {
        if (mirror.id == id) return &mirror;
    }
    return nullptr;
}

const Mirror* MirrorSet::byId(int id) const {
    return const_cast<MirrorSet*>(this)->byId(id);
}

int MirrorSet::usable() const {
    return static_cast<int>(
        std::count_if(mirrors_.begin(), mirrors_.end(), [](const Mirror& m) { return !m.disabled; }));
}

bool MirrorSet::otherUsable(int id) const {
    return std::any_of(mirrors_.begin(), mirrors_.end(),
                       [&](const Mirror& m) { return m.id != id && !m.disabled; });
}

bool MirrorSet::otherAgrees(int id) const {
    return std::any_of(mirrors_.begin(), mirrors_.end(),
                       [&](const Mirror& m) { return m.id != id && !m.disabled && m.agrees; });
}

// Leaves `disabled`, `changed`, `used`, `lastCut`, `reResolving`, the URIs and sources, and the IP
// family states untouched.
void MirrorSet::resetCounters() {
    for (auto& mirror : mirrors_) {
        mirror.active = 0;
        mirror.notFound = 0;
        mirror.failures = 0;
        mirror.lastFailure = 0;
        mirror.nextAllowed = 0;
        mirror.shown = {};
        mirror.etag.clear();
        mirror.lastModified.clear();
        mirror.agrees = false;
        mirror.cap = 0;
        mirror.capTime = 0;
    }
}

void MirrorSet::takeBackChanged() {
    for (auto& mirror : mirrors_) {
        if (!mirror.changed) continue;
        mirror.changed = false;
        mirror.disabled = false;
    }
}

std::optional<std::size_t> MirrorSet::pick(std::int64_t now, std::int64_t perServer,
                                           const std::function<bool(const Mirror&)>& waiting,
                                           const std::vector<int>& skip) const {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < mirrors_.size(); ++i) {
        const Mirror& m = mirrors_[i];
        if (std::find(skip.begin(), skip.end(), m.id) != skip.end()) continue;
        // For example, with `perServer` 8, a cap of 3 allows 3 connections, and a cap of 0 allows
        // 8.
        const std::int64_t limit = m.cap > 0 ? std::min<std::int64_t>(perServer, m.cap) : perServer;
        if (m.disabled || m.active >= limit || m.nextAllowed > now) continue;
        // `waiting` is asked only for mirrors being resolved again; an empty function skips none.
        if (m.reResolving && waiting && waiting(m)) continue;
        // The strict comparisons keep the earlier mirror on a full tie, which gives list order as
        // the last criterion.
        if (!best || m.failures < mirrors_[*best].failures ||
            (m.failures == mirrors_[*best].failures && m.active < mirrors_[*best].active)) {
            best = i;
        }
    }
    return best;
}

void MirrorSet::change(std::vector<std::string>& remove, const std::vector<std::string>& add, int position) {
    // The predicate returns true for URIs it did not remove, because no mirror had that URI or
    // that mirror was busy, so `remove` ends holding only the removed ones. Each URI removes at
    // most its first match.
    std::erase_if(remove, [&](const std::string& uri) {
        auto it =
            std::find_if(mirrors_.begin(), mirrors_.end(), [&](const Mirror& m) { return m.uri == uri; });
        if (it == mirrors_.end() || it->active != 0) return true;
        mirrors_.erase(it);
        return false;
    });
    // Out-of-range positions clamp to the end; `at++` keeps `add` in its own order.
    std::size_t at = position < 0 ? mirrors_.size() : std::min<std::size_t>(position, mirrors_.size());
    for (const auto& uri : add) {
        Mirror mirror;
        mirror.uri = uri;
        mirror.id = nextId_++;
        mirrors_.insert(mirrors_.begin() + static_cast<std::ptrdiff_t>(at++), std::move(mirror));
    }
}

void MirrorSet::countFailure(Mirror& mirror, std::int64_t now, std::int64_t backOff, std::int64_t maxTries) {
    ++mirror.failures;
    // `size` counts disabled mirrors too, so a single mirror is retried at once.
    if (mirrors_.size() >= 2) mirror.nextAllowed = now + backOff;
    if (maxTries > 0 && mirror.failures >= maxTries) mirror.disabled = true;
}

void MirrorSet::lowerCap(Mirror& mirror, int serving, std::int64_t now) {
    // The cap is at least 1, because 0 would mean no cap at all.
    mirror.cap = std::max(serving, 1);
    mirror.capTime = now;
}

void MirrorSet::raiseCaps(std::int64_t now, std::int64_t interval, std::int64_t perServer) {
    for (auto& mirror : mirrors_) {
        if (mirror.cap <= 0 || now - mirror.capTime <= interval) continue;
        // For example, with `perServer` 8, a cap of 3 becomes 6, and the next step (12 ≥ 8)
        // removes the cap.
        mirror.cap = mirror.cap * 2 >= perServer ? 0 : mirror.cap * 2;
        mirror.capTime = now;
    }
}

std::int64_t MirrorSet::capacity(std::int64_t perServer) const {
    std::int64_t sum = 0;
    for (const auto& m : mirrors_) {
        if (!m.disabled) sum += m.cap > 0 ? std::min<std::int64_t>(perServer, m.cap) : perServer;
    }
    return sum;
}

void MirrorSet::remember(Mirror& mirror, const Validators& shown, std::string strongEtag,
                         std::string strongLastModified) {
    // Only the first answer is kept; a mirror with neither validator shown stays open to a later
    // one.
    if (!mirror.shown.etag.empty() || !mirror.shown.lastModified.empty()) return;
    mirror.shown = shown;
    mirror.etag = std::move(strongEtag);
    mirror.lastModified = std::move(strongLastModified);
}

std::pair<std::string, std::string> MirrorSet::validators(const Mirror& mirror, const std::string& etag,
                                                          const std::string& lastModified) const {
    // With a single mirror, the caller's validators are returned.
    if (mirrors_.size() < 2) return {etag, lastModified};
    return {mirror.etag, mirror.lastModified};
}

int chooseFamily(const Mirror& mirror, int hint, bool disableIpv6, bool literal) {
    if (disableIpv6 || literal) return 0;
    const FamilyState& v4 = mirror.ipv4;
    const FamilyState& v6 = mirror.ipv6;
    // When exactly one family failed, the other is forced.
    if (v4.failed != v6.failed) return v4.failed ? 6 : 4;
    if (v4.failed && v6.failed) return 0;
    // When racing a connection of one family, the other is forced only once it has worked;
    // otherwise libcurl chooses.
    if (hint == 4) return v6.worked ? 6 : 0;
    if (hint == 6) return v4.worked ? 4 : 0;
    if (v4.worked != v6.worked) {
        const bool otherTried = v4.worked ? v6.tried : v4.tried;
        // When one family worked and the other was never tried, the untried one is forced so it
        // gets tried; once tried, the working one is kept.
        if (!otherTried) return v4.worked ? 6 : 4;
        return v4.worked ? 4 : 6;
    }
    if (!v4.worked) return 0;
    if (v4.averageSpeed > 0 && v6.averageSpeed > 0) {
        // Only a speed gap of more than four times forces the faster family.
        if (v4.averageSpeed > 4 * v6.averageSpeed) return 4;
        if (v6.averageSpeed > 4 * v4.averageSpeed) return 6;
    }
    return 0;
}

bool fallBackFamily(Mirror& mirror, const FamilyFailure& failure, bool& firstTime) {
    firstTime = false;
    if (failure.family != 4 && failure.family != 6) return false;
    if (!failure.pointsAtIt) return false;
    FamilyState& mine = failure.family == 4 ? mirror.ipv4 : mirror.ipv6;
    FamilyState& other = failure.family == 4 ? mirror.ipv6 : mirror.ipv4;
    // When the other family already failed too, both are marked failed and there is no retry.
    if (other.failed) {
        mine.failed = true;
        return false;
    }
    // There is no switch when this family has worked before, or when only an HTTP answer hints at
    // it and the other family never worked.
    if (mine.worked || (failure.httpHint && !other.worked)) return false;
    // `firstTime` is true only for the failure that first marks this family failed.
    if (!mine.failed) {
        mine.failed = true;
        firstTime = true;
    }
    return true;
}

}  // namespace quarn::http
