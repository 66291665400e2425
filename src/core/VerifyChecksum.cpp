#include "core/VerifyChecksum.h"

#include "core/Digest.h"

namespace quarn {

void verifyChecksum(WorkerPool& pool, const std::string& path, const std::string& checksum,
                    std::function<void(std::optional<std::string>)> done) {
    auto expected = parseChecksum(checksum);
    pool.submit(
        pool.makeStrand(), [path, type = expected.type] { return fileDigest(path, type); },
        [expected, done = std::move(done)](std::string computed) {
            done(checksumProblem(expected, computed));
        });
}

}  // namespace quarn
