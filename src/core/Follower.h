#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/Error.h"

namespace quarn {

class Engine;
class Task;

// Lets the Engine follow every completed HTTP download (below).
void installFollower(Engine& engine);

// A chain of Metalink documents that name further documents ends after this
// many, loop or not.
inline constexpr std::size_t maxFollowDepth = 5;
// The files of one first document are all fetched; beyond them, documents
// they lead to bring in at most this many downloads all together, so a
// fan-out of documents naming new ones ends too.
inline constexpr std::size_t maxFollowedDocuments = 64;

// A finished download that fetched a torrent or Metalink file queues the
// downloads that file describes ("follow-torrent", "follow-metalink"). `path`
// is its file, `contentType` its response's type; failures are logged, never
// thrown. A Metalink document already followed on the way to `finished`, or
// one past `maxFollowDepth` or `maxFollowedDocuments`, is not followed: the result is the error the
// download fails with.
std::optional<Error> followDownload(Task& finished, const std::string& path, const std::string& contentType);

}  // namespace quarn
