#include "bt/TorrentInput.h"

#include <algorithm>
#include <string>

#include "core/Error.h"
#include "core/Text.h"

namespace quarn {

namespace bt {

bool looksLikeTorrent(std::string_view bytes) {
    return bytes.size() >= 3 && bytes.front() == 'd' && bytes.find("4:info") != std::string_view::npos;
}

}  // namespace bt

std::vector<std::int32_t> parseSelectFile(std::string_view text, int fileCount) {
    std::vector<std::int32_t> indexes;
    for (const std::string& rawPiece : split(text, ',')) {
        std::string_view piece = trim(rawPiece);
        if (piece.empty()) continue;
        auto dash = piece.find('-');
        auto first = parseNonNegative(piece.substr(0, dash));
        auto last = dash == std::string_view::npos ? first : parseNonNegative(piece.substr(dash + 1));
        if (!first || !last || *first < 1 || *last < *first || *last > fileCount)
            fail(ErrorCode::BadInput, "Invalid select-file entry {} for {} file(s)", piece, fileCount);
        for (auto index = *first; index <= *last; ++index)
            indexes.push_back(static_cast<std::int32_t>(index));
    }
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    return indexes;
}

}  // namespace quarn
