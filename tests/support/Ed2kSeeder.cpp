/*
 * Starts the real program as an eD2k seeder and decides when it is usable by reading its log file.
 * The constructor writes the file, builds the argument list and starts the process. ready() then
 * polls seed.log until both the expected part-check line and a TCP port line appear, and stores
 * that port for port().
 */
#include "support/Ed2kSeeder.h"

#include <chrono>
#include <regex>

#include "ed2k/Md4.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn::test {

Ed2kSeeder::Ed2kSeeder(const std::filesystem::path& dir, const std::string& name, const std::string& content,
                       const std::string& link, const std::vector<std::string>& extraArguments)
    : dir_(dir) {
    // Rounds up, so a partial last part still counts: content one byte longer than kPartSize gives
    // 2 parts, and empty content gives 0.
    const auto parts = (static_cast<std::int64_t>(content.size()) + ed2k::kPartSize - 1) / ed2k::kPartSize;
    // ready() looks for this exact text, such as "2 of 2 ED2K parts", in the log.
    checked_ = std::to_string(parts) + " of " + std::to_string(parts) + " ED2K parts";
    std::filesystem::create_directories(dir / "seed");
    writeFile(dir / "seed" / name, content);
    std::vector<std::string> arguments = {"--no-conf",
                                          "--dir=" + (dir / "seed").string(),
                                          "--state-dir=" + (dir / "seed-state").string(),
                                          "--ed2k-listen-port=0",
                                          "--ed2k-udp-listen-port=0",
                                          "--ed2k-port-mapping=false",
                                          "--log=" + (dir / "seed.log").string(),
                                          "--log-level=debug",
                                          "--console-log-level=warn"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    arguments.push_back(link);
    program_ = std::make_unique<RunningProgram>(TOVRELL_BINARY, arguments, runInside(dir));
}

bool Ed2kSeeder::ready() {
    // Static, so the pattern compiles once; regex_search returns the first match, so the earliest
    // port line in the log wins.
    static const std::regex portLine("TCP port ([0-9]+),");
    return waitFor(
        [&] {
            const std::string text = log();
            std::smatch found;
            if (text.find(checked_) == std::string::npos || !std::regex_search(text, found, portLine))
                return false;
            port_ = static_cast<std::uint16_t>(std::stoi(found[1].str()));
            return true;
        },
        std::chrono::seconds(120));
}

std::string Ed2kSeeder::log() const {
    return readFile(dir_ / "seed.log");
}

}  // namespace quarn::test
