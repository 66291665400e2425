#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/Text.h"
#include "ed2k/Link.h"
#include "ed2k/Md4.h"

namespace quarn::test {

// The SHA-256 of `data`, in hex: what the tests compare whole files by.
inline std::string sha256(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    return toHex(std::string(reinterpret_cast<const char*>(digest), size));
}

// The fixture files hold byte i = i mod 251, so every part differs from the next.
inline std::string patternBytes(std::int64_t offset, std::int64_t count) {
    std::string out(static_cast<std::size_t>(count), '\0');
    for (std::int64_t i = 0; i < count; ++i) out[i] = static_cast<char>((offset + i) % 251);
    return out;
}

struct HashSet {
    std::int64_t size = 0;
    std::string fileHash;                 // hex
    std::vector<std::string> partHashes;  // hex
};

// "ed2k://|file|NAME|SIZE|HASH|p=H1:H2|/" as a reference hasher prints it (size 0 included).
inline HashSet parseReferenceLine(const std::string& line) {
    auto fields = split(line, '|');
    HashSet set;
    set.size = *parseNonNegative(fields.at(3));
    set.fileHash = fields.at(4);
    if (fields.size() > 5 && fields[5].starts_with("p=")) set.partHashes = split(fields[5].substr(2), ':');
    return set;
}

// What this program computes for a pattern file of `size` bytes.
inline HashSet hashPatternFile(std::int64_t size) {
    HashSet set;
    set.size = size;
    std::vector<std::string> raw;
    if (size < ed2k::kPartSize) {
        set.fileHash = toHex(ed2k::md4(patternBytes(0, size)));
        return set;
    }
    for (std::int64_t start = 0; raw.size() < ed2k::partCount(size); start += ed2k::kPartSize) {
        raw.push_back(ed2k::md4(patternBytes(start, std::min(ed2k::kPartSize, size - start))));
        set.partHashes.push_back(toHex(raw.back()));
    }
    set.fileHash = toHex(ed2k::fileHashFromParts(raw));
    return set;
}

// The raw part hashes of `content`, with the trailing hash of no data when
// its size is a multiple of the part size.
inline std::vector<std::string> partHashesOf(const std::string& content) {
    std::vector<std::string> hashes;
    const auto size = static_cast<std::int64_t>(content.size());
    for (std::int64_t start = 0; start < size; start += ed2k::kPartSize)
        hashes.push_back(ed2k::md4(std::string_view(content).substr(start, ed2k::kPartSize)));
    if (size % ed2k::kPartSize == 0) hashes.push_back(ed2k::md4({}));
    return hashes;
}

// The raw eD2k file hash of `content`.
inline std::string fileHashOf(const std::string& content) {
    if (static_cast<std::int64_t>(content.size()) < ed2k::kPartSize) return ed2k::md4(content);
    return ed2k::fileHashFromParts(partHashesOf(content));
}

// A link to `content` under the name x.bin, without sources.
inline ed2k::Link linkOf(const std::string& content) {
    ed2k::Link link;
    link.name = "x.bin";
    link.size = content.size();
    link.hash = fileHashOf(content);
    return link;
}

}  // namespace quarn::test
