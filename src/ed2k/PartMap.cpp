/*
 * Tracks a download split into kPartSize parts: which parts are verified, which byte ranges are
 * written, and which blocks are out on request to which peer, and picks the next blocks to ask a
 * peer for. setVerified and clearVerified add or remove a whole part in written, so a verified
 * part reads as fully written. pickBlocks ranks the parts a peer can supply, and takeFreeBlocks
 * then carves block-aligned ranges out of each part's unwritten, unrequested bytes. Each carved
 * range is stored as a Request in requests until releaseRequest or releaseAll drops it. A
 * recovering part goes to one owner at a time.
 */
#include "ed2k/PartMap.h"

#include <algorithm>
#include <random>

namespace quarn::ed2k {
namespace {

// Measured in the same nanoseconds as Request::time, this is five seconds: on pickBlocks' second
// pass, another peer's request older than this no longer blocks its bytes.
constexpr std::int64_t kTakeOverAge = 5'000'000'000;
// A last part shorter than this also makes the part before it a preview part.
constexpr std::int64_t kShortLastPart = 3242666;

std::minstd_rand& generator() {
    // Each thread has its own engine, seeded from random_device reduced modulo 2147483647 and kept
    // nonzero; its draws only break ties among the candidates.
    thread_local std::minstd_rand engine([] {
        std::random_device device;
        auto seed = static_cast<std::uint32_t>(device() % 2147483647u);
        return seed == 0 ? 1u : seed;
    }());
    return engine;
}

}  // namespace

PartMap::PartMap(std::int64_t size_) : size(size_) {
    // Rounds up, so a size of two and a half parts gives three entries; a size of zero or less
    // gives none.
    verified.assign(size > 0 ? static_cast<std::size_t>((size + kPartSize - 1) / kPartSize) : 0, false);
}

std::pair<std::int64_t, std::int64_t> PartMap::partRange(std::size_t i) const {
    std::int64_t start = static_cast<std::int64_t>(i) * kPartSize;
    // The last part is cut off at size, so it may be shorter than kPartSize.
    return {start, std::min(size, start + kPartSize)};
}

// Callers pass offsets below size, which is why markWritten passes end - 1 rather than end.
std::size_t PartMap::partIndex(std::int64_t offset) const {
    return static_cast<std::size_t>(offset / kPartSize);
}

bool PartMap::isComplete() const {
    return std::all_of(verified.begin(), verified.end(), [](bool v) { return v; });
}

std::int64_t PartMap::completedBytes() const {
    return written.total();
}

// Clamps the range to [0, size) and checks only the parts this write touches, returning the lowest
// one that is now fully written and not yet verified; an empty range after clamping returns
// nothing and records nothing.
std::optional<std::size_t> PartMap::markWritten(std::int64_t begin, std::int64_t end) {
    begin = std::max<std::int64_t>(begin, 0);
    end = std::min(end, size);
    if (begin >= end) return std::nullopt;
    written.add(begin, end);
    for (std::size_t i = partIndex(begin); i <= partIndex(end - 1); ++i) {
        auto [start, stop] = partRange(i);
        if (!verified[i] && written.contains(start, stop)) return i;
    }
    return std::nullopt;
}

void PartMap::setVerified(std::size_t i) {
    if (i >= verified.size()) return;
    // Verifying a part also ends its recovery and marks all of its bytes written.
    verified[i] = true;
    recovering.erase(i);
    auto [start, end] = partRange(i);
    written.add(start, end);
}

void PartMap::clearVerified(std::size_t i) {
    if (i >= verified.size()) return;
    // Also removes the part's written bytes so that it is fetched anew; requests and recovering
    // are left alone.
    verified[i] = false;
    auto [start, end] = partRange(i);
    written.remove(start, end);
}

void PartMap::markRecovering(std::size_t i) {
    // Inserts the part, or resets its fetcher to null, so that any peer may take it next.
    if (i < verified.size()) recovering[i] = nullptr;
}

bool PartMap::wanted(std::size_t i, const std::vector<bool>& peerParts) const {
    // i must be below verified.size(): it is used unchecked.
    if (verified[i]) return false;
    auto [start, end] = partRange(i);
    if (written.contains(start, end)) return false;
    // An empty peerParts means the peer has every part; an index past the end of a shorter
    // bitfield counts as absent.
    return peerParts.empty() || (i < peerParts.size() && peerParts[i]);
}

bool PartMap::wantsFrom(const std::vector<bool>& peerParts) const {
    for (std::size_t i = 0; i < verified.size(); ++i) {
        if (wanted(i, peerParts)) return true;
    }
    return false;
}

PartMap::Blocks PartMap::pickBlocks(const Client* owner, const std::vector<bool>& peerParts,
                                    std::size_t maxBlocks, const std::vector<std::uint32_t>& availability,
                                    bool preview, std::int64_t now) {
    // Sorted ascending, so these come first: parts where this owner already holds requests, then
    // preview parts, then parts already started, then rarer parts, with the random value as the
    // last tie-break.
    struct Candidate {
        std::size_t part;
        int notMine;
        int notPreview;
        int untouched;
        std::uint32_t availability;
        std::uint32_t random;
        auto key() const { return std::tie(notMine, notPreview, untouched, availability, random); }
    };
    std::size_t parts = verified.size();
    std::vector<std::size_t> previewParts;
    if (parts > 0) {
        previewParts = {0, parts - 1};
        auto [lastStart, lastEnd] = partRange(parts - 1);
        // When there is a single part, both entries are part 0.
        if (parts >= 2 && lastEnd - lastStart < kShortLastPart) previewParts.push_back(parts - 2);
    }
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < parts; ++i) {
        if (!wanted(i, peerParts)) continue;
        // Skips a recovering part that another peer is fetching.
        if (auto r = recovering.find(i); r != recovering.end() && r->second && r->second != owner) continue;
        auto [start, end] = partRange(i);
        bool mine = false;
        bool requested = false;
        // requests is keyed by start offset, so only the requests that begin inside this part are
        // seen.
        for (auto it = requests.lower_bound(start); it != requests.end() && it->first < end; ++it) {
            requested = true;
            mine = mine || it->second.owner == owner;
        }
        bool isPreview =
            preview && std::find(previewParts.begin(), previewParts.end(), i) != previewParts.end();
        candidates.push_back(
            {i, mine ? 0 : 1, isPreview ? 0 : 1, !requested && written.coveredWithin(start, end) == 0 ? 1 : 0,
             i < availability.size() ? availability[i] : 0, static_cast<std::uint32_t>(generator()())});
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.key() < b.key(); });

    Blocks blocks;
    // The first pass honours every request; only when it yields nothing does the second pass let
    // this owner overlap other peers' stale requests.
    for (bool takeOver : {false, true}) {
        for (const auto& candidate : candidates) {
            if (blocks.size() >= maxBlocks) break;
            const std::size_t before = blocks.size();
            takeFreeBlocks(candidate.part, owner, maxBlocks, takeOver, now, blocks);
            if (blocks.size() > before)
                if (auto r = recovering.find(candidate.part); r != recovering.end()) r->second = owner;
        }
        if (!blocks.empty()) break;
    }
    return blocks;
}

