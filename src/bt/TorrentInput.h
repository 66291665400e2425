#pragma once

// Torrent data and magnet links into libtorrent add parameters, and the
// per-download options about a torrent's files and trackers. Stateless: safe
// on any thread.

#include <cstdint>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/download_priority.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/torrent_info.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/Json.h"
#include "http/AddressGuard.h"

namespace quarn {

class Options;

namespace bt {

// "magnet:" in any letter case.
bool isMagnetLink(std::string_view text);
// A cheap look at the bytes; a torrent still has to load to be one.
bool looksLikeTorrent(std::string_view bytes);

// With metadata, within limits meant for hostile input, every file kept inside
// the download directory; throws Error BadTorrent.
lt::add_torrent_params loadTorrent(std::string_view bytes);
// Without metadata; throws Error BadMagnet.
lt::add_torrent_params parseMagnet(std::string_view text);

// The v1 hash in hex when there is one, else the v2 hash, else "".
std::string infoHashText(const lt::info_hash_t& hashes);
std::string magnetLink(const lt::add_torrent_params& params);

// One priority per file (pad files included) from "select-file" and
// "bt-file-priority"; throws Error BadInput. With `files`, a "select-file"
// entry must name a file the show-files list shows: not a pad file alone, nor
// a range of nothing else.
std::vector<lt::download_priority_t> filePriorities(const Options& options, int fileCount,
                                                    const lt::file_storage* files = nullptr);
// Drops the trackers of "bt-exclude-tracker", then appends those of
// "bt-tracker", each in a tier of its own.
void applyTrackerOptions(lt::add_torrent_params& params, const Options& options);
// Drops the trackers and web seeds the program's address rules refuse for
// URLs from `source` (its own RPC listener always; local addresses for a
// torrent from a remote document), each with a warning that names `gid`.
// libtorrent connects to them itself, past the guard of the HTTP client.
void dropRefusedUrls(lt::add_torrent_params& params, http::UrlSource source, std::string_view gid);

// Renames files by "index-out" when the metadata is known; throws Error BadInput.
// A torrent's hidden names lose their leading dot, said once: not again while
// `told` (when given) is set, which the notice sets.
void applyIndexOut(lt::add_torrent_params& params, const Options& options, bool* told = nullptr);

// More than one file apart from pad files: libtorrent gives a single-file v2
// torrent a trailing pad file, which does not make it a multi-file torrent.
bool isMultiFile(const lt::torrent_info& info);

// Name, mode, info hashes, total length and the files apart from pad files;
// `params` must have metadata.
Json describeTorrent(const lt::add_torrent_params& params);

}  // namespace bt

// The sorted, distinct 1-based indexes of a "select-file" value such as
// "3,1-2"; throws Error BadInput naming the first bad piece.
std::vector<std::int32_t> parseSelectFile(std::string_view text, int fileCount);

}  // namespace quarn
