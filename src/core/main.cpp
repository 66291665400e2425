#include <curl/curl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/CommandLine.h"
#include "core/ConfigFile.h"
#include "core/ConsoleReadout.h"
#include "core/Engine.h"
#include "core/Error.h"
#include "core/FileHelpers.h"
#include "core/Follower.h"
#include "core/Hooks.h"
#include "core/InputFile.h"
#include "core/Log.h"
#include "core/OptionTable.h"
#include "core/Options.h"
#include "core/Path.h"
#include "core/Process.h"
#include "core/SessionFile.h"
#include "core/ShowFiles.h"
#include "core/ShutdownSignals.h"
#include "core/StartupOptions.h"
#include "core/TaskFactory.h"
#include "core/Text.h"
#include "core/Uri.h"
#include "ed2k/Network.h"
#include "media/MediaTask.h"
#include "media/OneShotRun.h"
#include "rpc/Dispatcher.h"
#include "rpc/Methods.h"
#include "rpc/Server.h"

namespace quarn {
namespace {

// What start-up has gathered when logging is set up and there is work to do.
struct Startup {
    std::string program;  // as invoked
    CommandLine commandLine;
    std::shared_ptr<Options> options;
    bool enableRpc = false;
};

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The value of the last pair with that name; the command line decides these
// before any Options exist.
std::optional<std::string> lastValue(const OptionPairs& pairs, std::string_view name) {
    std::optional<std::string> value;
    for (const auto& pair : pairs)
        if (pair.first == name) value = pair.second;
    return value;
}

void applyConfigFile(const CommandLine& commandLine, Options& options) {
    auto noConf = lastValue(commandLine.options, "no-conf");
    if (noConf && *noConf != "false") return;
    auto confPath = lastValue(commandLine.options, "conf-path");
    bool given = confPath && !confPath->empty();
    std::string path = given ? *confPath : defaultConfigPath();
    std::string reason;
    // A pipe at the default path that nobody writes must not hold every run.
    auto text = given ? handedOverByLauncher("conf-path") : std::nullopt;
    if (!text) {
        text = readFileOrStream(path, maxConfigFileSize, reason, given);
        if (text && given && !isRegularFile(path)) handOverToDaemon("conf-path", *text);
    }
    if (!text) {
        // No default file is no error; one there that cannot be read whole would be ignored unseen.
        struct stat st {};
        const bool missing = !given && ::stat(path.c_str(), &st) < 0 && (errno == ENOENT || errno == ENOTDIR);
        if (!missing)
            fail(ErrorCode::BadInput, "Cannot read configuration file {}: {}",
                 printable(given ? path : displayPath(path)), optionFileReason("conf-path", path, reason));
        return;
    }
    // A file the user named is shown as named; the default one where it is.
    applyConfig(*text, given ? path : displayPath(path), options);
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

// "--dir http://host/file" takes the URL as the directory and leaves no URI;
// the user is told which option took it.
std::string noUriText(const OptionPairs& pairs) {
    for (const auto& [name, value] : pairs) {
        if (looksLikeUrl(value) || istartsWith(value, "magnet:"))
            return fmt::format("No URI given: --{} took {} as its value.\n", name,
                               printable(redactUri(value)));
    }
    return "No URI given.\n";
}

// The text of "input-file" ("-" for standard input); what a daemon's
// launcher read from a stream, in its relaunched copy.
std::string readInputFile(const std::string& name) {
    if (name != "-")
        if (auto handed = handedOverByLauncher("input-file")) return std::move(*handed);
    std::string reason;
    auto text = name == "-" ? readStream(STDIN_FILENO, maxDocumentFileSize, reason)
                            : readFileOrStream(name, maxDocumentFileSize, reason);
    if (!text)
        fail(ErrorCode::BadInput, "Cannot read input file {}: {}", name == "-" ? "-" : printable(name),
             optionFileReason("input-file", name, reason));
    return std::move(*text);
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
    for (const char* name : {"bt-peer-blocklist", "ed2k-server-list"}) checkListFile(name, options.get(name));

    // A stream is read while it is there: the relaunched copy is handed its text.
    if (options.getBool("daemon") && !isDaemonCopy()) {
        const std::string input = options.get("input-file");
        if (!input.empty() && input != "-" && !isRegularFile(input))
            handOverToDaemon("input-file", readInputFile(input));
    }
    // Before logging opens its files: the launching process ends in daemonize().
    if (options.getBool("daemon") && !daemonize()) fail(ErrorCode::Failed, "Cannot run as a daemon");

    setUpLoggingFrom(options);

    startup.enableRpc = options.getBool("enable-rpc");
    if (startup.commandLine.uris.empty() && options.isEmpty("input-file") &&
        options.isEmpty("torrent-file") && options.isEmpty("metalink-file") && !startup.enableRpc) {
        std::fputs(noUriText(pairs).c_str(), stderr);
        std::fputs(helpText("#basic").c_str(), stdout);
        return 1;
    }
    // Before the engine: listing reads the files named and nothing else.
    if (options.getBool("show-files")) {
        std::fputs(showFiles(options, startup.commandLine.uris).c_str(), stdout);
        return 0;
    }
    return std::nullopt;
}

void addAll(Engine& engine, const TaskList& tasks) {
    for (const auto& task : tasks) engine.addTask(task);
}

// The downloads the command line's URIs make, remembered with their URIs.
void addFromCommandLine(Engine& engine, const std::vector<std::string>& uris, media::OneShotRun& run) {
    TaskList tasks = createTasks(engine, uris, taskOptions(engine, {}));
    for (const auto& task : tasks) run.downloads[task->gid] = uris;
    addAll(engine, tasks);
}

// What the input file gave.
struct InputFileQueued {
    int entries = 0;
    int skipped = 0;
};

// The entries of "input-file": one that cannot be made or added is logged
// with its file and line and skipped, and the next one follows.
InputFileQueued queueInputFile(Engine& engine, const std::string& name) {
    const std::string text = readInputFile(name);
    const std::string shownName = name == "-" ? "standard input" : printable(name);
    InputFileQueued queued;
    const std::vector<InputEntry> entries = parseInputFile(text);
    queued.entries = static_cast<int>(entries.size());
    for (const InputEntry& entry : entries) {
        // Options of the whole run would be dropped by taskOptions without a word.
        for (std::size_t i = 0; i < entry.options.size(); ++i) {
            const OptionDef* row = findOption(entry.options[i].first);
            if (row && !row->has(OptionFlag::Task))
                log::warn("{}:{}: --{} applies to the whole run, not to one download; ignored here",
                          shownName, entry.optionLines[i], row->name);
        }
        TaskList tasks;
        try {
            tasks = createTasks(engine, entry.uris, taskOptions(engine, entry.options));
            addAll(engine, tasks);
        } catch (const Error& e) {
            log::error("Input file entry skipped: {}:{}: {}", shownName, entry.line, e.what());
            engine.keepSkippedEntry(formatSessionEntry(entry));
            ++queued.skipped;
        }
    }
    return queued;
}

// Returns the number of input-file entries skipped.
int queueStartupDownloads(Engine& engine, const std::vector<std::string>& uris, media::OneShotRun& run,
                          bool service) {
    Options& options = *engine.options();
    int skipped = 0;
    if (!options.isEmpty("input-file")) {
        const std::string name = options.get("input-file");
        const InputFileQueued queued = queueInputFile(engine, name);
        // An empty list is nothing to do, as a command line without URIs is.
        if (queued.entries == 0 && uris.empty() && options.isEmpty("torrent-file") &&
            options.isEmpty("metalink-file") && !service)
            fail(ErrorCode::Failed, "Nothing to do: input file {} lists no download",
                 name == "-" ? "-" : printable(name));
        skipped = queued.skipped;
    }
    if (!options.isEmpty("torrent-file")) {
        std::string path = options.get("torrent-file");
        // The command-line URIs become the torrent's web seeds.
        engine.addTask(createTorrentTask(engine, readDocumentFile(path, "torrent-file"), uris,
                                         taskOptions(engine, {}), printable(path)));
        return skipped;
    }
    if (!options.isEmpty("metalink-file")) {
        std::string path = options.get("metalink-file");
        addAll(engine,
               createMetalinkTasks(engine, readDocumentFile(path, "metalink-file"), taskOptions(engine, {})));
    }
    if (uris.empty()) return skipped;
    // As over RPC: the file is downloaded by that name, never into or beside a directory of it.
    if (const std::string out = options.get("out"); !out.empty()) {
        std::error_code ec;
        if (std::filesystem::is_directory(toPath(joinPath(options.get("dir"), out)), ec))
            fail(ErrorCode::BadInput, "Invalid value for --out: '{}' (names a directory, not a file)",
                 printable(out));
    }
    if (!options.getBool("force-sequential")) {
        addFromCommandLine(engine, uris, run);
        return skipped;
    }
    for (const std::string& uri : uris) addFromCommandLine(engine, {uri}, run);
    return skipped;
}

// The service of "enable-rpc"; the server is stopped after the run and goes
// before the dispatcher, which goes before the engine.
struct RpcService {
    std::unique_ptr<rpc::Dispatcher> dispatcher;
    std::shared_ptr<rpc::Server> server;

    void start(Engine& engine) {
        dispatcher = std::make_unique<rpc::Dispatcher>(*engine.options());
        rpc::registerMethods(*dispatcher, engine);
        server = std::make_shared<rpc::Server>(engine.io(), *engine.options(), *dispatcher);
        server->start();
        // Every download event reaches the WebSocket clients as a notification.
        engine.addHook([weak = std::weak_ptr<rpc::Server>(server)](Event event, const Task& task) {
            static const auto names = rpc::notificationNames();
            auto index = static_cast<std::size_t>(event);
            auto target = weak.lock();
            if (target && index < names.size()) target->notify(names[index], formatGid(task.gid));
        });
    }
};

// Everything after logging: the engine, the start-up downloads, signals and
// the run itself. Returns the exit status.
int runDownloads(Startup& startup) {
    Engine engine(startup.options);
    installHooks(engine);
    installFollower(engine);
    RpcService rpc;
    if (startup.enableRpc) rpc.start(engine);
    media::OneShotRun oneShot{startup.program, startup.commandLine.options, {}};
    const int skipped = queueStartupDownloads(engine, startup.commandLine.uris, oneShot, startup.enableRpc);
    // A service given a node list, or whose last run was on Kad, joins at
    // once, as a run with an eD2k download does, not at its first eD2k call.
    if (startup.enableRpc && !engine.hasEd2kNetwork() &&
        (!startup.options->isEmpty("ed2k-node-list") || ed2k::Network::savedKadContacts(engine)))
        engine.ed2kNetwork();
    // It applies to the command-line URIs only.
    startup.options->erase("force-sequential");
    // Start-up can fail no more: a launching process of "daemon" may end now,
    // with the status of a bad input file when entries were skipped.
    daemonStarted(skipped > 0 ? toInt(ErrorCode::BadInput) : 0);

    // Ctrl-C on a run without the service: live recordings publish what they have.
    ShutdownSignals signals(engine, [&engine, service = startup.enableRpc] {
        if (!service) media::finishLiveRecordings(engine);
    });
    ConsoleReadout readout(engine);
    readout.start();
    int status = engine.run();
    readout.stop();
    if (rpc.server) rpc.server->stop();
    if (!startup.enableRpc) media::endOneShotRun(engine, oneShot);
    // A skipped entry is a download that never ran; a later failure's own code says more.
    if (skipped > 0 && status == 0) status = toInt(ErrorCode::BadInput);
    return status;
}

// Once, on standard error, where a script looks for it; a log file keeps it too.
void reportStartupFailure(const char* text) {
    log::errorToFileOnly(text);
    std::fprintf(stderr, "Exception caught: %s\n", text);
}

int run(std::string program, const std::vector<std::string>& args) {
    int status = 0;
    try {
        Startup startup;
        startup.program = std::move(program);
        if (auto early = prepare(args, startup))
            status = *early;
        else
            status = runDownloads(startup);
    } catch (const Error& e) {
        reportStartupFailure(e.what());
        status = toInt(e.code);
    } catch (const std::exception& e) {
        reportStartupFailure(e.what());
        status = 1;
    }
    log::flush();
    curl_global_cleanup();
    return status;
}

}  // namespace

// A torrent of thousands of files, many peers and the service's clients each
// take descriptors: the whole allowance the system grants, not the usual
// soft limit of 1,024.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace quarn

int main(int argc, char** argv) {
    // A peer that closes its end must fail the write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    quarn::raiseDescriptorLimit();
    // Every transfer allocates its receive buffer and every file its first
    // batch: by default blocks that size are mapped and unmapped each time and
    // their pages faulted in again. They come from the heap instead, which keeps
    // a few freed MiB at its top; the batches themselves are pooled.
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    curl_global_init(CURL_GLOBAL_ALL);
    return quarn::run(argc > 0 ? argv[0] : "tovrell",
                      std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
