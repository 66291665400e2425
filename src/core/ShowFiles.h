#pragma once

#include <string>
#include <vector>

namespace quarn {

class Options;

// "show-files": the files a torrent or Metalink file names, read from disk
// alone (no state directory, no network). The sources are what start-up
// would download: "torrent-file", else "metalink-file" and the command-line
// URIs. Throws Error for a source that is not a local torrent or Metalink
// file, cannot be read or does not load.
std::string showFiles(const Options& options, const std::vector<std::string>& uris);

}  // namespace quarn
