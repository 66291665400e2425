/*
 * Feeds the whole-file and piece digests with downloaded bytes in file order, even when blocks
 * arrive out of order or overlap. `add` hashes a block at once when it starts at or before the
 * hashed end `end_`, and parks it in `ahead_` otherwise. After each in-order block it drains every
 * parked block that the new end now reaches. `feed` hashes only the bytes past `end_` and cuts
 * them into pieces of `pieceLength_`. The finish methods close the digests at `end_`.
 */
#include "http/InOrderDigest.h"

#include <algorithm>

namespace quarn::http {

InOrderDigest::InOrderDigest(const std::string& wholeType, const std::string& pieceType,
                             std::int64_t pieceLength)
    : pieceLength_(pieceLength) {
    if (const EVP_MD* md = wholeType.empty() ? nullptr : digestByName(wholeType))
        whole_ = std::make_unique<StreamDigest>(md);
    // The piece digest is skipped when `pieceLength` is not positive, so `feed` never splits by a
    // zero or negative length.
    if (const EVP_MD* md = pieceType.empty() || pieceLength <= 0 ? nullptr : digestByName(pieceType))
        piece_ = std::make_unique<StreamDigest>(md);
}

void InOrderDigest::add(std::int64_t offset, const std::string& data) {
    if (offset > end_) {
        // A block sent again (a retried range) replaces what waited there.
        ahead_[offset] = data;
        return;
    }
    feed(offset, data);
    // Drains in offset order. For example, with `end_` 0, a 50-byte block at 100 waits. A later
    // 100-byte block at 0 moves `end_` to 100, so the waiting block is fed and `end_` becomes 150.
    while (!ahead_.empty() && ahead_.begin()->first <= end_) {
        auto node = ahead_.extract(ahead_.begin());
        feed(node.key(), node.mapped());
    }
}

void InOrderDigest::feed(std::int64_t offset, const std::string& data) {
    const std::int64_t size = static_cast<std::int64_t>(data.size());
    // Bytes sent again over what was hashed are the same bytes of the file.
    if (offset + size <= end_) return;
    // `offset <= end_` holds here, so the skip is never negative and only the new tail is hashed.
    const char* at = data.data() + (end_ - offset);
    std::int64_t left = offset + size - end_;
    if (whole_) whole_->update(at, static_cast<std::size_t>(left));
    while (piece_ && left > 0) {
        // Splits at piece borders. With length 4, 3 bytes already fed and 5 new ones, the first
        // take is 1 and ends a piece, then a take of 4 ends another.
        const std::int64_t take = std::min(left, pieceLength_ - pieceFed_);
        piece_->update(at, static_cast<std::size_t>(take));
        at += take;
        left -= take;
        pieceFed_ += take;
        if (pieceFed_ == pieceLength_) {
            pieces_.push_back(piece_->finish());
            piece_->restart();
            pieceFed_ = 0;
        }
    }
    end_ = offset + size;
}

std::string InOrderDigest::finishWhole() {
    return whole_ ? whole_->finish() : std::string();
}

std::vector<std::string> InOrderDigest::finishPieces() {
    // A short last piece is closed here. Once `pieceFed_` is back at 0, a second call adds
    // nothing.
    if (piece_ && pieceFed_ > 0) {
        pieces_.push_back(piece_->finish());
        piece_->restart();
        pieceFed_ = 0;
    }
    return pieces_;
}

}  // namespace quarn::http
