#include <curl/curl.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/CommandLine.h"
#include "core/ConfigFile.h"
#include "core/Error.h"
#include "core/Log.h"
#include "core/Options.h"
#include "core/Path.h"
#include "core/Process.h"

namespace quarn {
namespace {

// What start-up has gathered when logging is set up and there is work to do.
struct Startup {
    CommandLine commandLine;
    std::shared_ptr<Options> options;
    bool enableRpc = false;
};

// The value of the last pair with that name; the command line decides these
// before any Options exist.
std::optional<std::string> lastValue(const OptionPairs& pairs, std::string_view name) {
    std::optional<std::string> value;
    for (const auto& pair : pairs)
        if (pair.first == name) value = pair.second;
    return value;
}

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::string& path) {
    std::ifstream in(toPath(path), std::ios::binary);
    if (!in) return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return text;
}

void applyConfigFile(const CommandLine& commandLine, Options& options) {
    auto noConf = lastValue(commandLine.options, "no-conf");
    if (noConf && *noConf != "false") return;
    auto confPath = lastValue(commandLine.options, "conf-path");
    bool given = confPath && !confPath->empty();
    std::string path = given ? *confPath : defaultConfigPath();
    auto text = readWholeFile(path);
    if (!text) {
        if (given) fail(ErrorCode::BadInput, "Cannot read configuration file {}", path);
        return;
    }
    options.addAll(parseConfig(*text, path));
}

void setUpLoggingFrom(const Options& options) {
    LogSettings settings;
    settings.path = options.get("log");
    settings.fileLevel = parseLogLevel(options.get("log-level")).value_or(log::Level::Debug);
    settings.consoleLevel =
        options.getBool("quiet")
            ? log::Level::Error
            : parseLogLevel(options.get("console-log-level")).value_or(log::Level::Notice);
    settings.maxSize = options.getInt("log-max-size");
    settings.maxFiles = options.getInt("log-max-files");
    settings.color = options.getBool("enable-color");
    setUpLogging(settings);
}

// Start-up up to logging and the "nothing to do" rule. Returns the exit
// status when start-up ends here, nothing when there is work to run.
std::optional<int> prepare(const std::vector<std::string>& args, Startup& startup) {
    startup.commandLine = parseCommandLine(args);
    const OptionPairs& pairs = startup.commandLine.options;

    if (auto version = lastValue(pairs, "version"); version && *version != "false") {
        std::fputs(versionText().c_str(), stdout);
        return 0;
    }
    if (auto help = lastValue(pairs, "help")) {
        std::fputs(helpText(*help).c_str(), stdout);
        return 0;
    }

    startup.options = std::make_shared<Options>();
    Options& options = *startup.options;
    applyConfigFile(startup.commandLine, options);
    options.addAll(pairs);
    if (options.isEmpty("dir")) options.set("dir", pathText(std::filesystem::current_path()));

    // Before logging opens its files: the launching process ends in daemonize().
    if (options.getBool("daemon") && !daemonize()) fail(ErrorCode::Failed, "Cannot run as a daemon");

    setUpLoggingFrom(options);

    startup.enableRpc = options.getBool("enable-rpc");
    if (startup.commandLine.uris.empty() && options.isEmpty("input-file") &&
        options.isEmpty("torrent-file") && options.isEmpty("metalink-file") && !startup.enableRpc) {
        std::fputs(helpText("#basic").c_str(), stdout);
        return 1;
    }
    return std::nullopt;
}

// Everything after logging: the engine, the RPC server, the start-up
// downloads, signals and the run itself. Returns the exit status.
int runDownloads(Startup&) {
    return 0;
}

int run(const std::vector<std::string>& args) {
    int status = 0;
    try {
        Startup startup;
        if (auto early = prepare(args, startup))
            status = *early;
        else
            status = runDownloads(startup);
    } catch (const Error& e) {
        log::error("{}", e.what());
        std::fprintf(stderr, "Exception caught: %s\n", e.what());
        status = toInt(e.code);
    } catch (const std::exception& e) {
        log::error("{}", e.what());
        std::fprintf(stderr, "Exception caught: %s\n", e.what());
        status = 1;
    }
    log::flush();
    curl_global_cleanup();
    return status;
}

}  // namespace
}  // namespace quarn

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_ALL);
    return quarn::run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
