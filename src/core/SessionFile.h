#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/InputFile.h"

namespace quarn {

class Task;

// The session text of the tasks that a later run should continue, in the
// input-file format and in the given order.
std::string formatSession(const std::vector<std::shared_ptr<Task>>& tasks);

// An entry as read, in the same format, for one that could not be added.
std::string formatSessionEntry(const InputEntry& entry);

// Writes through "<path>.tmp" and a rename, so readers never see half a file.
// Both files are private to the user (mode 0600): per-download options may
// hold passwords and tokens. Both are reached through their directory, opened
// once, and the temporary file is made anew: nothing is written through a
// link left at its name. `judged` is for a path someone other than the user
// named (over RPC): its directory is judged as a download's is, and the file
// it replaces must be no link, no file with other hard links and none of the
// program's own (core/OpenBeneath.h). False on any failure.
bool writeFileAtomic(const std::string& path, std::string_view text, bool judged = false);

}  // namespace quarn
