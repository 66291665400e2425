#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace quarn::test {

// An amuled (package amule-daemon) as an eD2k peer on 127.0.0.1, with its own
// configuration directory: no servers, no Kad, no UPnP, no updates fetched, so
// it never contacts another address. Its user hash is fixed by the test (the
// obfuscated handshake needs it). The destructor stops it.
class Amuled {
public:
    static constexpr const char* binary = "/usr/bin/amuled";
    static bool installed();

    explicit Amuled(const std::string& userHash);
    ~Amuled();

    unsigned short tcpPort() const { return tcpPort_; }
    const std::string& userHash() const { return userHash_; }
    // What amuled logged, for failure messages.
    std::string log() const;

private:
    TempDir dir_;
    std::string userHash_;
    unsigned short tcpPort_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace quarn::test
