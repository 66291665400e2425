#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The RC4-based obfuscation of eD2k TCP connections and client UDP datagrams.
// Every constant here is part of the wire format other clients speak. The
// handshakes themselves are coroutines of `Connection`.
namespace quarn::ed2k {

inline constexpr std::uint32_t obfuscationSyncMagic = 0x835E6FC4;
inline constexpr std::uint8_t requesterMagic = 34;
inline constexpr std::uint8_t serverMagic = 203;
inline constexpr std::uint8_t udpMagic = 91;
inline constexpr std::size_t keystreamDiscard = 1024;

class Rc4 {
public:
    // `key` must not be empty; its bytes repeat over the 256-byte schedule.
    explicit Rc4(std::string_view key);

    // XORs the keystream over n bytes; `out` may equal `in`.
    void process(std::size_t n, unsigned char* out, const unsigned char* in);
    void process(std::string& bytes) { process(bytes.size(), bytePointer(bytes), bytePointer(bytes)); }
    // Advances the keystream over n bytes without output.
    void discard(std::size_t n);

private:
    static unsigned char* bytePointer(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

    std::array<std::uint8_t, 256> state_{};
    std::uint8_t i_ = 0;
    std::uint8_t j_ = 0;
};

std::string md5(std::string_view bytes);

// From OpenSSL's generator; throws `Error` when the generator fails, so no
// key or identity is ever made of predictable bytes.
std::string randomBytes(std::size_t n);
// A length byte n (0..15) followed by n random bytes.
std::string randomPadding();
// A first byte that cannot be mistaken for a plain frame's protocol byte.
std::uint8_t randomMarker();
// True for the protocol bytes that mark an accepted connection as plain.
bool isPlainTcpByte(std::uint8_t byte);

// Empty when the user hash is not 16 bytes.
std::string deriveClientKey(std::string_view userHash, std::uint8_t magic, std::uint32_t randomKey);
// Empty when the secret is not 96 bytes.
std::string deriveServerKey(std::string_view secret, std::uint8_t magic);
// base^exponent modulo the handshake prime; both operands and the result are
// big-endian, the result zero-padded to 96 bytes.
std::string dhPower(std::string_view base, std::string_view exponent);

// Strips the obfuscation of a client UDP datagram from `senderIp` (wire
// order: lowest byte the first octet). False, `plain` untouched, when the
// datagram is not one this node can read.
bool deobfuscateDatagram(std::string_view datagram, std::string_view ownUserHash, std::uint32_t senderIp,
                         std::string& plain);

}  // namespace quarn::ed2k
