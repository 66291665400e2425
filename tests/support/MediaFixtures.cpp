#include "support/MediaFixtures.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "support/TempDir.h"

namespace quarn::test {

const std::filesystem::path& mediaFixtures() {
    static std::once_flag once;
    static std::unique_ptr<TempDir> dir;
    static std::filesystem::path path;
    std::call_once(once, [] {
        if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) return;
        dir = std::make_unique<TempDir>();
        const std::string command = std::string("bash '") + TOVRELL_SOURCE_DIR +
                                    "/tests/support/make_media_fixtures.sh' '" +
                                    (dir->path() / "fx").string() + "'";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("make_media_fixtures.sh failed");
        path = dir->path() / "fx";
    });
    return path;
}

}  // namespace quarn::test
