#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/RunProgram.h"

namespace quarn::test {

// Runs `program` in a private mount namespace where `mountPoint` is a tmpfs
// of `size` (as mount takes it, "64k"); an empty size mounts nothing. What
// the program left there is copied to `keep` before the namespace goes. A run
// that does not end within two minutes is killed (status 137), so that a hang
// fails the test instead of stalling it. Status 99: the mount failed.
ProgramResult runOnSmallDisk(const std::string& program, const std::vector<std::string>& arguments,
                             const ProgramRun& run, const std::filesystem::path& mountPoint,
                             const std::string& size, const std::filesystem::path& keep);

// Why this test may not mount in a namespace of its own; empty when it may.
std::string smallDiskRefused(const std::filesystem::path& scratch);

}  // namespace quarn::test
