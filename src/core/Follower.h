#pragma once

#include <string>

namespace quarn {

class Engine;
class Task;

// Lets the Engine follow every completed HTTP download (below).
void installFollower(Engine& engine);

// A finished download that fetched a torrent or Metalink file queues the
// downloads that file describes ("follow-torrent", "follow-metalink"). `path`
// is its file, `contentType` its response's type; failures are logged, never
// thrown.
void followDownload(Task& finished, const std::string& path, const std::string& contentType);

}  // namespace quarn
