#include "media/Digests.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/Digest.h"
#include "core/Error.h"
#include "core/Text.h"
#include "media/KillPoint.h"

namespace quarn::media {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr const char* kKeyName = "identity.key";
constexpr const char* kTemporaryName = "identity.key.new";

bool readAll(int fd, unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The key is the program's own state: a failure with it is a file error
// that names the file, whatever the recording was fetching.
[[noreturn]] void keyFailure(const char* what, const std::string& path, int error) {
    quarn::fail(ErrorCode::FileIoError, "Cannot {} the media identity key {}: {}", what, path,
                std::generic_category().message(error));
}

class KeyFileDescriptor {
public:
    explicit KeyFileDescriptor(int fd) : fd_(fd) {}
    ~KeyFileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    KeyFileDescriptor(const KeyFileDescriptor&) = delete;
    KeyFileDescriptor& operator=(const KeyFileDescriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// False when there is no whole key to read. A key file shorter than a key
// is what a kill or a power cut left while a version that wrote it in
// place was writing it: no identity was ever made with it, so it is
// replaced. A longer one is read as ever, by its first bytes.
//
// A key file may be a link the user made to a key kept elsewhere: it is
// read when the file it leads to is the user's own. One that leads to
// another user's file, or to nothing, fails rather than being replaced, so
// that no other user's bytes become this user's key and a key whose link
// is broken for a moment is not traded for a new one.
bool readKey(int dirFd, const std::string& path, unsigned char (&key)[kKeyBytes]) {
    KeyFileDescriptor fd(::openat(dirFd, kKeyName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    bool linked = false;
    if (fd.get() < 0 && errno == ELOOP) {
        linked = true;
        fd.reset(::openat(dirFd, kKeyName, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
    if (fd.get() < 0) {
        if (errno == ENOENT && !linked) return false;
        keyFailure("open", path, errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) keyFailure("read", path, errno);
    if (linked && info.st_uid != ::geteuid()) keyFailure("read", path, EPERM);
    if (!S_ISREG(info.st_mode)) keyFailure("read", path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    if (info.st_size < static_cast<off_t>(kKeyBytes)) {
        // No run ever wrote a key through a link: a short one is not a
        // leftover to replace but a key the user chose that cannot be used.
        if (linked) keyFailure("read", path, EINVAL);
        return false;
    }
    errno = 0;
    if (!readAll(fd.get(), key, kKeyBytes)) keyFailure("read", path, errno ? errno : EIO);
    return true;
}

// The key file is made whole or not at all: written and synced under a
// temporary name, then renamed into place. Made under a lock on the media
// directory, so that first runs starting together agree on one key and a
// short file is replaced once.
void identityKey(const std::string& mediaDir, unsigned char (&key)[kKeyBytes]) {
    std::filesystem::create_directories(mediaDir);
    const std::string path = (std::filesystem::path(mediaDir) / kKeyName).string();
    const KeyFileDescriptor dir(::open(mediaDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) keyFailure("open the directory of", path, errno);
    if (readKey(dir.get(), path, key)) return;
    while (::flock(dir.get(), LOCK_EX) != 0)
        if (errno != EINTR) keyFailure("lock the directory of", path, errno);
    // Another run may have made it while this one waited.
    if (readKey(dir.get(), path, key)) return;
    if (RAND_bytes(key, kKeyBytes) != 1) keyFailure("make", path, EIO);
    const std::string temporary = path + ".new";
    // Left by a run killed while it wrote it.
    if (::unlinkat(dir.get(), kTemporaryName, 0) != 0 && errno != ENOENT)
        keyFailure("make", temporary, errno);
    {
        const KeyFileDescriptor fd(
            ::openat(dir.get(), kTemporaryName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) keyFailure("make", temporary, errno);
        killPoint("media-identity-key");
        errno = 0;
        if (!writeAll(fd.get(), key, kKeyBytes) || ::fsync(fd.get()) != 0) {
            const int error = errno ? errno : EIO;
            ::unlinkat(dir.get(), kTemporaryName, 0);
            keyFailure("write", temporary, error);
        }
    }
    if (::renameat(dir.get(), kTemporaryName, dir.get(), kKeyName) != 0) {
        const int error = errno;
        ::unlinkat(dir.get(), kTemporaryName, 0);
        keyFailure("make", path, error);
    }
    // A power cut after the first recording keeps the name too.
    ::fsync(dir.get());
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
