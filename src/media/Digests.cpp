#include "media/Digests.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "core/Digest.h"
#include "core/Text.h"

namespace quarn::media {

namespace {

constexpr std::size_t kKeyBytes = 32;

bool readAll(int fd, unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, data + done, size - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Made with O_EXCL so that two first workers agree on one key; the loser reads
// the winner's file, waiting briefly while it is still being written.
void identityKey(const std::string& mediaDir, unsigned char (&key)[kKeyBytes]) {
    std::filesystem::create_directories(mediaDir);
    const std::string path = (std::filesystem::path(mediaDir) / "identity.key").string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        bool ok = RAND_bytes(key, kKeyBytes) == 1 && writeAll(fd, key, kKeyBytes) && ::fsync(fd) == 0;
        ::close(fd);
        if (!ok) {
            ::unlink(path.c_str());
            throw std::runtime_error("Cannot hash media resource identity");
        }
        return;
    }
    for (int attempt = 0; attempt < 50; ++attempt) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            bool ok = readAll(fd, key, kKeyBytes);
            ::close(fd);
            if (ok) return;
        }
        ::usleep(10000);
    }
    throw std::runtime_error("Cannot hash media resource identity");
}

}  // namespace

std::string contentDigest(const std::string& path, const std::atomic<bool>* stop) {
    std::string digest = fileDigest(path, "sha-256", stop);
    if (!digest.empty()) return digest;
    if (stop && stop->load()) throw std::runtime_error("Media digest interrupted");
    throw std::runtime_error("Cannot verify media cache content");
}

std::string identityDigest(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("Cannot hash media resource identity");
    return toHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string cacheKey(const std::string& url, std::int64_t first, std::int64_t last) {
    return identityDigest(url + "\n" + std::to_string(first) + "\n" + std::to_string(last < 0 ? -1 : last));
}

std::string presentationIdentity(const std::string& mediaDir, std::string_view text) {
    unsigned char key[kKeyBytes];
    identityKey(mediaDir, key);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok = HMAC(EVP_sha256(), key, kKeyBytes, reinterpret_cast<const unsigned char*>(text.data()),
                         text.size(), digest, &length) != nullptr;
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) throw std::runtime_error("Cannot hash media resource identity");
    return toHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace quarn::media
