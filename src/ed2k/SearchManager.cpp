/*
 * Runs keyword searches as sessions keyed by a Gid, each fed from the server and from Kad. start
 * checks the query, picks an unused gid and submits it. Server replies carry no gid, so they go to
 * the one session recorded in currentGid_ while currentValid_ holds; each submit that reaches the
 * server moves that mark. Kad results arrive with their gid. tick retries halves that were not
 * sent, ends sessions at their deadline and erases them an hour later; merge filters and
 * deduplicates every result by hash.
 */
#include "ed2k/SearchManager.h"

#include <algorithm>

#include "core/Engine.h"
#include "core/Error.h"
#include "core/Text.h"
#include "ed2k/Network.h"
#include "ed2k/ServerSession.h"
#include "ed2k/kad/Kad.h"

namespace quarn::ed2k {

namespace {

// Results of an ended session stay readable this long before tick erases it.
constexpr std::int64_t kKeepAfterEnd = 3600 * kSecond;
// Time requestMore gives a session to gather the server's next batch.
constexpr std::int64_t kMoreResultsTime = 30 * kSecond;
// Caps distinct results per session; once full, merge still updates the counts of known hashes.
constexpr std::size_t kMaxResults = 2000;

// A zero minSize or maxSize means no bound; the extension test ignores case and is skipped when
// the query's extension is empty. Example: minSize 100 and length 50 filter the result out.
bool filteredOut(const SearchQuery& query, const SearchResult& result) {
    if (query.minSize > 0 && result.length < query.minSize) return true;
    if (query.maxSize > 0 && result.length > query.maxSize) return true;
    if (result.sourceCount < query.minSourceCount) return true;
    if (result.completeSourceCount < query.minCompleteSourceCount) return true;
    return !query.extension.empty() && !iequals(result.extension, query.extension);
}

// Sizes, counts and bitrate are emitted as decimal strings; the other fields are copied as they
// are.
Json resultJson(const SearchResult& result) {
    Json object = Json::object();
    object["hash"] = toHex(result.hash);
    object["name"] = result.name;
    object["length"] = std::to_string(result.length);
    object["sourceCount"] = std::to_string(result.sourceCount);
    object["completeSourceCount"] = std::to_string(result.completeSourceCount);
    object["fileType"] = result.fileType;
    object["extension"] = result.extension;
    object["mediaArtist"] = result.mediaArtist;
    object["mediaAlbum"] = result.mediaAlbum;
    object["mediaTitle"] = result.mediaTitle;
    object["mediaLength"] = result.mediaLength;
    object["mediaBitrate"] = std::to_string(result.mediaBitrate);
    object["mediaCodec"] = result.mediaCodec;
    object["sourceNetwork"] = result.sourceNetwork;
    object["ed2kLink"] = result.ed2kLink;
    return object;
}

}  // namespace

SearchManager::SearchManager(Network& network) : network_(network) {}

Gid SearchManager::start(const SearchQuery& query, std::uint64_t timeoutSeconds) {
    // A query the wire form refuses would fail again at every later submission;
    // it is refused here, once, before it becomes a search.
    try {
        // Encoded only to validate; the result is discarded.
        encodeSearchExpression(query, true);
    } catch (const ProtocolError& error) {
        throw Error(ErrorCode::BadInput, error.what());
    }
    Gid gid = newGid();
    while (sessions_.count(gid) || network_.engine().findTask(gid)) gid = newGid();
    SearchSession& session = sessions_[gid];
    session.query = query;
    // The deadline is in steady time; timeoutSeconds of 0 puts it at the present moment.
    session.deadline = steadyNow() + static_cast<std::int64_t>(timeoutSeconds) * kSecond;
    submit(gid, session);
    return gid;
}

// Each half is sent at most once. A successful server send makes this the current session, so
// later server replies go to it and no longer to any earlier search.
void SearchManager::submit(Gid gid, SearchSession& session) {
    if (!session.serverSent && network_.session().sendSearch(session.query)) {
        session.serverSent = true;
        currentGid_ = gid;
        currentValid_ = true;
    }
    if (!session.kadStarted) session.kadStarted = network_.kad().searchKeyword(gid, session);
}

bool SearchManager::kadPending(const SearchSession& session) {
    // A query without a usable Kad word has no Kad part to retry.
    return !session.kadStarted && !kadKeyword(session.query).empty();
}

// Only the current session, and only when the server announced more, can ask again. The flag is
// cleared before the send, so a failed send still uses it up.
bool SearchManager::requestMore(Gid gid) {
    auto it = sessions_.find(gid);
    if (it == sessions_.end() || !currentValid_ || currentGid_ != gid || !it->second.moreResults)
        return false;
    it->second.moreResults = false;
    it->second.active = true;
    it->second.deadline = steadyNow() + kMoreResultsTime;
    return network_.session().requestMoreResults();
}

// Clearing the current mark stops later server replies from landing nowhere meaningful; Kad
// lookups are cancelled even when no session exists.
bool SearchManager::remove(Gid gid) {
    if (currentValid_ && currentGid_ == gid) currentValid_ = false;
    network_.kad().cancelKeywordLookups(gid);
    return sessions_.erase(gid) > 0;
}

void SearchManager::onServerResults(const SearchReply& reply) {
    if (!currentValid_) return;
    auto it = sessions_.find(currentGid_);
    if (it == sessions_.end()) return;
    merge(it->second, reply.results);
    // Each reply overwrites the flag, so only the latest reply decides.
    it->second.moreResults = reply.moreResults;
}

void SearchManager::addKadResults(Gid gid, const std::vector<SearchResult>& results) {
    auto it = sessions_.find(gid);
    // Results for a removed or expired gid are dropped.
    if (it != sessions_.end()) merge(it->second, results);
}

void SearchManager::merge(SearchSession& session, const std::vector<SearchResult>& results) {
    for (const SearchResult& result : results) {
        if (result.hash.size() != 16 || filteredOut(session.query, result)) continue;
        auto known = std::find_if(session.results.begin(), session.results.end(),
                                  [&](const SearchResult& r) { return r.hash == result.hash; });
        if (known != session.results.end()) {
            // Example: a known result with 5 sources meets one from the other network with 8; it
            // keeps 8 and its network becomes "both".
            known->sourceCount = std::max(known->sourceCount, result.sourceCount);
            known->completeSourceCount = std::max(known->completeSourceCount, result.completeSourceCount);
            if (known->sourceNetwork != result.sourceNetwork) known->sourceNetwork = "both";
            continue;
        }
        if (session.results.size() >= kMaxResults) continue;
        SearchResult added = result;
        Link link;
        link.name = added.name;
        link.size = static_cast<std::uint64_t>(added.length);
        link.hash = added.hash;
        link.sources = added.sources;
        added.ed2kLink = formatFileLink(link);
        session.results.push_back(std::move(added));
    }
}

void SearchManager::tick(std::int64_t now) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        const Gid gid = it->first;
        SearchSession& session = it->second;
        // The deadline is checked before any retry, so an expired session is not resubmitted.
        if (session.active) {
            if (now >= session.deadline) {
                session.active = false;
                session.finishedAt = now;
                network_.kad().cancelKeywordLookups(gid);
            } else if (!session.serverSent || kadPending(session)) {
                submit(gid, session);
            }
        }
        // A session ended in this pass has finishedAt equal to now, so it is never erased in the
        // same pass.
        if (!session.active && now - session.finishedAt > kKeepAfterEnd) {
            if (currentValid_ && currentGid_ == gid) currentValid_ = false;
            // erase returns the next iterator, which keeps the loop valid.
            it = sessions_.erase(it);
            continue;
        }
        ++it;
    }
}

bool SearchManager::hasActiveSearch() const {
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [](const auto& entry) { return entry.second.active; });
}

bool SearchManager::hasMoreResults() const {
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [](const auto& entry) { return entry.second.moreResults; });
}

std::uint64_t SearchManager::resultCount() const {
    std::uint64_t count = 0;
    for (const auto& [gid, session] : sessions_) count += session.results.size();
    return count;
}

// The pointer stays valid until remove or tick erases the session.
const SearchSession* SearchManager::find(Gid gid) const {
    auto it = sessions_.find(gid);
    return it == sessions_.end() ? nullptr : &it->second;
}

std::optional<Json> SearchManager::resultsJson(Gid gid) const {
    auto it = sessions_.find(gid);
    if (it == sessions_.end()) return std::nullopt;
    const SearchSession& session = it->second;
    Json object = Json::object();
    object["gid"] = formatGid(gid);
    // Every inactive session reports "complete", including one that ended by timeout.
    object["status"] = session.active ? "active" : "complete";
    object["moreResults"] = session.moreResults;
    object["results"] = Json::array();
    for (const SearchResult& result : session.results) object["results"].push_back(resultJson(result));
    return object;
}

}  // namespace quarn::ed2k
