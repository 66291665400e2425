#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/RunProgram.h"

namespace quarn::test {

// The real program seeding a complete file it finds on disk: `content` is
// written to `dir`/seed/`name` and the program is started on `link` (the
// file's eD2k link) with its state, log (seed.log) and home in `dir`, any
// free eD2k port and port mapping off. `extraArguments` come before the link.
class Ed2kSeeder {
public:
    Ed2kSeeder(const std::filesystem::path& dir, const std::string& name, const std::string& content,
               const std::string& link, const std::vector<std::string>& extraArguments = {});

    // Waits (bounded, generously) until every part was checked and the TCP
    // port is known; false when that did not happen.
    bool ready();
    std::uint16_t port() const { return port_; }
    std::string log() const;
    RunningProgram& program() { return *program_; }

private:
    std::filesystem::path dir_;
    std::string checked_;
    std::unique_ptr<RunningProgram> program_;
    std::uint16_t port_ = 0;
};

}  // namespace quarn::test
