/*
 * Writes pattern files at sizes on and around the part boundary, plus one of 300,000,000 bytes.
 * Each file is hashed with the external alcc tool, and the size, file hash and part hashes from
 * the first line of its output are compared with those from hashPatternFile. The test is skipped
 * when alcc is absent.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ed2k/HashFixtures.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace quarn::ed2k {
namespace {

// Runs the independent hasher on freshly written pattern files, the large one
// included, instead of trusting only the committed expectations.
TEST(Md4IntegrationTest, AgreesWithAlccOnFreshFiles) {
    const std::string alcc = "/usr/bin/alcc";
    // Only this fixed path is checked; alcc found elsewhere on PATH is not used.
    if (!std::filesystem::exists(alcc)) GTEST_SKIP() << "alcc is missing: install the package amule-utils";
    test::TempDir dir;
    for (std::int64_t size : {std::int64_t{1}, kPartSize - 1, kPartSize, kPartSize + 1, 2 * kPartSize,
                              std::int64_t{300'000'000}}) {
        SCOPED_TRACE(size);
        auto path = dir / ("f" + std::to_string(size));
        {
            std::ofstream out(path, std::ios::binary);
            // Data is written in chunks of at most kPartSize, each given its start offset;
            // kPartSize + 1, for example, is written as one full chunk followed by one byte.
            for (std::int64_t start = 0; start < size; start += kPartSize) {
                out << test::patternBytes(start, std::min(kPartSize, size - start));
            }
        }
        auto result = test::runProgram(alcc, {"-p", path.string()});
        ASSERT_EQ(result.status, 0) << result.err;
        auto expected = test::parseReferenceLine(result.out.substr(0, result.out.find('\n')));
        auto computed = test::hashPatternFile(size);
        EXPECT_EQ(expected.size, size);
        EXPECT_EQ(computed.fileHash, expected.fileHash);
        EXPECT_EQ(computed.partHashes, expected.partHashes);
        // Each file is deleted once it has been checked, before the next one is written.
        std::filesystem::remove(path);
    }
}

}  // namespace
}  // namespace quarn::ed2k
