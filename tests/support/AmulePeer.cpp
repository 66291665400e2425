/*
 * Runs one amuled as a child process on a private config directory, dir_, with a generated
 * amule.conf, optional seed files, fresh ports and a random remote-control password. The
 * constructor writes every file and then calls start(). start() launches amuled through the
 * placement's launcher and waits for its TCP port. Each restart variant first ends the process by
 * resetting process_, rewrites files amuled reads when it starts, and calls start() again.
 * command() reaches the running amuled through amulecmd on the EC port, and the file checks look
 * into Incoming and Temp for download progress.
 */
#include "support/AmulePeer.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <sstream>

#include "core/Text.h"
#include "ed2k/Obfuscation.h"
#include "support/RunProgram.h"

namespace quarn::test {

bool AmulePeer::installed() {
    return std::filesystem::exists(kProgram);
}

AmulePeer::AmulePeer(const std::string& userHash,
                     const std::function<void(const std::filesystem::path& shared)>& prepare,
                     const std::string& settings, Placement placement)
    : placement_(std::move(placement)), userHash_(userHash) {
    // Three ports are taken from freeLoopbackPort. The password is random per peer: the config
    // gets only its MD5 in hex, while command() passes the plain text to amulecmd.
    tcpPort_ = freeLoopbackPort();
    udpPort_ = freeLoopbackPort();
    ecPort_ = freeLoopbackPort();
    ecPassword_ = toHex(ed2k::randomBytes(16));
    std::filesystem::create_directories(dir_ / "Temp");
    std::filesystem::create_directories(dir_ / "Incoming");
    std::string config =
        "[eMule]\nPort=" + std::to_string(tcpPort_) + "\nUDPPort=" + std::to_string(udpPort_) +
        "\nUDPEnable=1\nMaxUpload=60000\nMaxDownload=0\nNick=peer\nConnectToKad=0\nConnectToED2K="
        "0\nAutoconnect=0\nReconnect=0\n"
        "FilterLanIPs=0\nIPFilterAutoLoad=0\nIPFilterClients=0\nIPFilterServers=0\n"
        "Address=" +
        placement_.address +
        "\nUPnPEnabled=0\nNewVersionCheck=0\nGeoIPEnabled=0\nServerlist=0\n"
        "AddServerListFromServer=0\nAddServerListFromClient=0\nKadNodesUrl=\nEd2kServersUrl=\nTempDir=" +
        (dir_ / "Temp").string() + "\nIncomingDir=" + (dir_ / "Incoming").string() + "\n" + settings +
        "\n[ExternalConnect]\nAcceptExternalConnections=1\n"
        // amuled will not start without a remote-control password; its port
        // listens on loopback only, for the test's lifetime.
        "ECPassword=" +
        toHex(ed2k::md5(ecPassword_)) +
        "\nECAddress=127.0.0.1\nUPnPECEnabled=0\nECPort=" + std::to_string(ecPort_) +
        "\n[WebServer]\nEnabled=0\nUPnPWebServerEnabled=0\n[UPnP]\nUPnPEnabled=0\n";
    writeFile(dir_ / "amule.conf", config);
    // A version byte, then the user hash.
    if (!userHash_.empty()) writeFile(dir_ / "preferences.dat", "\x14" + userHash_);
    if (!placement_.serverList.empty()) writeFile(dir_ / "server.met", placement_.serverList);
    if (!placement_.nodesDat.empty()) writeFile(dir_ / "nodes.dat", placement_.nodesDat);
    // An address (unused), two zero bytes, the id as it travels, no tags.
    if (placement_.kadId.size() == 16)
        writeFile(dir_ / "preferencesKad.dat",
                  std::string(6, '\0') + placement_.kadId + std::string(1, '\0'));
    // prepare gets Incoming, the folder passed to tests as the shared one, before amuled starts.
    if (prepare) prepare(dir_ / "Incoming");
    start();
}

bool AmulePeer::start() {
    auto argv = placement_.launcher;
    argv.push_back(kProgram);
    argv.push_back("--config-dir=" + dir_.path().string());
    process_ = std::make_unique<ChildProcess>(argv, (dir_ / "amuled.log").string());
    // Restarts reuse the same ports and directory; running_ records whether the port answered at
    // placement_.address.
    running_ = waitForPort(tcpPort_, *process_, placement_.address);
    return running_;
}

namespace {
// One counter for the whole process, atomic so that peers restarted from different threads still
// count correctly.
std::atomic<int> amulePeerRestarts{0};
}  // namespace

bool AmulePeer::restart() {
    ++amulePeerRestarts;
    // SIGTERM lets it save its part files first.
    process_.reset();
    return start();
}

bool AmulePeer::restart(const std::string& nodesDat) {
    ++amulePeerRestarts;
    process_.reset();
    // After the end: amuled may write its own list as it goes.
    writeFile(dir_ / "nodes.dat", nodesDat);
    return start();
}

namespace {

// `config` with `value` set: in place, else at the head of its section, else
// in a new section at the end.
std::string withConfigValue(const std::string& config, const AmulePeer::ConfigValue& value) {
    const std::string header = "[" + value.section + "]";
    const std::string line = value.key + "=" + value.value;
    std::istringstream in(config);
    std::string out;
    bool inSection = false;
    bool done = false;
    for (std::string current; std::getline(in, current);) {
        // Only a line starting with '[' switches sections, and only an exact header match counts
        // as the wanted section.
        if (!current.empty() && current.front() == '[') inSection = current == header;
        if (inSection && !done && current.rfind(value.key + "=", 0) == 0) {
            current = line;
            done = true;
        }
        out += current + "\n";
        if (inSection && !done && current == header) {
            out += line + "\n";
            done = true;
        }
    }
    // When nothing was placed, the section is appended at the end with its one line.
    if (!done) out += header + "\n" + line + "\n";
    return out;
}

}  // namespace

bool AmulePeer::restartAs(const std::string& nodesDat, const std::vector<ConfigValue>& values,
                          const std::string& kadId) {
    // The old process ends before any file is rewritten.
    process_.reset();
    std::string config = readFile(dir_ / "amule.conf");
    // Values apply in turn to the config on disk, so a later value sees what an earlier one set.
    for (const ConfigValue& value : values) config = withConfigValue(config, value);
    writeFile(dir_ / "amule.conf", config);
    placement_.kadId = kadId;
    writeFile(dir_ / "preferencesKad.dat", std::string(6, '\0') + kadId + std::string(1, '\0'));
    writeFile(dir_ / "nodes.dat", nodesDat);
    return start();
}

int AmulePeer::restartsSoFar() {
    return amulePeerRestarts;
}

// A complete file of exactly `size` in Incoming counts as fully held. Otherwise the result sums
// the allocated blocks of every .part file in Temp, where st_blocks counts 512-byte units, so a
// sparse part file counts only its written blocks. An unreadable Temp gives 0.
std::int64_t AmulePeer::heldBytes(const std::string& name, std::int64_t size) const {
    std::error_code error;
    if (std::filesystem::file_size(dir_ / "Incoming" / name, error) == static_cast<std::uintmax_t>(size))
        return size;
    std::int64_t held = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "Temp", error)) {
        struct stat info {};
        if (entry.path().extension() == ".part" && ::stat(entry.path().c_str(), &info) == 0)
            held += static_cast<std::int64_t>(info.st_blocks) * 512;
    }
    return held;
}

