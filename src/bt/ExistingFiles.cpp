#include "bt/ExistingFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <libtorrent/hasher.hpp>
#include <mutex>
#include <set>
#include <thread>

#include "bt/Settings.h"
#include "core/FileHelpers.h"
#include "core/FileMark.h"
#include "core/OpenBeneath.h"
#include "core/Path.h"
#include "core/WriterLock.h"

namespace quarn::bt {
namespace {

constexpr int kExistingBlockSize = 16384;

// Opens the file at `path`, beneath `dir`, to read it by the rules every
// download follows: no link is read through, and a file with other hard
// links is read but never written. -1 when it cannot be.
int openToRead(KeptDirectory& dir, const std::string& path) {
    auto relative = relativeBeneath(dir.path(), path);
    if (!relative) return -1;
    BeneathMode how;
    how.flags = O_RDONLY;
    how.hardLinksReadable = true;
    how.makeDirectories = false;
    int fd = -1;
    if (dir.open(*relative, how, fd)) return -1;
    return fd;
}

// Reads exactly `size` bytes at `offset`; false when the file is shorter or unreadable.
bool readExistingRange(KeptDirectory& dir, const std::string& path, std::int64_t offset, char* out,
                       std::int64_t size) {
    const int fd = openToRead(dir, path);
    if (fd < 0) return false;
    std::int64_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::pread(fd, out + done, static_cast<std::size_t>(size - done), static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    ::close(fd);
    return done == size;
}

// v1: the piece's bytes, across every file it spans, against its SHA-1.
bool existingPieceVerifiesV1(KeptDirectory& dir, const lt::torrent_info& info,
                             const std::vector<std::string>& paths, lt::piece_index_t piece) {
    const int size = info.piece_size(piece);
    std::vector<char> data(static_cast<std::size_t>(size));
    std::int64_t at = 0;
    for (const lt::file_slice& slice : info.map_block(piece, 0, size)) {
        char* out = data.data() + at;
        if (info.files().pad_file_at(slice.file_index)) {
            std::memset(out, 0, static_cast<std::size_t>(slice.size));
        } else if (!readExistingRange(dir,
                                      paths[static_cast<std::size_t>(static_cast<int>(slice.file_index))],
                                      slice.offset, out, slice.size)) {
            return false;
        }
        at += slice.size;
    }
    lt::hasher hash(data.data(), static_cast<int>(data.size()));
    return hash.final() == info.hash_for_piece(piece);
}

lt::sha256_hash merkleOfLeaves(std::vector<lt::sha256_hash> level, std::size_t width) {
    level.resize(std::max<std::size_t>(width, 1));
    while (level.size() > 1) {
        std::vector<lt::sha256_hash> up(level.size() / 2);
        for (std::size_t i = 0; i < up.size(); ++i) {
            lt::hasher256 h;
            h.update(level[2 * i]);
            h.update(level[2 * i + 1]);
            up[i] = h.final();
        }
        level = std::move(up);
    }
    return level.front();
}

// v2: the piece's 16 KiB blocks of one file, as a merkle subtree, against the
// piece layer (or the file's root when the file fits in one piece).
bool existingPieceVerifiesV2(KeptDirectory& dir, const lt::torrent_info& info, const std::string& path,
                             lt::file_index_t file, int piece, const std::vector<lt::sha256_hash>& layer) {
    const lt::file_storage& files = info.files();
    const std::int64_t fileSize = files.file_size(file);
    const std::int64_t pieceLength = info.piece_length();
    const std::int64_t begin = piece * pieceLength;
    const std::int64_t size = std::min(pieceLength, fileSize - begin);
    std::vector<char> data(static_cast<std::size_t>(size));
    if (!readExistingRange(dir, path, begin, data.data(), size)) return false;
    std::vector<lt::sha256_hash> leaves;
    for (std::int64_t at = 0; at < size; at += kExistingBlockSize) {
        const auto n = static_cast<int>(std::min<std::int64_t>(kExistingBlockSize, size - at));
        leaves.push_back(lt::hasher256(data.data() + at, n).final());
    }
    if (fileSize <= pieceLength) {
        std::size_t width = 1;
        while (width < leaves.size()) width *= 2;
        return merkleOfLeaves(std::move(leaves), width) == files.root(file);
    }
    if (static_cast<std::size_t>(piece) >= layer.size()) return false;
    return merkleOfLeaves(std::move(leaves), static_cast<std::size_t>(pieceLength / kExistingBlockSize)) ==
           layer[static_cast<std::size_t>(piece)];
}

// The whole file's merkle root, for a v2 file whose piece layer is not at hand.
bool fileRootVerifies(KeptDirectory& dir, const lt::torrent_info& info, const std::string& path,
                      lt::file_index_t file) {
    const std::int64_t size = info.files().file_size(file);
    const int fd = openToRead(dir, path);
    if (fd < 0) return false;
    std::vector<lt::sha256_hash> leaves;
    std::vector<char> block(kExistingBlockSize);
    std::int64_t at = 0;
    while (at < size) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kExistingBlockSize, size - at));
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n = ::pread(fd, block.data() + got, want - got, static_cast<off_t>(at + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got < want) break;
        leaves.push_back(lt::hasher256(block.data(), static_cast<int>(want)).final());
        at += static_cast<std::int64_t>(want);
    }
    ::close(fd);
    if (at < size) return false;
    std::size_t width = 1;
    while (width < leaves.size()) width *= 2;
    return merkleOfLeaves(std::move(leaves), width) == info.files().root(file);
}

// Creates `path`, beneath the save directory `dir`, only when nothing is
// there; a link at the name, or in a directory on the way, counts as taken.
// The name holds no descriptor: the download's claim (core/DownloadClaim.h)
// keeps the file from other runs. A new file is this run's own: a claim left
// on a deleted file's inode number never renames it.
std::error_code createExclusive(KeptDirectory& dir, const std::string& path, DownloadClaim* hold,
                                const std::string& mark = {}) {
    auto relative = relativeBeneath(dir.path(), path);
    if (!relative) return make_error_code(PathRefusal::LeavesDirectory);
    int fd = -1;
    BeneathMode how;
    how.flags = O_WRONLY | O_CREAT | O_EXCL;
    if (auto ec = dir.open(*relative, how, fd)) return ec;
    const auto identity = fileIdentity(fd);
    if (hold && identity) (void)hold->add(*identity, true);
    // Needed only where no birth time tells the file (and costs a metadata
    // write, a synchronous one on a "sync" mount); where it cannot be kept,
    // the file is known by its records alone.
    if (!mark.empty() && identity && identity->born == 0) (void)setFileMark(fd, mark);
    ::close(fd);
    return {};
}

// Whether the file at `relative` beneath `dir` carries `mark`
// (core/FileMark.h): made for this download, whatever was written to it
// since. A new file that got a deleted one's inode number carries none.
bool carriesMark(KeptDirectory& dir, const std::string& relative, const std::string& mark) {
    if (mark.empty()) return false;
    int fd = -1;
    BeneathMode how;
    how.flags = O_RDONLY;
    how.hardLinksReadable = true;
    how.makeDirectories = false;
    if (dir.open(relative, how, fd)) return false;
    const bool carries = fileCarriesMark(fd, mark);
    ::close(fd);
    return carries;
}

std::string markFor(const std::string& download, const std::string& asked) {
    return download.empty() ? std::string() : download + "/" + asked;
}

// Whether `relative` beneath `dir` is a regular file with no other hard link,
// reached without a link.
bool ownFileAt(KeptDirectory& dir, const std::string& relative, struct stat& st) {
    int fd = -1;
    BeneathMode how;
    how.flags = O_RDONLY;
    how.makeDirectories = false;
    if (dir.open(relative, how, fd)) return false;
    const bool regular = ::fstat(fd, &st) == 0;
    ::close(fd);
    return regular;
}

// The file at `relative` beneath `dir` as a record names it: what it is,
// and its size and time as the last write left them.
std::optional<TorrentClaim> recordOfFileAt(KeptDirectory& dir, const std::string& relative) {
    int fd = -1;
    BeneathMode how;
    how.flags = O_RDONLY;
    how.hardLinksReadable = true;
    how.makeDirectories = false;
    if (dir.open(relative, how, fd)) return std::nullopt;
    std::optional<TorrentClaim> found;
    struct stat st {};
    if (auto identity = fileIdentity(fd); identity && ::fstat(fd, &st) == 0) {
        found.emplace();
        found->name = relative;
        found->device = identity->device;
        found->inode = identity->inode;
        found->born = identity->born;
        found->size = st.st_size;
        found->modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    ::close(fd);
    return found;
}

// Whether `relative` beneath `dir` is a regular file with no other hard link,
// reached without a link, no longer than `most`, that holds no data at all:
// empty, or holes only (a run that made it and was stopped before writing).
// Written over, nobody loses a byte. A file system that cannot tell holes
// reports every byte as data.
bool holdsNoData(KeptDirectory& dir, const std::string& relative, std::int64_t most) {
    int fd = -1;
    BeneathMode how;
    how.flags = O_RDONLY;
    how.makeDirectories = false;
    if (dir.open(relative, how, fd)) return false;
    struct stat st {};
    bool none = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size <= most;
    if (none && st.st_size > 0) none = ::lseek(fd, 0, SEEK_DATA) < 0 && errno == ENXIO;
    ::close(fd);
    return none;
}

// Whether the file at a recorded name is the very file the record was made
// for. An empty file of the download's own at the name loses nothing: so
// stands a record made before its file (a run killed between the two), and
// one whose file was not written yet when the directory was copied (cp -a,
// a backup restored), which gives every file a new inode.
// Where the file system keeps no birth time (ext2, ext3, ext4 with small
// inodes, NFSv3), a new file given a deleted one's inode number matches the
// record: the file still stands when its size and time are those the
// download's last write left, and otherwise needs the proof a file without
// a record gets: its data.
enum class RecordStands { No, Yes, IfItsData };

RecordStands recordStandsFor(KeptDirectory& dir, const TorrentClaim& record, const std::string& mark) {
    if (struct stat st{}; ownFileAt(dir, record.name, st) && st.st_size == 0) return RecordStands::Yes;
    if (record.device == 0 && record.inode == 0) return RecordStands::No;
    auto found = recordOfFileAt(dir, record.name);
    std::optional<LeftFile> now;
    if (found) now = leftFileOf(*found);
    switch (fitOfLeft(leftFileOf(record), now)) {
        case LeftFit::Same:
            return RecordStands::Yes;
        case LeftFit::Rewritten:
            // A record settled at a stop that libtorrent's last writes outran:
            // the birth time still knows the file.
            if (found->born != 0) return RecordStands::Yes;
            [[fallthrough]];
        case LeftFit::Unproven:
            // Written since the record (a run killed before its next record):
            // the mark the file was made with says it is the download's.
            return carriesMark(dir, record.name, markFor(mark, record.asked)) ? RecordStands::Yes
                                                                              : RecordStands::IfItsData;
        case LeftFit::Copy:
            return RecordStands::IfItsData;
        case LeftFit::Unmarked:
        case LeftFit::Other:
        case LeftFit::Gone:
            break;
    }
    return RecordStands::No;
}

// Empties (or cuts to `size`) someone else's file at `relative`, which the
// user allowed to be overwritten; opened by the rules every download follows.
std::error_code emptyForeign(KeptDirectory& dir, const std::string& relative, std::int64_t size) {
    int fd = -1;
    BeneathMode how;
    how.flags = O_WRONLY;
    how.makeDirectories = false;
    if (auto ec = dir.open(relative, how, fd)) return ec;
    std::error_code ec;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) ec = std::error_code(errno, std::generic_category());
    ::close(fd);
    return ec;
}

// The first and last v1 pieces that hold bytes of a file that is not empty.
std::pair<int, int> v1PiecesOf(const lt::torrent_info& info, lt::file_index_t file) {
    const std::int64_t offset = info.files().file_offset(file);
    return {static_cast<int>(offset / info.piece_length()),
            static_cast<int>((offset + info.files().file_size(file) - 1) / info.piece_length())};
}

// What reading a v1 piece came to, by piece: a piece spans many small files,
// and each of them is judged by it, but its files are read once per claim.
using PieceVerdicts = std::map<int, bool>;

bool holdsTorrentData(KeptDirectory& dir, const lt::torrent_info& info, const std::vector<std::string>& paths,
                      lt::file_index_t file, const std::vector<std::vector<lt::sha256_hash>>& pieceLayers,
                      PieceVerdicts& verdicts) {
    const lt::file_storage& files = info.files();
    if (files.file_size(file) == 0) return true;
    if (info.v1()) {
        const auto [first, last] = v1PiecesOf(info, file);
        for (int piece = first; piece <= last; ++piece) {
            auto [verdict, fresh] = verdicts.try_emplace(piece, false);
            if (fresh) verdict->second = existingPieceVerifiesV1(dir, info, paths, lt::piece_index_t(piece));
            if (verdict->second) return true;
        }
        return false;
    }
    const auto index = static_cast<std::size_t>(static_cast<int>(file));
    static const std::vector<lt::sha256_hash> none;
    const auto& layer = index < pieceLayers.size() ? pieceLayers[index] : none;
    for (int piece = 0; piece < files.file_num_pieces(file); ++piece)
        if (existingPieceVerifiesV2(dir, info, paths[index], file, piece, layer)) return true;
    return false;
}

// Every piece of a v2 file, against its piece layer, or against the file's
// root when the layer is not at hand.
bool fileVerifiesV2(KeptDirectory& dir, const lt::torrent_info& info, const std::string& path,
                    lt::file_index_t file, const std::vector<lt::sha256_hash>& layer) {
    const lt::file_storage& files = info.files();
    if (files.file_size(file) > info.piece_length() && layer.empty())
        return fileRootVerifies(dir, info, path, file);
    for (int piece = 0; piece < files.file_num_pieces(file); ++piece)
        if (!existingPieceVerifiesV2(dir, info, path, file, piece, layer)) return false;
    return true;
}

// Whether the file holds all its data, at its full size: nothing of it is
// left to write, so a file only read beside another reader can be seeded.
// A v1 piece it shares with a neighbour counts only when that verifies too,
// or libtorrent would write the piece again.
bool holdsAllItsData(KeptDirectory& dir, const lt::torrent_info& info, const std::vector<std::string>& paths,
                     lt::file_index_t file, const std::vector<std::vector<lt::sha256_hash>>& pieceLayers) {
    const lt::file_storage& files = info.files();
    const auto index = static_cast<std::size_t>(static_cast<int>(file));
    const std::int64_t fileSize = files.file_size(file);
    struct stat st {};
    if (::lstat(paths[index].c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != fileSize)
        return false;
    if (fileSize == 0) return true;
    if (info.v1()) {
        const auto [first, last] = v1PiecesOf(info, file);
        for (int piece = first; piece <= last; ++piece)
            if (!existingPieceVerifiesV1(dir, info, paths, lt::piece_index_t(piece))) return false;
        return true;
    }
    static const std::vector<lt::sha256_hash> none;
    return fileVerifiesV2(dir, info, paths[index], file,
                          index < pieceLayers.size() ? pieceLayers[index] : none);
}

// Nothing when no file is at the name or the file there holds some of the
// torrent's data and is no longer than the torrent's file; a file another
// program only reads must hold all of it, for it is never written. With
// `earlierRun`, one that holds no data at all is the download's too.
std::optional<ForeignReason> foreignReason(KeptDirectory& dir, const lt::torrent_info& info,
                                           const std::vector<std::string>& paths, lt::file_index_t file,
                                           const std::vector<std::vector<lt::sha256_hash>>& pieceLayers,
                                           PieceVerdicts& verdicts, bool earlierRun) {
    const std::string& path = paths[static_cast<std::size_t>(static_cast<int>(file))];
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return ForeignReason::SymbolicLink;
    switch (lockHolderOf(path)) {
        case LockHolder::AnotherDownload:
            return ForeignReason::WrittenElsewhere;
        case LockHolder::AnotherProgram:
            return ForeignReason::LockedByAnotherProgram;
        case LockHolder::AnotherProgramReading:
            if (!holdsAllItsData(dir, info, paths, file, pieceLayers))
                return ForeignReason::LockedByAnotherProgram;
            break;
        case LockHolder::None:
            break;
    }
    if (!S_ISREG(st.st_mode)) return ForeignReason::NotRegular;
    // Written through, its other name would change too; one that holds all
    // its data is never written, only checked and seeded.
    if (st.st_nlink > 1 && !holdsAllItsData(dir, info, paths, file, pieceLayers))
        return ForeignReason::HardLinked;
    // Made by the run whose data lies beside it: continuing it costs
    // nothing, a copy beside it would leave it empty.
    if (auto relative = relativeBeneath(dir.path(), path);
        earlierRun && relative && holdsNoData(dir, *relative, info.files().file_size(file)))
        return std::nullopt;
    if (!holdsTorrentData(dir, info, paths, file, pieceLayers, verdicts)) return ForeignReason::NoneOfItsData;
    if (st.st_size > info.files().file_size(file)) return ForeignReason::Larger;
    return std::nullopt;
}

// The units among [0, count) for which `verifies(directory, unit)` is false,
// worked on a few threads at once, each reaching the files beneath `dir`
// through a directory of its own: a finished download's check hashes every
// byte it wrote.
template <typename Verifies>
std::vector<std::size_t> failingUnits(const std::string& dir, std::size_t count, const Verifies& verifies) {
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::vector<std::size_t> failed;
    auto work = [&] {
        KeptDirectory here(dir);
        for (std::size_t unit; (unit = next++) < count;)
            if (!verifies(here, unit)) {
                std::lock_guard lock(mutex);
                failed.push_back(unit);
            }
    };
    std::vector<std::thread> helpers;
    const auto threads = static_cast<std::size_t>(hashingThreads(std::thread::hardware_concurrency()));
    for (std::size_t i = 1; i < std::min(threads, count); ++i) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads do the same work
        }
    }
    work();
    for (auto& helper : helpers) helper.join();
    return failed;
}

}  // namespace

