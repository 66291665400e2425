#include "ed2k/Obfuscation.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "core/Error.h"
#include "ed2k/Wire.h"

namespace quarn::ed2k {
namespace {

// Hex text of the key-exchange modulus, parsed again on every dhPower call.
constexpr std::string_view primeHex =
    "F2BF52C55F587ADD5371A936E886EB3C6217A33EC34CB40DC73A41A643AFFCE721FC286366535BDBCE259F2286DA4A91B207CBAA"
    "5255D4F61CCEAED45AD5E0747DF7781828105F340F762387F88B289142FB42688F05150F548B5F436AF70DF3";
// Width of every key-exchange value: dhPower pads its result to it, and deriveServerKey rejects a
// secret of any other length.
constexpr std::size_t dhBytes = 96;

// Both byte orders of the client datagram sync value are taken: the Kad
// datagrams carry the same four bytes the other way round behind the same
// header, and clients differ in which order they write.
constexpr std::uint32_t udpSyncClient = 0xC12E5F39;
constexpr std::uint32_t udpSyncSwapped = 0x395F2EC1;

// These deleters make the BIGNUM and BN_CTX holders release their OpenSSL objects on every exit
// from dhPower, the throwing ones included.
struct BnDeleter {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
struct CtxDeleter {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

Bn fromBigEndian(std::string_view bytes) {
    return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                        nullptr));
}

}  // namespace

// RC4 key schedule: j collects state and key bytes, and the uint8_t casts keep it modulo 256;
// key[k % key.size()] repeats a 16-byte MD5 key sixteen times over the 256 steps.
Rc4::Rc4(std::string_view key) {
    for (int k = 0; k < 256; ++k) state_[k] = static_cast<std::uint8_t>(k);
    if (key.empty()) return;
    std::uint8_t j = 0;
    for (int k = 0; k < 256; ++k) {
        j = static_cast<std::uint8_t>(j + state_[k] + static_cast<std::uint8_t>(key[k % key.size()]));
        std::swap(state_[k], state_[j]);
    }
}

// i_, j_ and state_ carry over between calls, so one 20-byte call and two 10-byte calls produce
// the same output.
void Rc4::process(std::size_t n, unsigned char* out, const unsigned char* in) {
    for (std::size_t k = 0; k < n; ++k) {
        i_ = static_cast<std::uint8_t>(i_ + 1);
        j_ = static_cast<std::uint8_t>(j_ + state_[i_]);
        std::swap(state_[i_], state_[j_]);
        out[k] = in[k] ^ state_[static_cast<std::uint8_t>(state_[i_] + state_[j_])];
    }
}

// Encrypts a zeroed scratch buffer in steps of at most 256 bytes and drops the output; for
// keystreamDiscard of 1024 this takes four steps.
void Rc4::discard(std::size_t n) {
    unsigned char scratch[256] = {};
    while (n > 0) {
        std::size_t step = std::min(n, sizeof scratch);
        process(step, scratch, scratch);
        n -= step;
    }
}

std::string md5(std::string_view bytes) {
    std::string digest(16, '\0');
    unsigned int size = 0;
    // Throws unless the digest is produced and is exactly 16 bytes long, so callers can count on a
    // 16-byte key.
    if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                   EVP_md5(), nullptr) != 1 ||
        size != 16)
        fail(ErrorCode::Failed, "MD5 is not available");
    return digest;
}

std::string randomBytes(std::size_t n) {
    std::string bytes(n, '\0');
    // With n of 0, RAND_bytes is not called and the result is empty.
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1)
        fail(ErrorCode::Failed, "The random number generator failed");
    return bytes;
}

std::string randomPadding() {
    // Only the low nibble is kept, so a drawn byte of 0x3A gives a length of 10 and an 11-byte
    // result.
    std::size_t n = static_cast<unsigned char>(randomBytes(1)[0]) & 0x0F;
    return std::string(1, static_cast<char>(n)) + randomBytes(n);
}

bool isPlainTcpByte(std::uint8_t byte) {
    // Only what a plain TCP stream starts with: an obfuscating peer may open
    // with any other byte, the Kad markers among them.
    return byte == 0xC5 || byte == 0xD4 || byte == 0xE3;
}

