#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace quarn::test {

// Where amuled runs: by default on loopback in our own network namespace.
struct AmulePlacement {
    // Put before amuled's command line, such as "ip netns exec NAME".
    std::vector<std::string> launcher;
    // The address its port answers on, which it also takes for its own.
    std::string address = "127.0.0.1";
    // The contents of a server list (server.met) to start with.
    std::string serverList;
    // The contents of a Kad node list (nodes.dat) to start with.
    std::string nodesDat;
    // Its Kad id, 16 bytes as they travel; empty: amuled draws one.
    std::string kadId;
};

// An amuled on free loopback ports with a configuration of its own: no
// servers, no Kad, no UPnP, no update or list downloads, LAN addresses
// allowed. A real eD2k peer to check the wire form against. A test that
// talks to it obfuscated fixes its user hash, which the handshake needs.
class AmulePeer {
public:
    static constexpr const char* kProgram = "/usr/bin/amuled";
    static constexpr const char* kCommand = "/usr/bin/amulecmd";
    // Whether amuled is installed (package amule-daemon).
    static bool installed();

    using Placement = AmulePlacement;

    // `prepare` may put files into the shared folder before amuled starts and hashes them.
    // `settings`: extra "Key=value" lines for its main section, such as an upload limit;
    // a key given twice takes the later value.
    explicit AmulePeer(const std::string& userHash = {},
                       const std::function<void(const std::filesystem::path& shared)>& prepare = {},
                       const std::string& settings = {}, Placement placement = {});
    AmulePeer(const AmulePeer&) = delete;
    AmulePeer& operator=(const AmulePeer&) = delete;

    // False when amuled did not come up; the log says why.
    bool running() const { return running_; }
    unsigned short tcpPort() const { return tcpPort_; }
    unsigned short udpPort() const { return udpPort_; }
    std::string log() const;
    // The fixed user hash; empty when amuled made its own.
    const std::string& userHash() const { return userHash_; }
    // Whether amuled has hashed a shared file and so serves it; with one
    // file shared, whether that file is served.
    bool hasHashed() const;
    // Its configuration folder, where it also picks up "ED2KLinks".
    std::filesystem::path configDir() const { return dir_.path(); }
    // Ends amuled and starts it again on the same folders; false when it did
    // not come back.
    bool restart();
    // The same, with `nodesDat` written as its Kad node list first: amuled
    // saves none in this setting, and without one it never rejoins Kad.
    bool restart(const std::string& nodesDat);
    // A value of its configuration file: "[section]" and "key=value".
    struct ConfigValue {
        std::string section;
        std::string key;
        std::string value;
    };
    // Ends amuled and starts it on the same folders as another node: with
    // `kadId` as its Kad id, `values` set in its configuration (as it wrote
    // it when it ended) and `nodesDat` as its node list. Not counted as a
    // restart. False when it did not come back.
    bool restartAs(const std::string& nodesDat, const std::vector<ConfigValue>& values,
                   const std::string& kadId);
    // How often amuled was restarted by any peer of this test process.
    static int restartsSoFar();
    // Ends amuled, which writes its lists (such as nodes.dat) as it goes.
    void stop();
    // Runs an amulecmd command (such as "disconnect kad") against it; what it printed.
    std::string command(const std::string& text) const;
    // Bytes it holds of a download of `size` bytes named `name`: all once the
    // file is in its incoming folder, else what its part files take on disk
    // (they are sparse).
    std::int64_t heldBytes(const std::string& name, std::int64_t size) const;
    // Where it holds a complete download: the finished file, or, while it
    // still checks and moves the file (amuled 2.3.3 at times never ends
    // that), a part file with every block on disk; empty before either.
    std::filesystem::path downloadedFile(const std::string& name, std::int64_t size) const;

private:
    bool start();

    TempDir dir_;
    Placement placement_;
    std::string userHash_;
    unsigned short tcpPort_ = 0;
    unsigned short udpPort_ = 0;
    unsigned short ecPort_ = 0;
    std::string ecPassword_;
    std::unique_ptr<ChildProcess> process_;
    bool running_ = false;
};

}  // namespace quarn::test