std::optional<std::string> relativeBeneath(std::string dir, const std::string& path) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir != "/") dir += '/';
    if (path.size() <= dir.size() || !path.starts_with(dir)) return std::nullopt;
    return path.substr(dir.size());
}

std::vector<std::vector<lt::sha256_hash>> pieceLayersOf(const lt::add_torrent_params& params) {
    std::vector<std::vector<lt::sha256_hash>> layers;
    if (!params.ti || !params.ti->v2()) return layers;
    const lt::file_storage& files = params.ti->files();
    for (lt::file_index_t file : files.file_range()) {
        const auto index = static_cast<std::size_t>(static_cast<int>(file));
        std::vector<lt::sha256_hash> layer;
        const auto bytes = params.ti->piece_layer(file);
        for (std::ptrdiff_t at = 0; at + lt::sha256_hash::size() <= bytes.size();
             at += lt::sha256_hash::size())
            layer.emplace_back(bytes.data() + at);
        // Loading keeps the piece layer as the file's tree, marked as that layer.
        const int pieces = files.file_num_pieces(file);
        if (layer.empty() && index < params.merkle_trees.size() &&
            static_cast<int>(params.merkle_trees[index].size()) == pieces)
            layer = params.merkle_trees[index];
        layers.push_back(std::move(layer));
    }
    return layers;
}

