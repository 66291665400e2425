#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "ed2k/HashFixtures.h"
#include "ed2k/Link.h"
#include "support/Ed2kSeeder.h"
#include "support/RandomBytes.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace quarn::ed2k {
namespace {

// Both download limits hold eD2k downloads as they hold the others: one run
// of the program fetches a file from another at 256 KiB/s. The bucket starts
// with half a second's worth and one packet may overdraw it, so the file
// cannot be complete before (size - rate) / rate seconds. Only that lower
// bound is checked: a slow machine can never fail it, while without the
// limit the file crosses loopback in a blink.
TEST(Ed2kDownloadLimitTest, TheDownloadLimitsHoldAnEd2kDownload) {
    constexpr std::int64_t kRate = 256 * 1024;
    for (const char* option : {"max-overall-download-limit", "max-download-limit"}) {
        SCOPED_TRACE(option);
        test::TempDir dir;
        const std::string content = test::randomBytes(4 * kRate, 9);
        Link link = test::linkOf(content);
        test::Ed2kSeeder seeder(dir.path(), "x.bin", content, formatFileLink(link));
        ASSERT_TRUE(seeder.ready()) << seeder.log();
        link.sources.push_back(Endpoint{"127.0.0.1", seeder.port(), 0, {}});

        const auto start = std::chrono::steady_clock::now();
        auto leecher = test::runProgram(
            TOVRELL_BINARY,
            {"--no-conf", "--dir=" + (dir / "get").string(), "--state-dir=" + (dir / "get-state").string(),
             "--ed2k-listen-port=0", "--ed2k-udp-listen-port=0", "--ed2k-port-mapping=false",
             "--log=" + (dir / "get.log").string(), "--log-level=debug", "--console-log-level=warn",
             "--seed-time=0", std::string("--") + option + "=" + std::to_string(kRate), formatFileLink(link)},
            test::runInside(dir.path()));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        seeder.program().signal(SIGTERM);
        seeder.program().wait();

        ASSERT_EQ(leecher.status, 0) << leecher.err << test::readFile(dir / "get.log");
        EXPECT_TRUE(test::readFile(dir / "get" / "x.bin") == content);
        const auto floor = std::chrono::seconds((static_cast<std::int64_t>(content.size()) - kRate) / kRate);
        EXPECT_GE(elapsed, floor) << test::readFile(dir / "get.log");
    }
}

}  // namespace
}  // namespace quarn::ed2k
