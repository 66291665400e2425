/*
 * Builds the list of resources the transport should start fetching early, and hands it over.
 * segmentsAhead takes each selected group's upcoming locations from the presentation's ahead() and
 * interleaves them round by round. prefetchSegments sizes that list from the transport's slot
 * count. A set of (url, first, last) keys drops repeats, such as one initialisation range shared
 * by several segments.
 */
#include "media/SegmentPrefetch.h"

#include <set>
#include <string>
#include <tuple>

namespace quarn::media {

std::vector<Transport::Ahead> segmentsAhead(client::Presentation& presentation,
                                            const std::vector<int>& groups, std::size_t count) {
    std::vector<std::vector<client::Location>> lists;
    for (int group : groups) lists.push_back(presentation.ahead(group, count, true));
    std::vector<Transport::Ahead> out;
    std::set<std::tuple<std::string, std::int64_t, std::int64_t>> seen;
    auto add = [&](const std::string& url, std::int64_t first, std::int64_t last, Resource kind) {
        // Nothing is added once `count` is reached, and a range already queued is skipped. For
        // example, two segments that share one init range yield that init once.
        if (out.size() < count && seen.emplace(url, first, last).second)
            out.push_back({url, first, last, kind});
    };
    // Round r takes the r-th location of every group's list. The loop ends when `count` is filled
    // or when no list has a location at that round.
    for (std::size_t round = 0; out.size() < count; ++round) {
        bool any = false;
        for (const auto& list : lists) {
            if (round >= list.size()) continue;
            any = true;
            const client::Location& where = list[round];
            // The intake refuses these before fetching them.
            if (where.encryption > 1) continue;
            if (!where.initUrl.empty()) add(where.initUrl, where.initFirst, where.initLast, Resource::Init);
            add(where.mediaUrl, where.first, where.last, Resource::Media);
        }
        if (!any) break;
    }
    return out;
}

void prefetchSegments(client::Presentation& presentation, const std::vector<int>& groups,
                      Transport& transport) {
    if (transport.prefetchSlots() == 0) return;
    // As many as the transport keeps, finished or not, and the one about to
    // be fetched.
    transport.prefetchAhead(segmentsAhead(presentation, groups, 2 * transport.prefetchSlots() + 1));
}

}  // namespace quarn::media
