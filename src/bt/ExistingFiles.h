#pragma once

// A torrent's files that are already on disk before its first add: which of
// them are the download's own (recorded when an earlier run claimed them, or
// holding some of its data, which libtorrent's check adopts) and which are
// someone else's files that happen to carry the same names. Each name the
// download writes is recorded and then claimed by creating it, exclusively,
// before libtorrent is given the torrent: another process or task of this run
// that wants the same name finds it taken. Blocking file work: runs on the
// worker pool.

#include <functional>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/torrent_info.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/DownloadClaim.h"
#include "core/LeftFile.h"
#include "core/WriterLock.h"
#include "http/StateStore.h"

namespace quarn::bt {

// Why a file at a torrent's name is not the torrent's.
enum class ForeignReason {
    NoneOfItsData,
    Larger,
    NotRegular,
    SymbolicLink,
    HardLinked,
    ProgramsOwn,
    WrittenElsewhere,
    SameDownloadElsewhere,
    LockedByAnotherProgram,
};

// What claiming one file's name came to.
struct FileClaim {
    lt::file_index_t index;
    std::string path;                    // absolute; the name asked for
    std::optional<ForeignReason> taken;  // set when another file held that name
    std::string claimed;                 // the name this download writes; empty when none
    bool created = false;                // `claimed` was made by this claim, empty
    bool recorded = false;               // `claimed` was the download's own by an earlier record
    bool replaced = false;               // someone else's file at `path` was emptied (allowed overwrite)
    std::error_code error;               // why no name could be made
};

// How `claimFiles` picks a name in place of a taken one.
struct Renaming {
    bool enabled = true;
    bool parentheses = false;
    // A regular file of someone else's at the name, with no other hard link,
    // is emptied and written instead: never a link, a hard-linked file or one
    // of the program's own files.
    bool allowOverwrite = false;
};

// The names a download recorded as its own in the save directory, and where
// it records and forgets them.
struct ClaimBook {
    std::vector<TorrentClaim> recorded;
    std::function<void(const std::vector<TorrentClaim>&)> record;
    std::function<void(const std::vector<std::int32_t>&)> forget;
    // Claims each file the download takes, at the moment it is taken, for
    // the download's whole life; a file another run claims first is refused.
    DownloadClaim* hold = nullptr;
    // The download's own name (its info hash): each file made for it is
    // marked with it, where the file system keeps extended attributes.
    std::string mark;
};

// Claims the name of every file of `files` (absolute paths beneath the save
// directory `dir` in `paths`, in file order): records it in `book`, then
// creates it exclusively, without following a link on the way.
// A file is continued in the name `book` recorded for it, whatever it holds,
// while that name was recorded for the same asked name and holds the very
// file the record was made for (by device, inode and birth time; other hard
// links allowed: such a file is read, never written); one that another run
// of the download writes ends the claims. A name that exists is otherwise kept when the
// file holds some of the torrent's data; otherwise, with renaming on, the
// next free name is claimed the same way.
// A claim without a name (renaming off, no free name, an error) ends the
// claims; the names this call created and recorded are then given up again.
std::vector<FileClaim> claimFiles(const lt::torrent_info& info, const std::string& dir,
                                  const std::vector<std::string>& paths,
                                  const std::vector<lt::file_index_t>& files,
                                  const std::vector<std::vector<lt::sha256_hash>>& pieceLayers,
                                  const Renaming& renaming, const ClaimBook& book);

// `path` relative to the directory `dir` when it lies beneath it.
std::optional<std::string> relativeBeneath(std::string dir, const std::string& path);

// The records among `recorded` (the first of each file) as they would say
// now what the file at their name beneath `dir` is. With `adopt`, each
// names whatever regular file is there: the download has checked it and
// taken it as its own (a restored copy, a move to another file system).
// Otherwise only the records that stand for the very file at their name and
// whose size or time changed, brought up to date. Blocking.
std::vector<TorrentClaim> recordsAsFound(const std::vector<TorrentClaim>& recorded, const std::string& dir,
                                         bool adopt);

// The records among `recorded` (the first of each file) that stand for the
// very file at their name beneath `dir`, with its size and time now and
// `settled`: set once the download stopped with every write done, cleared
// as it goes on writing. Blocking.
std::vector<TorrentClaim> recordsSettled(const std::vector<TorrentClaim>& recorded, const std::string& dir,
                                         bool settled);

// What a record says of the file the download left at its name.
LeftFile leftFileOf(const TorrentClaim& record);

// The first of `files` (absolute paths beneath `dir` in `paths`) at whose
// name a file is found that is not the one the download left there, as
// its records say, and that holds none of the torrent's data: someone
// else's, which the download must not write. A file with some of its data
// (a copy put back, a file its own last writes changed after the record) is
// left to libtorrent's check. Nothing when there is none. Blocking.
std::optional<lt::file_index_t> fileNotLeft(const lt::torrent_info& info,
                                            const std::vector<TorrentClaim>& recorded, const std::string& dir,
                                            const std::vector<std::string>& paths,
                                            const std::vector<lt::file_index_t>& files,
                                            const std::vector<std::vector<lt::sha256_hash>>& pieceLayers);

// Removes the names that `claims` created, unless something was written to them.
void releaseClaims(const std::vector<FileClaim>& claims);

// The files of `files` (paths as in `claimFiles`, beneath `dir`) whose
// pieces do not all verify on disk, each read by the rules every download
// follows (a link is never read through); a v1 piece that reaches into a
// file outside `files` is not read. Empty when all verify.
std::vector<lt::file_index_t> filesFailingCheck(const lt::torrent_info& info, const std::string& dir,
                                                const std::vector<std::string>& paths,
                                                const std::vector<lt::file_index_t>& files,
                                                const std::vector<std::vector<lt::sha256_hash>>& pieceLayers);

// The piece layers of `params`' files, from the metadata or from the trees
// that loading the torrent filled in.
std::vector<std::vector<lt::sha256_hash>> pieceLayersOf(const lt::add_torrent_params& params);

}  // namespace quarn::bt