std::vector<FileClaim> claimFiles(const lt::torrent_info& info, const std::string& dir,
                                  const std::vector<std::string>& paths,
                                  const std::vector<lt::file_index_t>& files,
                                  const std::vector<std::vector<lt::sha256_hash>>& pieceLayers,
                                  const Renaming& renaming, const ClaimBook& book) {
    std::vector<FileClaim> claims;
    KeptDirectory here(dir);
    // A new name must not be one of the torrent's own paths either.
    std::set<std::string> chosen(paths.begin(), paths.end());
    auto taken = [&](const std::string& path) { return chosen.count(path) > 0; };
    auto position = [](lt::file_index_t file) { return static_cast<std::size_t>(static_cast<int>(file)); };
    auto relative = [&](const std::string& path) { return relativeBeneath(dir, path).value_or(path); };

    // The names earlier runs recorded, where they still hold the very file
    // the record was made for, in this directory or in one it was moved
    // from or reached by another path; the data checks read those in place
    // of the asked names.
    std::vector<std::string> effective = paths;
    std::map<lt::file_index_t, std::string> continued;
    for (const TorrentClaim& record : book.recorded) {
        if (record.index < 0 || static_cast<std::size_t>(record.index) >= paths.size()) continue;
        const lt::file_index_t file(record.index);
        if (continued.count(file)) continue;
        if (relative(paths[position(file)]) != record.asked || !isSafeRelativePath(record.name)) continue;
        const std::string name = joinPath(dir, record.name);
        switch (recordStandsFor(here, record, book.mark)) {
            case RecordStands::No:
                continue;
            case RecordStands::IfItsData: {
                std::vector<std::string> reading = effective;
                reading[position(file)] = name;
                PieceVerdicts fresh;
                if (!holdsNoData(here, record.name, info.files().file_size(file)) &&
                    !holdsTorrentData(here, info, reading, file, pieceLayers, fresh))
                    continue;
                break;
            }
            case RecordStands::Yes:
                break;
        }
        continued[file] = name;
        effective[position(file)] = name;
        chosen.insert(name);
    }

    // A file with other hard links (a snapshot by `cp -al`, a library copy)
    // is only read: written through, the other name would change too. Whole,
    // it is checked and seeded as it is; with data still to come, that data
    // goes to a new name, and a v1 piece shared with it is written again
    // there, so a neighbour stays only if it holds all its data without it.
    std::set<lt::file_index_t> moving;
    for (bool more = true; more;) {
        more = false;
        for (lt::file_index_t file : files) {
            const std::string& path = effective[position(file)];
            struct stat st {};
            if (moving.count(file) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                st.st_nlink < 2 || holdsAllItsData(here, info, effective, file, pieceLayers))
                continue;
            moving.insert(file);
            // Read as empty by the checks of the files beside it.
            effective[position(file)].clear();
            more = true;
        }
    }

    // Names that nothing holds yet are recorded together, before any is made:
    // one write to the state store rather than one per file.
    std::vector<TorrentClaim> ahead;
    std::set<lt::file_index_t> aheadFiles;
    for (lt::file_index_t file : files) {
        if (continued.count(file)) continue;
        struct stat st {};
        const std::string& path = paths[position(file)];
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
            ahead.push_back({static_cast<int>(file), relative(path), relative(path)});
            aheadFiles.insert(file);
        }
    }
    if (book.record) book.record(ahead);
    std::set<std::int32_t> recordedHere(aheadFiles.begin(), aheadFiles.end());
    auto recordOne = [&](lt::file_index_t file, const std::string& name) {
        recordedHere.insert(static_cast<int>(file));
        if (book.record)
            book.record({{static_cast<int>(file), relative(paths[position(file)]), relative(name)}});
    };

    // An earlier run of this download made its files here (its records lost
    // with the state directory) when one of them holds some of its data. An
    // empty file at a name with no such file beside it may be the claim that
    // another run, of another download, has just made.
    PieceVerdicts verdicts;
    bool earlierRun = !continued.empty();
    for (auto it = files.begin(); it != files.end() && !earlierRun; ++it) {
        struct stat st {};
        const std::string& path = effective[position(*it)];
        earlierRun = !moving.count(*it) && !path.empty() && ::lstat(path.c_str(), &st) == 0 &&
                     S_ISREG(st.st_mode) && st.st_size > 0 && info.files().file_size(*it) > 0 &&
                     holdsTorrentData(here, info, effective, *it, pieceLayers, verdicts);
    }
    bool failed = false;
    for (lt::file_index_t file : files) {
        FileClaim claim{file, paths[position(file)], {}, {}, false, false, false, {}};
        if (auto kept = continued.find(file); kept != continued.end()) {
            // Another run of this download writes it now: never a second copy.
            // Another program that only reads it leaves it to be checked
            // and seeded, as long as nothing is left to write in it.
            // Claimed first: the look for other holders then needs no test of the claims.
            const bool claimed = !book.hold || moving.count(file) ||
                                 book.hold->add(kept->second) != PathRefusal::WrittenElsewhere;
            const LockHolder holder = claimed ? lockHolderOf(kept->second) : LockHolder::AnotherDownload;
            if (holder != LockHolder::None && (holder != LockHolder::AnotherProgramReading ||
                                               !holdsAllItsData(here, info, effective, file, pieceLayers))) {
                claim.taken = holder == LockHolder::AnotherDownload ? ForeignReason::SameDownloadElsewhere
                                                                    : ForeignReason::LockedByAnotherProgram;
                claim.recorded = true;
                failed = true;
                claims.push_back(std::move(claim));
                break;
            }
            if (moving.count(file)) {
                claim.taken = ForeignReason::HardLinked;
            } else {
                claim.claimed = kept->second;
                claim.recorded = true;
                claims.push_back(std::move(claim));
                continue;
            }
        }
        // A name that vanishes between the refused creation and the look is asked for again.
        for (int attempt = 0; attempt < 3 && claim.claimed.empty() && !claim.error && !claim.taken;
             ++attempt) {
            // A name that was there when the records were written is recorded
            // only once it is made: the record must never point at someone else's file.
            const bool recordedAhead = attempt == 0 && aheadFiles.count(file) > 0;
            claim.error =
                createExclusive(here, claim.path, book.hold, markFor(book.mark, relative(claim.path)));
            if (!claim.error) {
                if (!recordedAhead) recordOne(file, claim.path);
                claim.claimed = claim.path;
                claim.created = true;
            } else if (claim.error == std::errc::file_exists) {
                if (recordedAhead && book.forget) book.forget({static_cast<int>(file)});
                claim.error.clear();
                effective[position(file)] = claim.path;
                // Claimed before it is judged, so that judging it tests no claim: the
                // torrent's own data is then held, and anything else let go again.
                std::error_code held = book.hold ? book.hold->add(claim.path) : std::error_code();
                if (held == PathRefusal::WrittenElsewhere)
                    claim.taken = ForeignReason::WrittenElsewhere;
                else
                    claim.taken =
                        foreignReason(here, info, effective, file, pieceLayers, verdicts, earlierRun);
                if (claim.taken && book.hold && !held) book.hold->remove(claim.path);
                if (!claim.taken && pathExists(claim.path)) claim.claimed = claim.path;
            }
        }
        if (claim.taken && renaming.allowOverwrite &&
            (*claim.taken == ForeignReason::NoneOfItsData || *claim.taken == ForeignReason::Larger)) {
            recordOne(file, claim.path);
            std::error_code refusal;
            if (book.hold && book.hold->add(claim.path) == PathRefusal::WrittenElsewhere)
                refusal = std::make_error_code(std::errc::file_exists);
            else
                refusal =
                    emptyForeign(here, relative(claim.path),
                                 *claim.taken == ForeignReason::Larger ? info.files().file_size(file) : 0);
            if (!refusal) {
                claim.claimed = claim.path;
                claim.replaced = true;
            } else if (refusal == PathRefusal::ProtectedFile) {
                claim.taken = ForeignReason::ProgramsOwn;
            } else if (refusal != std::errc::file_exists) {
                claim.error = refusal;
            }
        }
        if (claim.taken && claim.claimed.empty() && !claim.error && renaming.enabled) {
            // Every refused name exists by then, so the next one differs; a
            // bound keeps a directory that refuses everything from spinning.
            for (int attempt = 0; attempt < 100 && claim.claimed.empty(); ++attempt) {
                auto next = nextFreeName(claim.path, renaming.parentheses, taken);
                if (!next) break;
                recordOne(file, *next);
                std::error_code ec =
                    createExclusive(here, *next, book.hold, markFor(book.mark, relative(claim.path)));
                if (ec == std::errc::file_exists) continue;
                if (ec) {
                    claim.error = ec;
                    break;
                }
                chosen.insert(*next);
                // Later files' checks read what will be there, not the name left behind.
                effective[position(file)] = *next;
                claim.claimed = std::move(*next);
                claim.created = true;
            }
        }
        if (claim.claimed.empty() && !claim.error && !claim.taken)
            claim.error = std::make_error_code(std::errc::file_exists);
        failed = claim.claimed.empty();
        claims.push_back(std::move(claim));
        if (failed) break;
    }
    if (failed) {
        // Nothing is downloaded: the names made and recorded here go again.
        releaseClaims(claims);
        if (book.forget) book.forget({recordedHere.begin(), recordedHere.end()});
    } else if (book.record) {
        // Each record now stands for the file it names.
        std::vector<TorrentClaim> identified;
        for (const FileClaim& claim : claims) {
            auto found = recordOfFileAt(here, relative(claim.claimed));
            if (!found) continue;
            found->index = static_cast<int>(claim.index);
            found->asked = relative(claim.path);
            identified.push_back(std::move(*found));
        }
        book.record(identified);
    }
    return claims;
}

