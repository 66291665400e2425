#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/Gid.h"
#include "core/Json.h"
#include "ed2k/SearchQuery.h"

namespace quarn::ed2k {

class Network;

struct SearchSession {
    SearchQuery query;
    std::vector<SearchResult> results;
    std::int64_t deadline = 0;
    std::int64_t finishedAt = 0;
    bool moreResults = false;
    bool active = true;
    bool serverSent = false;
    bool kadStarted = false;  // a Kad keyword lookup runs or ran for it
};

// The keyword searches users started, each under a GID of its own, with the
// results of the server and Kad in one list. The server does not say which
// request a reply answers, so its replies go to the search sent last.
// Event-loop thread only; times are steady-clock nanoseconds.
class SearchManager {
public:
    explicit SearchManager(Network& network);

    // Throws Error BadInput when the query cannot be put on the wire; such a
    // search is never registered.
    Gid start(const SearchQuery& query, std::uint64_t timeoutSeconds);
    bool requestMore(Gid gid);
    bool remove(Gid gid);
    void onServerResults(const SearchReply& reply);
    void addKadResults(Gid gid, const std::vector<SearchResult>& results);
    void tick(std::int64_t now);

    bool hasActiveSearch() const;
    bool hasMoreResults() const;
    std::uint64_t resultCount() const;
    std::optional<Json> resultsJson(Gid gid) const;
    const SearchSession* find(Gid gid) const;

private:
    void submit(Gid gid, SearchSession& session);
    static bool kadPending(const SearchSession& session);
    void merge(SearchSession& session, const std::vector<SearchResult>& results);

    Network& network_;
    std::map<Gid, SearchSession> sessions_;
    Gid currentGid_ = 0;
    bool currentValid_ = false;
};

}  // namespace quarn::ed2k
