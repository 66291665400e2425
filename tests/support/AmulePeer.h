#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace quarn::test {

// An amuled on free loopback ports with a configuration of its own: no
// servers, no Kad, no UPnP, no update or list downloads, LAN addresses
// allowed. A real eD2k peer to check the wire form against. A test that
// talks to it obfuscated fixes its user hash, which the handshake needs.
class AmulePeer {
public:
    static constexpr const char* kProgram = "/usr/bin/amuled";
    // Whether amuled is installed (package amule-daemon).
    static bool installed();

    // `userHash` fixes the peer's user hash (empty: amuled makes its own); `prepare` may put files
    // into the shared folder before amuled starts and hashes them.
    explicit AmulePeer(const std::string& userHash = {},
                       const std::function<void(const std::filesystem::path& shared)>& prepare = {});
    explicit AmulePeer(const std::function<void(const std::filesystem::path& shared)>& prepare)
        : AmulePeer(std::string(), prepare) {}
    AmulePeer(const AmulePeer&) = delete;
    AmulePeer& operator=(const AmulePeer&) = delete;

    // False when amuled did not come up; the log says why.
    bool running() const { return running_; }
    unsigned short tcpPort() const { return tcpPort_; }
    unsigned short udpPort() const { return udpPort_; }
    std::string log() const;
    // The fixed user hash; empty when amuled made its own.
    const std::string& userHash() const { return userHash_; }

private:
    TempDir dir_;
    std::string userHash_;
    unsigned short tcpPort_ = 0;
    unsigned short udpPort_ = 0;
    std::unique_ptr<ChildProcess> process_;
    bool running_ = false;
};

}  // namespace quarn::test
