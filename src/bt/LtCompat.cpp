/*
 * Loads a torrent from memory under libtorrent's decode limits, then enforces the buffer size,
 * directory depth and renamed-duplicate limits itself, throwing on the first one exceeded.
 */
#include "bt/LtCompat.h"

#include <algorithm>
#include <libtorrent/error_code.hpp>
#include <stdexcept>

namespace quarn::bt::compat {

lt::add_torrent_params loadTorrentBuffer(std::string_view bytes, const LoadTorrentLimits& limits) {
    // Checked before decoding, so an oversized buffer is never parsed at all.
    if (bytes.size() > static_cast<std::size_t>(limits.max_buffer_size))
        throw lt::system_error(lt::errors::metadata_too_large);
    lt::load_torrent_limits ltLimits;
    ltLimits.max_buffer_size = limits.max_buffer_size;
    ltLimits.max_pieces = limits.max_pieces;
    ltLimits.max_decode_depth = limits.max_decode_depth;
    ltLimits.max_decode_tokens = limits.max_decode_tokens;
    auto params = lt::load_torrent_buffer(
        lt::span<char const>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())), ltLimits);
    // Without metadata there are no file paths to check.
    if (!params.ti) return params;

    // 2.0.8 has already renamed repeated names (ignoring letter case) while
    // loading; the renamed ones are those that differ from the original list.
    const lt::file_storage& files = params.ti->files();
    const lt::file_storage& original = params.ti->orig_files();
    int renamed = 0;
    for (lt::file_index_t i : files.file_range()) {
        std::string path = files.file_path(i);
        // Depth counts separators: "a/b/c" has two, so a max_directory_depth of 1 throws.
        if (std::count(path.begin(), path.end(), '/') > limits.max_directory_depth)
            throw std::runtime_error("the torrent's directory tree is too deep");
        // When orig_files() is the same object as files(), nothing was renamed and no path is
        // compared; otherwise each differing path counts once, so with a limit of 2 the third
        // renamed file throws.
        if (&files != &original && path != original.file_path(i) &&
            ++renamed > limits.max_duplicate_filenames)
            throw std::runtime_error("too many duplicate filenames");
    }
    return params;
}

}  // namespace quarn::bt::compat