std::vector<TorrentClaim> recordsAsFound(const std::vector<TorrentClaim>& recorded, const std::string& dir,
                                         bool adopt) {
    KeptDirectory here(dir);
    std::vector<TorrentClaim> changed;
    std::set<std::int32_t> seen;
    for (const TorrentClaim& record : recorded) {
        if (!seen.insert(record.index).second || !isSafeRelativePath(record.name)) continue;
        auto found = recordOfFileAt(here, record.name);
        if (!found) continue;
        found->index = record.index;
        found->asked = record.asked;
        const bool same =
            found->device == record.device && found->inode == record.inode && found->born == record.born;
        if (!adopt && (!same || (found->size == record.size && found->modified == record.modified))) continue;
        changed.push_back(std::move(*found));
    }
    return changed;
}

std::vector<TorrentClaim> recordsSettled(const std::vector<TorrentClaim>& recorded, const std::string& dir,
                                         bool settled) {
    KeptDirectory here(dir);
    std::vector<TorrentClaim> kept;
    std::set<std::int32_t> seen;
    for (const TorrentClaim& record : recorded) {
        if (!seen.insert(record.index).second || !isSafeRelativePath(record.name)) continue;
        auto found = recordOfFileAt(here, record.name);
        if (!found || found->device != record.device || found->inode != record.inode ||
            found->born != record.born)
            continue;
        found->index = record.index;
        found->asked = record.asked;
        found->settled = settled;
        kept.push_back(std::move(*found));
    }
    return kept;
}

