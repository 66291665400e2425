#pragma once

// Reader of Metalink 4 documents (RFC 5854). Documents come from users and
// from the network, so the reader bounds what it keeps and refuses entity
// declarations and file names that would leave the download directory.
// Stateless: safe on any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/Digest.h"

namespace quarn::metalink {

// One downloadable file of a document.
struct Entry {
    std::string name;               // safe relative path; may hold directories
    std::int64_t size = -1;         // -1 when the document states none
    std::string checksum;           // "TYPE=digest" of the best known hash type; empty when none
    PieceHashes pieces;             // the best piece hashes that fit `size`; empty type when none
    std::vector<std::string> urls;  // HTTP, HTTPS and SFTP mirrors, highest priority first
};

// The entries in document order; throws Error MetalinkError on every refusal.
std::vector<Entry> parse(std::string_view document);
// By the file name's extension (".meta4", ".metalink") or the response's Content-Type.
bool isMetalink(std::string_view name, std::string_view contentType);

}  // namespace quarn::metalink
