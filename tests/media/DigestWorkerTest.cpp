/*
 * Checks that bodies sharing one DigestWorker each end with the SHA-256 of their own bytes since
 * their last restart. The cases cover empty bodies, sizes and writes around kBlock and kBacklog,
 * restarts, and bodies dropped midway. A loop gives every live body one write per pass, so several
 * bodies' bytes reach the worker interleaved. The reference is one StreamDigest update over the
 * same bytes.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/DigestWorker.h"

namespace quarn::media {
namespace {

// An offset no body reaches, so a plan holding it never restarts or drops.
constexpr std::size_t kNever = SIZE_MAX;

// Bytes that depend on their place, so that bytes digested out of order show.
std::string bytesOf(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return bytes;
}

std::string sha256(const std::string& bytes) {
    StreamDigest digest(EVP_sha256());
    digest.update(bytes.data(), bytes.size());
    return digest.finish();
}

// One body: its length, the size of each write, and from where (at the
// first write starting there or past it) it begins again or is dropped.
struct Plan {
    std::size_t size;
    std::size_t write;
    std::size_t restartAt = kNever;
    std::size_t dropAt = kNever;
};

TEST(DigestWorker, EachBodyGetsTheDigestOfItsOwnBytesInOrder) {
    constexpr std::size_t kBlock = DigestWorker::kBlock;
    constexpr std::size_t kBacklog = DigestWorker::kBacklog;
    struct Case {
        const char* name;
        std::vector<Plan> bodies;
    };
    const Case cases[] = {
        {"empty", {{0, 1}}},
        {"byte by byte", {{3000, 1}}},
        {"a block less one", {{kBlock - 1, 7777}}},
        {"a block", {{kBlock, kBlock}}},
        {"a block and one", {{kBlock + 1, 7777}}},
        {"writes longer than a block", {{5 * kBlock + 3, 3 * kBlock + 1}}},
        {"longer than the backlog", {{3 * kBacklog + 5, 100000}}},
        {"begun again midway", {{2 * kBacklog, 65536, kBacklog + 65536}}},
        {"begun again before any byte", {{100000, 1000, 0}}},
        {"interleaved, one dropped midway",
         {{kBacklog + 17, 30000}, {2 * kBacklog, 50000, kNever, kBacklog}, {kBacklog / 2, 4096}}},
        {"interleaved, one begun again", {{kBacklog, 65536}, {kBacklog, 10000, 500000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DigestWorker worker;
        std::vector<std::string> data;
        std::vector<std::unique_ptr<DigestWorker::Body>> bodies;
        std::vector<std::size_t> at(c.bodies.size(), 0);
        std::vector<std::optional<std::size_t>> restartedAt(c.bodies.size());
        for (std::size_t i = 0; i < c.bodies.size(); ++i) {
            data.push_back(bytesOf(c.bodies[i].size, static_cast<std::uint32_t>(i + 1)));
            bodies.push_back(std::make_unique<DigestWorker::Body>(worker, EVP_sha256()));
        }
        std::vector<std::optional<std::string>> digests(c.bodies.size());
        // Passes run until one feeds no bytes. A body is skipped once dropped or finished, and it
        // finishes in the pass after its last write, so an empty body finishes in the very first
        // pass.
        for (bool fed = true; fed;) {
            fed = false;
            for (std::size_t i = 0; i < c.bodies.size(); ++i) {
                const Plan& plan = c.bodies[i];
                if (!bodies[i] || digests[i]) continue;
                if (at[i] >= plan.dropAt) {
                    // Destroys the Body midway while the other bodies keep feeding the same
                    // worker.
                    bodies[i].reset();
                    continue;
                }
                // Checked before finishing and only once. A restartAt of 0 restarts before any
                // byte, so that digest covers the whole body.
                if (at[i] >= plan.restartAt && !restartedAt[i]) {
                    bodies[i]->restart();
                    restartedAt[i] = at[i];
                }
                if (at[i] == plan.size) {
                    digests[i] = bodies[i]->finish();
                    continue;
                }
                const std::size_t n = std::min(plan.write, plan.size - at[i]);
                bodies[i]->update(data[i].data() + at[i], n);
                at[i] += n;
                fed = true;
            }
        }
        for (std::size_t i = 0; i < c.bodies.size(); ++i) {
            const Plan& plan = c.bodies[i];
            if (plan.dropAt != kNever) {
                EXPECT_FALSE(digests[i]) << "body " << i;
                continue;
            }
            // The expected digest starts at the offset where the restart happened; for "begun
            // again before any byte", from is 0 and all 100000 bytes count.
            const std::size_t from = restartedAt[i].value_or(0);
            EXPECT_EQ(restartedAt[i].has_value(), plan.restartAt != kNever) << "body " << i;
            ASSERT_TRUE(digests[i]) << "body " << i;
            EXPECT_EQ(*digests[i], sha256(data[i].substr(from))) << "body " << i;
        }
    }
}

}  // namespace
}  // namespace quarn::media