LeftFile leftFileOf(const TorrentClaim& record) {
    return {{record.device, record.inode, record.born}, record.size, record.modified, record.settled, {}};
}

std::optional<lt::file_index_t> fileNotLeft(const lt::torrent_info& info,
                                            const std::vector<TorrentClaim>& recorded, const std::string& dir,
                                            const std::vector<std::string>& paths,
                                            const std::vector<lt::file_index_t>& files,
                                            const std::vector<std::vector<lt::sha256_hash>>& pieceLayers) {
    KeptDirectory here(dir);
    std::set<std::int32_t> seen;
    const std::set<lt::file_index_t> wanted(files.begin(), files.end());
    for (const TorrentClaim& record : recorded) {
        if (!seen.insert(record.index).second || record.index < 0 ||
            static_cast<std::size_t>(record.index) >= paths.size() ||
            !wanted.count(lt::file_index_t(record.index)))
            continue;
        // A record made for another name than the file's now is not about this file.
        if (relativeBeneath(dir, paths[static_cast<std::size_t>(record.index)]) != record.name) continue;
        // An empty file of the download's own loses nothing, as when it is claimed.
        if (struct stat st{}; ownFileAt(here, record.name, st) && st.st_size == 0) continue;
        std::optional<LeftFile> found;
        if (auto now = recordOfFileAt(here, record.name)) found = leftFileOf(*now);
        const LeftFit fit = fitOfLeft(leftFileOf(record), found);
        if (fit != LeftFit::Other && fit != LeftFit::Rewritten) continue;
        const lt::file_index_t file(record.index);
        PieceVerdicts verdicts;
        if (!holdsNoData(here, record.name, info.files().file_size(file)) &&
            !holdsTorrentData(here, info, paths, file, pieceLayers, verdicts))
            return file;
    }
    return std::nullopt;
}

