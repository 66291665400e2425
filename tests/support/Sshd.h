#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace quarn::test {

// An sshd on a free 127.0.0.1 port serving SFTP (internal-sftp) to the user
// running the tests, who logs in with the generated key userKey(); no
// password logins. Root may log in, but only from loopback addresses. The
// host key is generated per instance; the destructor stops the server.
class Sshd {
public:
    // `extraConfig`: sshd_config lines added before the Match block.
    explicit Sshd(const std::string& extraConfig = {});
    ~Sshd();

    unsigned short port() const { return port_; }
    // The login name of the user running the tests.
    const std::string& user() const { return user_; }
    // The user's private key (no passphrase) and its public half (+ ".pub").
    std::filesystem::path userKey() const { return dir_ / "user_key"; }
    // The host key's SHA-256 fingerprint, base64 without padding (as
    // "ssh-keygen -l" prints it after "SHA256:").
    const std::string& hostKeySha256() const { return hostKeySha256_; }
    // A known_hosts line that trusts this server ("[127.0.0.1]:PORT type key").
    const std::string& knownHostsLine() const { return knownHostsLine_; }
    // A directory the test may fill; url() gives its files' sftp:// URLs.
    const std::filesystem::path& root() const { return root_; }
    std::string url(const std::string& relativePath) const;

private:
    TempDir dir_;
    std::filesystem::path root_;
    unsigned short port_ = 0;
    std::string user_;
    std::string hostKeySha256_;
    std::string knownHostsLine_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace quarn::test