std::uint8_t randomMarker() {
    // Redraws until the byte is not one of the three plain protocol bytes, which happens in 3 of
    // 256 draws.
    for (;;) {
        auto byte = static_cast<std::uint8_t>(randomBytes(1)[0]);
        if (!isPlainTcpByte(byte)) return byte;
    }
}

// Hashes 21 bytes: the 16-byte user hash, the magic, and randomKey in little-endian order.
std::string deriveClientKey(std::string_view userHash, std::uint8_t magic, std::uint32_t randomKey) {
    if (userHash.size() != 16) return {};
    std::string text(userHash);
    text.push_back(static_cast<char>(magic));
    text += le32(randomKey);
    return md5(text);
}

// Hashes 97 bytes: the 96-byte secret followed by the magic.
std::string deriveServerKey(std::string_view secret, std::uint8_t magic) {
    if (secret.size() != dhBytes) return {};
    std::string text(secret);
    text.push_back(static_cast<char>(magic));
    return md5(text);
}

std::string dhPower(std::string_view base, std::string_view exponent) {
    BIGNUM* primeRaw = nullptr;
    const std::string primeText(primeHex);
    if (BN_hex2bn(&primeRaw, primeText.c_str()) == 0) fail(ErrorCode::Failed, "Bad handshake prime");
    Bn prime(primeRaw);
    Bn b = fromBigEndian(base);
    Bn e = fromBigEndian(exponent);
    Bn result(BN_new());
    std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
    if (!b || !e || !result || !ctx ||
        BN_mod_exp(result.get(), b.get(), e.get(), prime.get(), ctx.get()) != 1)
        fail(ErrorCode::Failed, "Key exchange arithmetic failed");
    std::string out(dhBytes, '\0');
    // BN_bn2binpad left-pads with zeros to 96 bytes; any other returned count throws.
    if (BN_bn2binpad(result.get(), reinterpret_cast<unsigned char*>(out.data()), dhBytes) != dhBytes)
        fail(ErrorCode::Failed, "Key exchange arithmetic failed");
    return out;
}

bool deobfuscateDatagram(std::string_view datagram, std::string_view ownUserHash, std::uint32_t senderIp,
                         std::string& plain) {
    // Nine bytes is the smallest datagram with a body: one marker, two key bytes, five header
    // bytes and at least one byte of payload.
    if (datagram.size() < 9 || senderIp == 0 || ownUserHash.size() != 16) return false;
    auto first = static_cast<std::uint8_t>(datagram[0]);
    // A datagram that opens with one of these protocol bytes is taken as plain and is not decoded
    // here.
    if (first == 0xC5 || first == 0xD4 || first == 0xE4 || first == 0xE5) return false;

    // The key text is 23 bytes long: the own user hash, the sender IP in little-endian order,
    // udpMagic, and datagram bytes 1 and 2.
    std::string keyText(ownUserHash);
    keyText += le32(senderIp);
    keyText.push_back(static_cast<char>(udpMagic));
    keyText.append(datagram.substr(1, 2));
    Rc4 cipher(md5(keyText));
    cipher.discard(keystreamDiscard);

    // Bytes 3 to 7 hold the four sync bytes and then the padding length byte.
    std::string header(datagram.substr(3, 5));
    cipher.process(header);
    std::uint32_t sync = loadLe32(header);
    if (sync != udpSyncClient && sync != udpSyncSwapped) return false;
    std::size_t padding = static_cast<unsigned char>(header[4]) & 0x0F;
    // At least one body byte must follow the padding: a 12-byte datagram passes with padding 3 and
    // fails with padding 4.
    if (padding + 8 >= datagram.size()) return false;
    // The padding bytes are never decoded, but the keystream still advances over them so that the
    // body decrypts in step.
    cipher.discard(padding);
    std::string body(datagram.substr(8 + padding));
    cipher.process(body);
    // plain is assigned only on success.
    plain = std::move(body);
    return true;
}

}  // namespace quarn::ed2k
