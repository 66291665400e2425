#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Digest.h"

namespace quarn::http {

// The whole-file digest and the piece digests of bytes that cannot be read
// back (a device), taken as they are handed over. Bytes come by offset and
// are hashed once the ones before them were; a block ahead of that waits
// here, so the writer keeps the blocks in order to keep this small.
class InOrderDigest {
public:
    // `wholeType` or `pieceType` empty: that digest is not taken.
    InOrderDigest(const std::string& wholeType, const std::string& pieceType, std::int64_t pieceLength);

    void add(std::int64_t offset, const std::string& data);
    // How far the bytes were hashed without a gap.
    std::int64_t end() const { return end_; }
    // Ends the digests at `end()`: the whole digest (empty when not taken or
    // failed) and one digest per piece.
    std::string finishWhole();
    std::vector<std::string> finishPieces();

private:
    void feed(std::int64_t offset, const std::string& data);

    std::unique_ptr<StreamDigest> whole_;
    std::unique_ptr<StreamDigest> piece_;
    std::int64_t pieceLength_ = 0;
    std::int64_t pieceFed_ = 0;
    std::vector<std::string> pieces_;
    std::int64_t end_ = 0;
    std::map<std::int64_t, std::string> ahead_;
};

}  // namespace quarn::http
