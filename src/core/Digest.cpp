/*
 * Computes OpenSSL message digests over files, either whole or in fixed-length pieces, and checks
 * "checksum" option values. `StreamDigest` holds one EVP context, and `digestRange` feeds it a
 * byte range in blocks through a shared buffer. `fileDigest` and `checkPieces` both choose the
 * algorithm through `digestByName` and read through `digestRange`. `parseChecksum` normalises an
 * expected digest to lower-case hexadecimal, and the two problem functions turn a mismatch or an
 * unusable value into a message.
 */
#include "core/Digest.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "core/File.h"
#include "core/Text.h"

namespace quarn {
namespace {

// One 1 MiB buffer is reused for every block and every piece of a pass.
constexpr std::size_t kBlockSize = 1048576;

// Feeds [offset, offset + length) of the file, or up to its end, into a fresh
// digest. `length` < 0 reads to the end. No value on a read failure or when
// `stop` is set before a block.
std::optional<std::string> digestRange(File& file, const EVP_MD* md, std::vector<unsigned char>& buffer,
                                       std::uint64_t offset, std::int64_t length,
                                       const std::atomic<bool>* stop = nullptr) {
    StreamDigest digest(md);
    // A negative length gives an end that is never reached, so the loop ends only when a read
    // returns no bytes.
    std::uint64_t end = length < 0 ? UINT64_MAX : offset + static_cast<std::uint64_t>(length);
    while (offset < end) {
        if (stop && stop->load()) return std::nullopt;
        // Each read is capped by the bytes left in the range; for example a 262144-byte piece with
        // a 1 MiB buffer is read in a single 262144-byte call.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - offset));
        std::size_t got = 0;
        // A true result from `read` means the read failed.
        if (file.read(offset, buffer.data(), want, got)) return std::nullopt;
        // A range that runs past the end of the file is digested only up to that end.
        if (got == 0) break;
        digest.update(buffer.data(), got);
        offset += got;
    }
    std::string hex = digest.finish();
    // An empty text means a digest step failed.
    if (hex.empty()) return std::nullopt;
    return hex;
}

}  // namespace

void StreamDigest::Free::operator()(EVP_MD_CTX* context) const {
    EVP_MD_CTX_free(context);
}

StreamDigest::StreamDigest(const EVP_MD* md) : md_(md), context_(EVP_MD_CTX_new()) {
    restart();
}

void StreamDigest::restart() {
    // A context that could not be allocated marks the digest failed, so `update` and `finish` do
    // nothing.
    failed_ = !context_ || EVP_DigestInit_ex(context_.get(), md_, nullptr) != 1;
}

void StreamDigest::update(const void* data, std::size_t size) {
    if (!failed_ && EVP_DigestUpdate(context_.get(), data, size) != 1) failed_ = true;
}

std::string StreamDigest::finish() {
    if (failed_) return {};
    // A digest can be finished only once; a second `finish` returns empty until `restart` is
    // called.
    failed_ = true;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest, &size) != 1) return {};
    return toHex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

const EVP_MD* digestByName(std::string_view name) {
    std::string lower = toLower(name);
    if (lower == "md5") return EVP_md5();
    if (lower == "sha-1") return EVP_sha1();
    if (lower == "sha-224") return EVP_sha224();
    if (lower == "sha-256") return EVP_sha256();
    if (lower == "sha-384") return EVP_sha384();
    if (lower == "sha-512") return EVP_sha512();
    return nullptr;
}

std::string fileDigest(const std::string& path, std::string_view name, const std::atomic<bool>* stop) {
    const EVP_MD* md = digestByName(name);
    if (md == nullptr) return {};
    File file;
    if (file.openRead(path)) return {};
    std::vector<unsigned char> buffer(kBlockSize);
    return digestRange(file, md, buffer, 0, -1, stop).value_or(std::string());
}

std::optional<std::vector<std::size_t>> checkPieces(const std::string& path, const PieceHashes& hashes) {
    const EVP_MD* md = digestByName(hashes.type);
    if (md == nullptr || hashes.pieceLength <= 0) return std::nullopt;
    File file;
    if (file.openRead(path)) return std::nullopt;
    std::vector<std::size_t> differing;
    // The file is still opened first, so an unreadable file gives no value even when there are no
    // pieces.
    if (hashes.digests.empty()) return differing;
    std::vector<unsigned char> buffer(kBlockSize);
    for (std::size_t i = 0; i < hashes.digests.size(); ++i) {
        // Piece i starts at pieceLength × i; for example 1048576 × 3 = 3145728.
        auto offset = static_cast<std::uint64_t>(hashes.pieceLength) * i;
        auto digest = digestRange(file, md, buffer, offset, hashes.pieceLength);
        // One failed read abandons the whole check rather than marking that piece as differing.
        if (!digest) return std::nullopt;
        if (*digest != hashes.digests[i]) differing.push_back(i);
    }
    return differing;
}

ExpectedChecksum parseChecksum(std::string_view text) {
    auto equals = text.find('=');
    ExpectedChecksum checksum;
    checksum.type = std::string(text.substr(0, equals));
    std::string_view digest = equals == std::string_view::npos ? std::string_view() : text.substr(equals + 1);
    // A digest made only of hexadecimal digits is read as hexadecimal before Base64 is tried.
    if (fromHex(digest)) {
        checksum.digest = toLower(digest);
    } else if (auto bytes = base64Decode(digest)) {
        // With no '=' or with an undecodable digest, `digest` stays empty.
        checksum.digest = toHex(*bytes);
    }
    return checksum;
}

std::optional<std::string> checksumValueProblem(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto expected = parseChecksum(text);
    const EVP_MD* md = digestByName(expected.type);
    if (!md) return "expected TYPE=DIGEST with TYPE one of md5, sha-1, sha-224, sha-256, sha-384, sha-512";
    // Each byte is two hexadecimal digits, so SHA-256's 32 bytes need 64 digits.
    const auto digits = static_cast<std::size_t>(EVP_MD_get_size(md)) * 2;
    if (expected.digest.size() != digits)
        return fmt::format("expected {} hexadecimal digits or their Base64 form for {}", digits,
                           toLower(expected.type));
    return std::nullopt;
}

std::optional<std::string> checksumProblem(const ExpectedChecksum& expected, const std::string& computed) {
    // An empty `computed` is how `fileDigest` reports a failure.
    if (computed.empty()) return "Cannot compute the " + expected.type + " checksum";
    if (computed != expected.digest) {
        return "Checksum mismatch: expected " + expected.digest + ", got " + computed;
    }
    return std::nullopt;
}

}  // namespace quarn