std::filesystem::path AmulePeer::downloadedFile(const std::string& name, std::int64_t size) const {
    std::error_code error;
    if (std::filesystem::file_size(dir_ / "Incoming" / name, error) == static_cast<std::uintmax_t>(size))
        return dir_ / "Incoming" / name;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "Temp", error)) {
        struct stat info {};
        // The part file's length must equal size and its allocated blocks must cover that length,
        // so a sparse, unfilled part file is not taken as done.
        if (entry.path().extension() == ".part" && ::stat(entry.path().c_str(), &info) == 0 &&
            info.st_size == size && static_cast<std::int64_t>(info.st_blocks) * 512 >= size)
            return entry.path();
    }
    return {};
}

std::string AmulePeer::command(const std::string& text) const {
    auto argv = placement_.launcher;
    // A busy amuled can leave amulecmd waiting for good; a test polls again.
    argv.insert(argv.end(), {"/usr/bin/timeout", "60"});
    argv.push_back(kCommand);
    for (const std::string& argument :
         {std::string("-h"), std::string("127.0.0.1"), std::string("-p"), std::to_string(ecPort_),
          std::string("-P"), ecPassword_, std::string("-c"), text})
        argv.push_back(argument);
    const std::string program = argv.front();
    argv.erase(argv.begin());
    // Only the standard output is returned; kadState looks for its "Kad: " line there.
    return runProgram(program, argv).out;
}

void AmulePeer::stop() {
    // Resetting process_ ends amuled; running_ is cleared so running() reports it stopped.
    process_.reset();
    running_ = false;
}

bool AmulePeer::hasHashed() const {
    // amuled writes its list of known files only at exit, but appends the
    // block hashes of every file it has hashed to this one at once.
    std::error_code error;
    const auto size = std::filesystem::file_size(dir_ / "known2_64.met", error);
    // Any error, such as a missing file, reads as not hashed.
    return !error && size > 64;
}

std::string AmulePeer::log() const {
    return readFile(dir_ / "amuled.log");
}

}  // namespace quarn::test