void PartMap::takeFreeBlocks(std::size_t part, const Client* owner, std::size_t maxBlocks, bool takeOver,
                             std::int64_t now, Blocks& out) {
    auto [partStart, partEnd] = partRange(part);
    // A request blocks its bytes unless this is the takeover pass, it belongs to another peer, and
    // it is at least kTakeOverAge old.
    auto counts = [&](const Request& request) {
        return request.owner == owner || !takeOver || now - request.time < kTakeOverAge;
    };
    std::int64_t position = partStart;
    while (out.size() < maxBlocks) {
        auto gap = written.firstGap(position, partEnd);
        if (!gap) return;
        auto [gapStart, gapEnd] = *gap;
        // Walk the counting requests in start order to the first byte none covers.
        std::int64_t free = gapStart;
        std::int64_t nextRequest = gapEnd;
        // Requests that end at or before free are skipped; a counting request that starts at or
        // before free moves free to its end.
        for (auto it = requests.lower_bound(partStart); it != requests.end() && it->first < gapEnd; ++it) {
            if (!counts(it->second) || it->second.end <= free) continue;
            if (it->first <= free) {
                free = it->second.end;
            } else {
                nextRequest = it->first;
                break;
            }
        }
        // The whole gap is already requested, so the search goes on after it.
        if (free >= gapEnd) {
            position = gapEnd;
            continue;
        }
        // The next block boundary past free, counted from partStart: with 100-byte blocks and free
        // 150 bytes into the part, the boundary is at 200.
        std::int64_t boundary = partStart + ((free - partStart) / kBlockSize + 1) * kBlockSize;
        // A block stops at the first of the block boundary, the next counting request, or the end
        // of the gap.
        std::int64_t end = std::min({boundary, nextRequest, gapEnd});
        requests.emplace(free, Request{end, owner, now});
        out.emplace_back(free, end);
        position = end;
    }
}

void PartMap::releaseRequest(const Client* owner, std::int64_t start) {
    // Several requests can share a start offset; only the first of them that this owner holds is
    // removed.
    auto [first, last] = requests.equal_range(start);
    for (auto it = first; it != last; ++it) {
        if (it->second.owner == owner) {
            requests.erase(it);
            return;
        }
    }
}

void PartMap::releaseAll(const Client* owner) {
    std::erase_if(requests, [owner](const auto& entry) { return entry.second.owner == owner; });
    // Parts this owner was recovering go back to having no fetcher, so another peer may take them.
    for (auto& [part, fetcher] : recovering)
        if (fetcher == owner) fetcher = nullptr;
}

}  // namespace quarn::ed2k
