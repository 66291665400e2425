#include "bt/ExistingFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <libtorrent/hasher.hpp>

namespace quarn::bt {
namespace {

constexpr int kExistingBlockSize = 16384;

// Reads exactly `size` bytes at `offset`; false when the file is shorter or unreadable.
bool readExistingRange(const std::string& path, std::int64_t offset, char* out, std::int64_t size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
bool existingPieceVerifiesV1(const lt::torrent_info& info, const std::vector<std::string>& paths,
                             lt::piece_index_t piece) {
    const int size = info.piece_size(piece);
    std::vector<char> data(static_cast<std::size_t>(size));
    std::int64_t at = 0;
    for (const lt::file_slice& slice : info.map_block(piece, 0, size)) {
        char* out = data.data() + at;
        if (info.files().pad_file_at(slice.file_index)) {
            std::memset(out, 0, static_cast<std::size_t>(slice.size));
        } else if (!readExistingRange(paths[static_cast<std::size_t>(static_cast<int>(slice.file_index))],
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
bool existingPieceVerifiesV2(const lt::torrent_info& info, const std::string& path, lt::file_index_t file,
                             int piece, const std::vector<lt::sha256_hash>& layer) {
    const lt::file_storage& files = info.files();
    const std::int64_t fileSize = files.file_size(file);
    const std::int64_t pieceLength = info.piece_length();
    const std::int64_t begin = piece * pieceLength;
    const std::int64_t size = std::min(pieceLength, fileSize - begin);
    std::vector<char> data(static_cast<std::size_t>(size));
    if (!readExistingRange(path, begin, data.data(), size)) return false;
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

bool holdsTorrentData(const lt::torrent_info& info, const std::vector<std::string>& paths,
                      lt::file_index_t file, const std::vector<std::vector<lt::sha256_hash>>& pieceLayers) {
    const lt::file_storage& files = info.files();
    const std::int64_t fileSize = files.file_size(file);
    if (fileSize == 0) return true;
    if (info.v1()) {
        const std::int64_t offset = files.file_offset(file);
        const int first = static_cast<int>(offset / info.piece_length());
        const int last = static_cast<int>((offset + fileSize - 1) / info.piece_length());
        for (int piece = first; piece <= last; ++piece)
            if (existingPieceVerifiesV1(info, paths, lt::piece_index_t(piece))) return true;
        return false;
    }
    const auto index = static_cast<std::size_t>(static_cast<int>(file));
    static const std::vector<lt::sha256_hash> none;
    const auto& layer = index < pieceLayers.size() ? pieceLayers[index] : none;
    for (int piece = 0; piece < files.file_num_pieces(file); ++piece)
        if (existingPieceVerifiesV2(info, paths[index], file, piece, layer)) return true;
    return false;
}

}  // namespace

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

std::vector<ExistingFile> foreignFiles(const lt::torrent_info& info, const std::vector<std::string>& paths,
                                       const std::vector<lt::file_index_t>& files,
                                       const std::vector<std::vector<lt::sha256_hash>>& pieceLayers) {
    std::vector<ExistingFile> foreign;
    for (lt::file_index_t file : files) {
        const std::string& path = paths[static_cast<std::size_t>(static_cast<int>(file))];
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        const bool own = S_ISREG(st.st_mode) && st.st_size <= info.files().file_size(file) &&
                         holdsTorrentData(info, paths, file, pieceLayers);
        if (!own) foreign.push_back({file, path});
    }
    return foreign;
}

}  // namespace quarn::bt
