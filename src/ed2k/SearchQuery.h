#pragma once

// The byte-level side of keyword searches shared by the server and Kad roads:
// the query, its search expression, the server's result message and the
// mapping of result tags. Pure functions: safe on any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ed2k/Link.h"
#include "ed2k/Wire.h"

namespace quarn::ed2k {

struct SearchQuery {
    std::string keyword;
    std::string fileType;
    std::string extension;
    std::int64_t minSize = 0;  // 0 or less: none
    std::int64_t maxSize = 0;  // 0 or less: none
    std::uint32_t minSourceCount = 0;
    std::uint32_t minCompleteSourceCount = 0;
};

struct SearchResult {
    std::string hash;  // 16 raw bytes
    std::string name;
    std::int64_t length = 0;
    std::uint32_t sourceCount = 0;
    std::uint32_t completeSourceCount = 0;
    std::string fileType;
    std::string extension;
    std::string mediaArtist;
    std::string mediaAlbum;
    std::string mediaTitle;
    std::string mediaLength;
    std::uint32_t mediaBitrate = 0;
    std::string mediaCodec;
    std::string sourceNetwork;  // "server", "kad" or "both"
    std::string ed2kLink;
    std::vector<Endpoint> sources;
};

struct SearchReply {
    std::vector<SearchResult> results;
    bool moreResults = false;
};

// Throws ProtocolError for an empty or over-long keyword or tag value.
std::string encodeSearchExpression(const SearchQuery& query, bool largeFiles);
// True when the whole payload was read; a cut-off field throws ProtocolError.
bool parseSearchReply(const std::string& payload, const std::string& sourceNetwork, SearchReply& out);
void applyResultTag(SearchResult& result, const Tag& tag, std::uint64_t& sizeLow, std::uint64_t& sizeHigh);
// False, with the result unchanged, when the size is negative as a signed number.
bool completeSearchResult(SearchResult& result, std::uint64_t sizeLow, std::uint64_t sizeHigh,
                          const std::string& sourceNetwork);

std::string kadKeyword(const SearchQuery& query);
std::string kadKeywordId(const SearchQuery& query);
std::vector<SearchResult> kadSearchResults(
    const std::vector<std::pair<std::string, std::vector<Tag>>>& entries, const std::string& sourceNetwork);

}  // namespace quarn::ed2k
