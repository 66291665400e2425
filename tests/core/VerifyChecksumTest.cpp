#include <gtest/gtest.h>

#include <thread>

#include "core/VerifyChecksum.h"
#include "support/RunLoop.h"
#include "support/TempDir.h"

namespace quarn {
namespace {

using test::TempDir;

// sha-256 and md5 of "abc".
constexpr const char* sha256Hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* sha256Base64 = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
constexpr const char* md5Hex = "900150983cd24fb0d6963f7d28e17f72";

TEST(VerifyChecksumTest, HashesOnThePoolAndAnswersOnTheLoop) {
    TempDir dir;
    test::writeFile(dir / "abc", "abc");
    const std::string file = (dir / "abc").string();
    struct Case {
        std::string path;
        std::string checksum;
        std::optional<std::string> expected;
    } cases[] = {
        {file, std::string("SHA-256=") + sha256Hex, std::nullopt},
        {file, std::string("sha-256=") + sha256Base64, std::nullopt},
        {file, "md5=" + std::string(32, '0'),
         "Checksum mismatch: expected " + std::string(32, '0') + ", got " + md5Hex + "; the file stays at " +
             file},
        {file, "SHA1=abcd", "Cannot compute the SHA1 checksum of " + file},
        {(dir / "missing").string(), std::string("sha-256=") + sha256Hex,
         "Cannot compute the sha-256 checksum of " + (dir / "missing").string()},
    };

    boost::asio::io_context loop;
    WorkerPool pool(loop);
    const auto loopThread = std::this_thread::get_id();
    std::vector<std::optional<std::string>> results(std::size(cases));
    std::size_t answered = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        verifyChecksum(pool, cases[i].path, cases[i].checksum, [&, i](std::optional<std::string> problem) {
            EXPECT_EQ(std::this_thread::get_id(), loopThread);
            results[i] = std::move(problem);
            ++answered;
        });
    }
    test::runLoopUntil(loop, [&] { return answered == std::size(cases); });
    ASSERT_EQ(answered, std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].checksum);
        EXPECT_EQ(results[i], cases[i].expected);
    }
    EXPECT_EQ(pool.jobsInFlight(), 0);
}

}  // namespace
}  // namespace quarn
