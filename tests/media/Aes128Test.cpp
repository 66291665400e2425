/*
 * Checks the AES-128 helpers against OpenSSL as a reference. sequenceIv turns a sequence number
 * into a 16-byte IV in big-endian order. decryptAes128 decrypts a whole file into path + ".clear".
 * The tests expect it to reject ciphertext whose length or padding is wrong, and to stop when its
 * stop flag is set.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>

#include "media/Aes128.h"
#include "support/TempDir.h"

namespace quarn::media {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const AesBlock kAesKey = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::string encrypt(const std::string& clear, const AesBlock& iv) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, kAesKey.data(), iv.data());
    // CBC with the default padding adds one to sixteen bytes. Because 200000 is a multiple of 16,
    // a full padding block is added and the ciphertext is 200016 bytes.
    std::string out(clear.size() + 16, '\0');
    int n = 0, m = 0;
    EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(clear.data()), static_cast<int>(clear.size()));
    // The final call writes the padding block right after the n bytes already produced.
    EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
    EVP_CIPHER_CTX_free(context);
    // The output is trimmed to the bytes actually written, n + m.
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}

// Returns the exception message, or "" when f returns normally, so a case can compare its outcome
// as a plain string.
std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(MediaAes128, SequenceIvIsBigEndian) {
    // 0x0102 must land in the last two bytes, high byte first, with the other fourteen left zero.
    AesBlock expected{};
    expected[14] = 0x01;
    expected[15] = 0x02;
    EXPECT_EQ(sequenceIv(0x0102), expected);
    EXPECT_EQ(sequenceIv(0), AesBlock{});
}

TEST(MediaAes128, DecryptsWholeFilesAndRefusesBrokenOnes) {
    TempDir dir;
    std::atomic<bool> stop{false};
    const AesBlock iv = sequenceIv(7);
    // Three 64 KiB blocks are 196608 bytes, so 200000 bytes make the decryption cross block
    // boundaries and end in a partial block.
    const std::string clear(200000, 'c');  // several 64 KiB blocks
    const std::string sealed = encrypt(clear, iv);
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;  // empty: decrypts to `clear`
    };
    // Cutting the last 16 bytes leaves a final block of plain 'c' bytes, because the clear text
    // ends on a block boundary, and that is not valid padding.
    const Case cases[] = {
        {"whole file", sealed, ""},
        {"length not a multiple of 16", sealed.substr(0, sealed.size() - 1), "Invalid HLS AES-128 padding"},
        {"last block without padding", sealed.substr(0, sealed.size() - 16), "Invalid HLS AES-128 padding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / "s.ts").string();
        test::writeFile(path, c.bytes);
        const std::string error =
            failureOf([&] { EXPECT_EQ(decryptAes128(path, kAesKey, iv, stop), path + ".clear"); });
        EXPECT_EQ(error, c.error);
        // An empty expected error marks the case that must decrypt.
        if (!*c.error) {
            EXPECT_EQ(test::readFile(path + ".clear"), clear);
        }
        // Both outputs are removed so that the next case starts without files from this one.
        fs::remove(path + ".clear");
        fs::remove(path + ".clear.partial");
    }
    test::writeFile(dir / "s.ts", sealed);
    // The flag is set before the call, so decryption must abort and leave no .clear file behind.
    stop = true;
    EXPECT_EQ(failureOf([&] { decryptAes128((dir / "s.ts").string(), kAesKey, iv, stop); }),
              "HLS decryption interrupted or unreadable input");
    EXPECT_FALSE(fs::exists(dir / "s.ts.clear"));
}

}  // namespace
}  // namespace quarn::media