void releaseClaims(const std::vector<FileClaim>& claims) {
    for (const FileClaim& claim : claims) {
        struct stat st {};
        if (claim.created && ::lstat(claim.claimed.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_size == 0)
            ::unlink(claim.claimed.c_str());
    }
}

std::vector<lt::file_index_t> filesFailingCheck(
    const lt::torrent_info& info, const std::string& dir, const std::vector<std::string>& paths,
    const std::vector<lt::file_index_t>& files,
    const std::vector<std::vector<lt::sha256_hash>>& pieceLayers) {
    const lt::file_storage& storage = info.files();
    std::set<lt::file_index_t> wanted(files.begin(), files.end());
    std::set<lt::file_index_t> failing;
    if (info.v1()) {
        std::set<int> pieceSet;
        for (lt::file_index_t file : files) {
            const std::int64_t size = storage.file_size(file);
            if (size == 0 || storage.pad_file_at(file)) continue;
            const std::int64_t offset = storage.file_offset(file);
            for (auto piece = offset / info.piece_length();
                 piece <= (offset + size - 1) / info.piece_length(); ++piece)
                pieceSet.insert(static_cast<int>(piece));
        }
        const std::vector<int> pieces(pieceSet.begin(), pieceSet.end());
        auto slicesOf = [&](std::size_t unit) {
            const lt::piece_index_t index(pieces[unit]);
            return info.map_block(index, 0, info.piece_size(index));
        };
        const auto failed = failingUnits(dir, pieces.size(), [&](KeptDirectory& here, std::size_t unit) {
            auto slices = slicesOf(unit);
            // Bytes of a file not downloaded live in libtorrent's part file, not at the file's name.
            bool readable = std::all_of(slices.begin(), slices.end(), [&](const lt::file_slice& slice) {
                return storage.pad_file_at(slice.file_index) || wanted.count(slice.file_index) > 0;
            });
            return !readable || existingPieceVerifiesV1(here, info, paths, lt::piece_index_t(pieces[unit]));
        });
        for (std::size_t unit : failed)
            for (const lt::file_slice& slice : slicesOf(unit))
                if (!storage.pad_file_at(slice.file_index)) failing.insert(slice.file_index);
        return {failing.begin(), failing.end()};
    }
    static const std::vector<lt::sha256_hash> none;
    const auto failed = failingUnits(dir, files.size(), [&](KeptDirectory& here, std::size_t unit) {
        const lt::file_index_t file = files[unit];
        const std::int64_t size = storage.file_size(file);
        if (size == 0 || storage.pad_file_at(file)) return true;
        const auto index = static_cast<std::size_t>(static_cast<int>(file));
        const auto& layer = index < pieceLayers.size() ? pieceLayers[index] : none;
        return fileVerifiesV2(here, info, paths[index], file, layer);
    });
    for (std::size_t unit : failed) failing.insert(files[unit]);
    return {failing.begin(), failing.end()};
}

}  // namespace quarn::bt
