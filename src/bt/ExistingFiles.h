#pragma once

// A torrent's files that are already on disk before its first add: which of
// them hold some of its data (libtorrent's check adopts those) and which are
// someone else's files that happen to carry the same names. Each name the
// download writes is claimed by creating it, exclusively, before libtorrent is
// given the torrent: another process or task of this run that wants the same
// name finds it taken. Blocking file work: runs on the worker pool.

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/torrent_info.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quarn::bt {

// Why a file at a torrent's name is not the torrent's.
enum class ForeignReason { NoneOfItsData, Larger, NotRegular };

// What claiming one file's name came to.
struct FileClaim {
    lt::file_index_t index;
    std::string path;                    // absolute; the name asked for
    std::optional<ForeignReason> taken;  // set when another file held that name
    std::string claimed;                 // the name this download writes; empty when none
    bool created = false;                // `claimed` was made by this claim, empty
    std::error_code error;               // why no name could be made
};

// How `claimFiles` picks a name in place of a taken one.
struct Renaming {
    bool enabled = true;
    bool parentheses = false;
};

// Claims the name of every file of `files` (absolute paths beneath the save
// directory `dir` in `paths`, in file order): creates it exclusively, without
// following a link on the way.
// A name that exists is kept when the file holds some of the torrent's data;
// otherwise, with renaming on, the next free name is claimed the same way.
// A claim without a name (renaming off, no free name, an error) ends the
// claims; the names this call created are then removed again.
std::vector<FileClaim> claimFiles(const lt::torrent_info& info, const std::string& dir,
                                  const std::vector<std::string>& paths,
                                  const std::vector<lt::file_index_t>& files,
                                  const std::vector<std::vector<lt::sha256_hash>>& pieceLayers,
                                  const Renaming& renaming);

// `path` relative to the directory `dir` when it lies beneath it.
std::optional<std::string> relativeBeneath(std::string dir, const std::string& path);

// Removes the names that `claims` created, unless something was written to them.
void releaseClaims(const std::vector<FileClaim>& claims);

// The files of `files` (paths as in `claimFiles`) whose pieces do not all
// verify on disk; a v1 piece that reaches into a file outside `files` is
// not read. Empty when all verify.
std::vector<lt::file_index_t> filesFailingCheck(const lt::torrent_info& info,
                                                const std::vector<std::string>& paths,
                                                const std::vector<lt::file_index_t>& files,
                                                const std::vector<std::vector<lt::sha256_hash>>& pieceLayers);

// The piece layers of `params`' files, from the metadata or from the trees
// that loading the torrent filled in.
std::vector<std::vector<lt::sha256_hash>> pieceLayersOf(const lt::add_torrent_params& params);

}  // namespace quarn::bt
