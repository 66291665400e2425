#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/WorkerPool.h"

namespace quarn {

// Checks a file against a "checksum" option value (TYPE=DIGEST) by hashing it
// on the worker pool. Called on the event-loop thread; `done` runs there too,
// with no value when the file matches, else the message the download fails
// with, which names the file. When the loop has stopped, `done` is not called.
void verifyChecksum(WorkerPool& pool, const std::string& path, const std::string& checksum,
                    std::function<void(std::optional<std::string>)> done);

}  // namespace quarn
