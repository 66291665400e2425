/*
 * Decrypts an HLS AES-128 file with OpenSSL's EVP interface in CBC mode and derives the default IV
 * from a segment's sequence number. It reads in 64 KiB blocks and writes into a ".clear.partial"
 * sibling, which is renamed to ".clear" only after the padding check and the flush succeed. The
 * deleters let unique_ptr free the cipher context and close both files on every exit, including
 * the thrown errors.
 */
#include "media/Aes128.h"

#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

namespace quarn::media {

namespace {

struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

AesBlock sequenceIv(std::uint64_t number) {
    AesBlock iv{};
    // Bytes 8 to 15 take the number, with its least significant byte last, and bytes 0 to 7 stay
    // zero: for number 0x0102, iv[14] is 1 and iv[15] is 2.
    for (int i = 0; i < 8; ++i) iv[15 - i] = static_cast<std::uint8_t>(number >> (8 * i));
    return iv;
}

std::string decryptAes128(const std::string& path, const AesBlock& key, const AesBlock& iv,
                          const std::atomic<bool>& stop) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> context(EVP_CIPHER_CTX_new());
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1)
        throw std::runtime_error("Cannot initialize HLS AES-128 decryption");
    const std::string out = path + ".clear";
    const std::string partial = out + ".partial";
    {
        std::unique_ptr<std::FILE, FileCloser> input(std::fopen(path.c_str(), "rb"));
        std::unique_ptr<std::FILE, FileCloser> output(std::fopen(partial.c_str(), "wb"));
        if (!output) throw std::runtime_error("Cannot write decrypted media fragment");
        std::vector<unsigned char> block(65536);
        // Sixteen bytes beyond a read, because the decryptor can hold back a block from one call
        // and emit it with the next, so one call may produce up to one block more than its input.
        std::vector<unsigned char> clear(65536 + 16);
        bool reachedEnd = false;
        // If the input fails to open, `input` is null and the loop never runs, so `reachedEnd`
        // stays false and the run ends in the unreadable-input error.
        while (input && !stop.load()) {
            std::size_t n = std::fread(block.data(), 1, block.size(), input.get());
            int produced = 0;
            if (n > 0 && EVP_DecryptUpdate(context.get(), clear.data(), &produced, block.data(),
                                           static_cast<int>(n)) != 1)
                throw std::runtime_error("HLS AES-128 decryption failed");
            if (produced > 0 && std::fwrite(clear.data(), 1, static_cast<std::size_t>(produced),
                                            output.get()) != static_cast<std::size_t>(produced))
                throw std::runtime_error("Cannot write decrypted media fragment");
            // A short read means either end of file or a read error, and only a clean end of file
            // lets the final padding step run.
            if (n < block.size()) {
                reachedEnd = std::feof(input.get()) && !std::ferror(input.get());
                break;
            }
        }
        if (stop.load() || !reachedEnd)
            throw std::runtime_error("HLS decryption interrupted or unreadable input");
        int produced = 0;
        // Checks and strips the PKCS#7 padding of the last block held back, and yields whatever
        // clear bytes precede the padding.
        if (EVP_DecryptFinal_ex(context.get(), clear.data(), &produced) != 1)
            throw std::runtime_error("Invalid HLS AES-128 padding");
        if ((produced > 0 && std::fwrite(clear.data(), 1, static_cast<std::size_t>(produced), output.get()) !=
                                 static_cast<std::size_t>(produced)) ||
            std::fflush(output.get()) != 0)
            throw std::runtime_error("Cannot write decrypted media fragment");
    }
    // The inner scope has closed both files by now, so the rename moves a complete file. An
    // existing ".clear" is removed first, with its absence ignored, and a failed rename throws
    // std::filesystem::filesystem_error.
    std::error_code ignored;
    std::filesystem::remove(out, ignored);
    std::filesystem::rename(partial, out);
    return out;
}

}  // namespace quarn::media
