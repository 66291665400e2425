#pragma once

// Message digests of files through OpenSSL's EVP interface. `fileDigest` and
// `checkPieces` block: they run on worker-pool threads.

#include <openssl/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// The expected piece hashes of one file.
struct PieceHashes {
    std::string type;  // a name `digestByName` accepts
    std::int64_t pieceLength = 0;
    std::vector<std::string> digests;  // lower-case hexadecimal, one per piece
};

// A "checksum" option value TYPE=DIGEST, the digest normalised to lower-case hexadecimal.
struct ExpectedChecksum {
    std::string type;    // as written
    std::string digest;  // empty when it was neither hexadecimal nor Base64
};

// A digest taken as the bytes come. A failed step leaves it without a value.
class StreamDigest {
public:
    explicit StreamDigest(const EVP_MD* md);
    // Begins again, forgetting what was fed.
    void restart();
    void update(const void* data, std::size_t size);
    // Lower-case hexadecimal; empty after a failure. Feeding then needs a restart.
    std::string finish();

private:
    struct Free {
        void operator()(EVP_MD_CTX* context) const;
    };
    const EVP_MD* md_;
    std::unique_ptr<EVP_MD_CTX, Free> context_;
    bool failed_ = false;
};

// "md5", "sha-1", "sha-224", "sha-256", "sha-384", "sha-512" in any letter case; null otherwise.
const EVP_MD* digestByName(std::string_view name);
// Lower-case hexadecimal; empty when the algorithm is unknown, the file cannot
// be read, or `stop` is found set before a block (so a long pass ends soon
// after a stop is asked).
std::string fileDigest(const std::string& path, std::string_view name,
                       const std::atomic<bool>* stop = nullptr);
// Ascending indices of the pieces whose digest differs; no value when the check cannot be made.
std::optional<std::vector<std::size_t>> checkPieces(const std::string& path, const PieceHashes& hashes);

ExpectedChecksum parseChecksum(std::string_view text);
// Why a "checksum" value can never match (an unknown TYPE, a DIGEST of the wrong
// length); no value when it is usable or empty.
std::optional<std::string> checksumValueProblem(std::string_view text);
// No value when `computed` matches, else the message the download fails with.
std::optional<std::string> checksumProblem(const ExpectedChecksum& expected, const std::string& computed);

}  // namespace quarn
