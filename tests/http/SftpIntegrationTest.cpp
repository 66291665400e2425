#include <gtest/gtest.h>

#include <cstdlib>

#include "core/Options.h"
#include "http/FetchTransfer.h"
#include "support/Nginx.h"
#include "support/RandomBytes.h"
#include "support/RunProgram.h"
#include "support/Sshd.h"
#include "support/TempDir.h"

namespace quarn::http {
namespace {

using test::Fetch;
using test::runUntil;

// HOME points at a fresh directory so that ~/.ssh/known_hosts is the test's.
class SftpTest : public ::testing::Test {
protected:
    SftpTest() {
        if (const char* home = std::getenv("HOME")) savedHome_ = home;
        setenv("HOME", home.path().c_str(), 1);
        std::filesystem::create_directories(home / ".ssh");
        test::writeFile(sshd.root() / "file.bin", "sftp content");
        options.set("private-key", sshd.userKey().string());
        options.set("sftp-user", sshd.user());
    }
    ~SftpTest() override {
        if (savedHome_)
            setenv("HOME", savedHome_->c_str(), 1);
        else
            unsetenv("HOME");
    }

    std::shared_ptr<Fetch> get(const std::string& url, const std::string& origin = {}) {
        return test::fetchToEnd(io, client, options, url, origin);
    }

    std::optional<std::string> savedHome_;
    test::TempDir home;
    test::Sshd sshd;
    boost::asio::io_context io;
    Options options;
    Client client{io, options};
};

TEST_F(SftpTest, PinnedHostKey) {
    // The wrong pin first: a verified connection would be reused.
    options.set("ssh-host-key-sha256", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    EXPECT_EQ(*get(sshd.url("file.bin"))->result, CURLE_PEER_FAILED_VERIFICATION);

    options.set("ssh-host-key-sha256", sshd.hostKeySha256());
    auto t = get(sshd.url("file.bin"));
    EXPECT_EQ(*t->result, CURLE_OK) << t->errorBuffer();
    EXPECT_EQ(t->body, "sftp content");
}

TEST_F(SftpTest, KnownHostsDecideWithoutAPin) {
    struct Case {
        const char* name;
        std::string knownHosts;
        CURLcode expected;
    };
    const Case cases[] = {
        {"unknown host", "", CURLE_PEER_FAILED_VERIFICATION},
        {"changed key",
         "[127.0.0.1]:" + std::to_string(sshd.port()) +
             " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBtqzSMHbAVaJ4yhkOn8HXaZ1I2K5Wr3IcL3CthW0ANR\n",
         CURLE_PEER_FAILED_VERIFICATION},
        {"trusted", sshd.knownHostsLine() + "\n", CURLE_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(home / ".ssh/known_hosts", c.knownHosts);
        auto t = get(sshd.url("file.bin"));
        EXPECT_EQ(*t->result, c.expected) << t->errorBuffer();
        if (c.expected != CURLE_OK) {
            // The refusal tells the user how to pin the key they were offered.
            EXPECT_NE(std::string(t->errorBuffer()).find("--ssh-host-key-sha256=" + sshd.hostKeySha256()),
                      std::string::npos)
                << t->errorBuffer();
        }
    }
}

TEST_F(SftpTest, CredentialsOnlyForTheUsersOrigin) {
    options.set("ssh-host-key-sha256", sshd.hostKeySha256());
    // Same server under another name: the user gave localhost, not this address.
    const std::string origin = "sftp://localhost:" + std::to_string(sshd.port()) + "/file.bin";
    auto t = get(sshd.url("file.bin"), origin);
    EXPECT_NE(*t->result, CURLE_OK);
    EXPECT_TRUE(t->body.empty());
}

TEST_F(SftpTest, RedirectsMayNotSwitchToSftp) {
    options.set("ssh-host-key-sha256", sshd.hostKeySha256());
    test::NginxConfig config;
    config.locations = "location = /go { return 302 " + sshd.url("file.bin") + "; }";
    test::Nginx nginx(config);
    auto t = get(nginx.url("/go"));
    EXPECT_EQ(*t->result, CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_TRUE(t->body.empty());
}

// An SSH server drops new sessions while too many are unauthenticated
// (MaxStartups); the download opens its connections a few at a time, so none
// is refused even with many connections asked for.
TEST(SftpCommandTest, ManyConnectionsAreOpenedAFewAtATime) {
    test::TempDir dir;
    test::Sshd sshd("MaxStartups 3\n");
    const std::string content = test::randomBytes(8 * 1024 * 1024);
    test::writeFile(sshd.root() / "big.bin", content);
    test::ProgramRun how;
    how.env = {{"HOME", dir.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
    how.workingDirectory = dir.path();
    auto result = test::runProgram(
        TOVRELL_BINARY,
        {"--no-conf", "--dir=" + (dir / "out").string(), "--state-dir=" + (dir / "state").string(),
         "--console-log-level=info", "--private-key=" + sshd.userKey().string(), "--sftp-user=" + sshd.user(),
         "--ssh-host-key-sha256=" + sshd.hostKeySha256(), "-x16", "-s16", "-k512K", sshd.url("big.bin")},
        how);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out.find("refused the session"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("banner"), std::string::npos) << result.out;
    EXPECT_EQ(test::readFile(dir / "out" / "big.bin"), content);
}

}  // namespace
}  // namespace quarn::http
