#pragma once

// Recognising torrent input and choosing files by index. Stateless: safe on
// any thread.

#include <cstdint>
#include <string_view>
#include <vector>

namespace quarn {

namespace bt {

// A cheap look at the bytes; a torrent still has to load to be one.
bool looksLikeTorrent(std::string_view bytes);

}  // namespace bt

// The sorted, distinct 1-based indexes of a "select-file" value such as
// "3,1-2"; throws Error BadInput naming the first bad piece.
std::vector<std::int32_t> parseSelectFile(std::string_view text, int fileCount);

}  // namespace quarn
