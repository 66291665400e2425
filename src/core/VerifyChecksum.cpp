#include "core/VerifyChecksum.h"

#include "core/Digest.h"
#include "core/Path.h"

namespace quarn {

void verifyChecksum(WorkerPool& pool, const std::string& path, const std::string& checksum,
                    std::function<void(std::optional<std::string>)> done) {
    auto expected = parseChecksum(checksum);
    pool.submit(
        pool.makeStrand(), [path, type = expected.type] { return fileDigest(path, type); },
        [expected, path, done = std::move(done)](std::string computed) {
            // The user is left with a file that failed; the message says which one.
            auto problem = checksumProblem(expected, computed);
            if (problem) *problem += (computed.empty() ? " of " : "; the file stays at ") + displayPath(path);
            done(std::move(problem));
        });
}

}  // namespace quarn
