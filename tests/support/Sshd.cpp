#include "support/Sshd.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quarn::test {

namespace {

std::string outputOf(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::array<char, 512> buffer;
    while (std::fgets(buffer.data(), buffer.size(), pipe)) output += buffer.data();
    if (pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
    return output;
}

std::string firstLine(std::string text) {
    auto end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

}  // namespace

Sshd::Sshd(const std::string& extraConfig) : root_(dir_ / "files") {
    std::filesystem::create_directories(root_);
    const std::string d = dir_.path().string();
    passwd* pw = getpwuid(geteuid());
    if (!pw) throw std::runtime_error("no user name");
    user_ = pw->pw_name;
    outputOf("ssh-keygen -q -t ed25519 -N '' -f '" + d + "/host_key'");
    outputOf("ssh-keygen -q -t ed25519 -N '' -f '" + d + "/user_key'");
    std::filesystem::copy_file(dir_ / "user_key.pub", dir_ / "authorized_keys");
    // "256 SHA256:<base64> comment (ED25519)"
    std::string fingerprint = outputOf("ssh-keygen -l -E sha256 -f '" + d + "/host_key.pub'");
    auto start = fingerprint.find("SHA256:");
    if (start == std::string::npos) throw std::runtime_error("no host key fingerprint");
    start += 7;
    hostKeySha256_ = fingerprint.substr(start, fingerprint.find(' ', start) - start);
    std::istringstream pub(readFile(dir_ / "host_key.pub"));
    std::string type, key;
    pub >> type >> key;
    // sshd refuses to start without its privilege-separation directory.
    std::filesystem::create_directories("/run/sshd");
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freeLoopbackPort();
        knownHostsLine_ = "[127.0.0.1]:" + std::to_string(port_) + " " + type + " " + key;
        std::ostringstream conf;
        conf << "Port " << port_ << "\nListenAddress 127.0.0.1\n"
             << "HostKey " << d << "/host_key\nPidFile " << d << "/sshd.pid\n"
             << "AuthorizedKeysFile " << d << "/authorized_keys\n"
             << "StrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
             << "PubkeyAuthentication yes\nPermitRootLogin no\nX11Forwarding no\nAllowTcpForwarding no\n"
             << "Subsystem sftp internal-sftp\n"
             << extraConfig << "Match Address 127.0.0.1,::1\n    PermitRootLogin prohibit-password\n";
        writeFile(dir_ / "sshd_config", conf.str());
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", d + "/sshd_config"},
            d + "/sshd.log");
        // Listening is seen in /proc: no probe session counts against MaxStartups.
        if (waitForPort(port_, *process_)) return;
        process_.reset();
    }
    throw std::runtime_error("sshd did not start: " + firstLine(readFile(dir_ / "sshd.log")));
}

Sshd::~Sshd() = default;

std::string Sshd::url(const std::string& relativePath) const {
    return "sftp://127.0.0.1:" + std::to_string(port_) + (root_ / relativePath).string();
}

}  // namespace quarn::test
