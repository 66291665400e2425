/*
 * Tests the digest helpers: file and string digests agree, cache keys are digests of url, offset
 * and length, and a stop flag interrupts a file digest. Presentation identities are keyed with a
 * 32-byte secret, identity.key, kept in the state folder. Further cases cover that file's mode,
 * many threads creating it at once, a short or empty key left beside a stale identity.key.new, and
 * a directory in its place.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "core/Error.h"
#include "media/Digests.h"
#include "support/TempDir.h"

namespace quarn::media {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(MediaDigests, ContentAndCacheKeys) {
    TempDir dir;
    test::writeFile(dir / "f", "abc");
    EXPECT_EQ(contentDigest((dir / "f").string()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The same three bytes give the same digest as a file and as a string.
    EXPECT_EQ(identityDigest("abc"), contentDigest((dir / "f").string()));
    // Url, offset and length are joined with newlines before digesting. Any negative length yields
    // the key of -1, while a real length yields another key.
    EXPECT_EQ(cacheKey("https://a/s.ts", 0, -1), identityDigest("https://a/s.ts\n0\n-1"));
    EXPECT_EQ(cacheKey("https://a/s.ts", 0, -5), cacheKey("https://a/s.ts", 0, -1));
    EXPECT_NE(cacheKey("https://a/s.ts", 0, 99), cacheKey("https://a/s.ts", 0, -1));
    EXPECT_THROW(contentDigest((dir / "missing").string()), std::runtime_error);
}

TEST(MediaDigests, AStopEndsADigestPassBetweenBlocks) {
    TempDir dir;
    test::writeFile(dir / "big", std::string(1 << 20, 'b'));
    // Set before the call, so the pass stops at its first check between blocks; once cleared, the
    // same file digests to 64 hex characters.
    std::atomic<bool> stop{true};
    try {
        contentDigest((dir / "big").string(), &stop);
        FAIL() << "digest finished";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Media digest interrupted");
    }
    stop = false;
    EXPECT_EQ(contentDigest((dir / "big").string(), &stop).size(), 64u);
}

TEST(MediaDigests, PresentationIdentityIsKeyedWithAPrivateSecret) {
    TempDir one, two;
    // Newline-separated fields, credentials included; the keyed result must differ from the plain
    // digest of this text.
    const std::string text =
        "https://a/m.m3u8\nbest\nbest\nnone\nmp4\n\n\n0\n0\nCookie: secret\nuser\npassword";
    const std::string a = presentationIdentity(one.path().string(), text);
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, identityDigest(text));
    EXPECT_EQ(presentationIdentity(one.path().string(), text), a);
    EXPECT_NE(presentationIdentity(one.path().string(), text + "x"), a);
    // Another state directory has another secret.
    EXPECT_NE(presentationIdentity(two.path().string(), text), a);
    // The secret file must be readable and writable by its owner alone (mode 0600) and hold
    // exactly 32 bytes.
    struct stat info {};
    ASSERT_EQ(stat((one / "identity.key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);
}

TEST(MediaDigests, WorkersStartingTogetherAgreeOnOneSecret) {
    TempDir dir;
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = presentationIdentity(dir.path().string(), "same"); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, results[0]);
}

// What a kill or a power cut leaves of a key file that was being written in
// place is replaced by a whole key; a longer file is a key as it always was.
TEST(MediaDigests, AKeyFileShorterThanAKeyIsReplacedWhole) {
    struct Case {
        const char* name;
        std::string content;
        bool replaced;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"short", std::string(31, 'k'), true},
        {"longer", std::string(40, 'k'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        test::writeFile(dir / "identity.key", c.content);
        // The temporary file of a run killed while it wrote the key.
        test::writeFile(dir / "identity.key.new", "partial");
        const std::string identity = presentationIdentity(dir.path().string(), "same");
        // A second call must give the same identity, so a replacement key is kept and not made
        // again.
        EXPECT_EQ(presentationIdentity(dir.path().string(), "same"), identity);
        const std::string key = test::readFile(dir / "identity.key");
        // Only when the key was replaced must the stale .new file be gone.
        if (c.replaced) {
            EXPECT_EQ(key.size(), 32u);
            EXPECT_FALSE(fs::exists(dir / "identity.key.new"));
        } else {
            EXPECT_EQ(key, c.content);
        }
    }
}

TEST(MediaDigests, AKeyThatCannotBeReadIsAFileErrorNamingIt) {
    TempDir dir;
    // A directory where the key file should be cannot be read as a key.
    fs::create_directory(dir / "identity.key");
    try {
        presentationIdentity(dir.path().string(), "same");
        FAIL() << "an identity without a key";
    } catch (const Error& e) {
        EXPECT_EQ(e.code, ErrorCode::FileIoError);
        EXPECT_NE(std::string(e.what()).find((dir / "identity.key").string()), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace quarn::media
