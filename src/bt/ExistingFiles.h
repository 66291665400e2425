#pragma once

// A torrent's files that are already on disk before its first add: which of
// them hold some of its data (libtorrent's check adopts those) and which are
// someone else's files that happen to carry the same names.
// Blocking file reads: runs on the worker pool.

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/torrent_info.hpp>
#include <string>
#include <vector>

namespace quarn::bt {

struct ExistingFile {
    lt::file_index_t index;
    std::string path;  // absolute
};

// The files of `files` that exist and are not the torrent's data: larger than
// the torrent's file, not a regular file, or without a single piece touching
// them that verifies against the metadata. `paths` gives every file's
// absolute path, in file order. A v2 torrent's piece hashes are the files'
// piece layers, which loading moves out of the metadata into `pieceLayers`
// (per file; empty for a file that fits in one piece).
std::vector<ExistingFile> foreignFiles(const lt::torrent_info& info, const std::vector<std::string>& paths,
                                       const std::vector<lt::file_index_t>& files,
                                       const std::vector<std::vector<lt::sha256_hash>>& pieceLayers);

// The piece layers of `params`' files, from the metadata or from the trees
// that loading the torrent filled in.
std::vector<std::vector<lt::sha256_hash>> pieceLayersOf(const lt::add_torrent_params& params);

}  // namespace quarn::bt
