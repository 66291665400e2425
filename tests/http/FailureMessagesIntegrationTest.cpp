/*
 * Runs the built program as a child process against local servers and checks what a user reads
 * when a transfer fails: the exit status, the words of the final message, and whether a retry was
 * announced. Each test gets a fresh fixture with a working directory, a second directory outside
 * it, a plain nginx, a TLS nginx, a TLS nginx limited to TLSv1.2 and an sshd, each serving the
 * same six-byte hello.txt. The run helper puts fixed options before each case's own arguments.
 * HandshakeCutter stands in for a TLS server that drops every handshake, so the number of tries
 * can be counted.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/Nginx.h"
#include "support/RunProgram.h"
#include "support/Sshd.h"
#include "support/TempDir.h"

namespace quarn {
namespace {

// Counts matches that do not overlap: each search resumes just past the end of the previous match,
// so "aa" is found twice in "aaaa", not three times. The tests use it to require that a message is
// printed exactly once.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// What a user reads when a transfer cannot even start: the real program
// against a real nginx (plain and TLS with a self-signed certificate) and a
// real sshd, each failure with its status and the words that say what to do.
class FailureMessagesTest : public ::testing::Test {
protected:
    // Puts the same six bytes on every server, so a good transfer can be told by its content. The
    // .ssh directory inside the working directory is made before any run.
    FailureMessagesTest() {
        std::filesystem::create_directories(dir / ".ssh");
        plain.addFile("hello.txt", "hello\n");
        tls.addFile("hello.txt", "hello\n");
        test::writeFile(sshd.root() / "hello.txt", "hello\n");
    }

    // The fixed options keep each run apart from any user configuration and put the state
    // directory inside the temporary directory. --max-tries=3 with --retry-wait=1 makes a retried
    // failure show up as three connections about a second apart. The program runs with dir as its
    // working directory, which is what relative names in its messages are measured against.
    test::ProgramResult run(std::vector<std::string> extra) const {
        std::vector<std::string> args = {"--no-conf", "--state-dir=" + (dir / "state").string(),
                                         "--console-log-level=info", "--retry-wait=1", "--max-tries=3"};
        args.insert(args.end(), extra.begin(), extra.end());
        return test::runProgram(TOVRELL_BINARY, args, test::runInside(dir.path()));
    }

    test::TempDir dir;
    // A directory outside the working directory, for the case whose path must be shown absolute.
    test::TempDir other;
    test::Nginx plain;
    test::Nginx tls{test::NginxConfig{.tls = true}};
    // Accepts only TLSv1.2, so a client that insists on TLSv1.3 has no version in common with it.
    test::Nginx tls12{test::NginxConfig{.tls = true, .locations = "ssl_protocols TLSv1.2;"}};
    test::Sshd sshd;
};

// Each refusal here is one a retry cannot change: the run must end with the case's status, say the
// case's words exactly once and never print "retry in".
TEST_F(FailureMessagesTest, RefusalsThatCannotChangeEndAtOnceAndSayWhatToDo) {
    // https against the plain nginx port: the client's TLS hello reaches a server that answers in
    // plain HTTP.
    const std::string tlsOnPlainPort = "https://127.0.0.1:" + std::to_string(plain.port()) + "/hello.txt";
    const std::string tlsManifestOnPlainPort =
        "https://127.0.0.1:" + std::to_string(plain.port()) + "/live.m3u8";
    // Built from the sshd's real host key. The "no SFTP user" case passes it so that only the user
    // is missing, and the unknown-key case expects this exact option text in the message, as the
    // thing to add.
    const std::string pin = "--ssh-host-key-sha256=" + sshd.hostKeySha256();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string says;  // in the message that ends the run
        // Text that must appear nowhere in the output; left empty, it is not checked.
        std::string absent = {};
    } cases[] = {
        {"self-signed certificate",
         {tls.url("/hello.txt")},
         6,
         "give its certificate or its CA with --ca-certificate"},
        {"no TLS on that port", {tlsOnPlainPort}, 6, "the server does not speak TLS on this port"},
        {"TLS version the server refuses",
         {"--min-tls-version=TLSv1.3", "--ca-certificate=" + tls12.certificate().string(),
          tls12.url("/hello.txt")},
         6,
         "no TLS version in common"},
        {"a recording's self-signed certificate",
         {tls.url("/live.m3u8")},
         6,
         "give its certificate or its CA with --ca-certificate"},
        {"a recording from a port without TLS",
         {tlsManifestOnPlainPort},
         6,
         "the server does not speak TLS on this port"},
        {"a recording's TLS version the server refuses",
         {"--min-tls-version=TLSv1.3", "--ca-certificate=" + tls12.certificate().string(),
          tls12.url("/live.m3u8")},
         6,
         "no TLS version in common"},
        {"no SFTP user",
         {pin, "--private-key=" + sshd.userKey().string(), sshd.url("hello.txt")},
         24,
         "no user was given"},
        {"a recording's missing manifest",
         {plain.url("/missing.m3u8")},
         3,
         "HTTP 404 for " + plain.url("/missing.m3u8"),
         "missing.mp4"},
        {"unknown SSH host key",
         {"--sftp-user=" + sshd.user(), "--private-key=" + sshd.userKey().string(), sshd.url("hello.txt")},
         6,
         pin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run(c.args);
        // Out and err are searched together, since the message may go to either stream.
        const std::string all = result.out + result.err;
        EXPECT_EQ(result.status, c.status) << all;
        EXPECT_NE(all.find(c.says), std::string::npos) << all;
        // Said once, and not tried again: a second try would be refused the same way.
        EXPECT_EQ(count(all, c.says), 1u) << all;
        EXPECT_EQ(all.find("retry in"), std::string::npos) << all;
        // Not even in the results table: no file of that name was made.
        if (!c.absent.empty()) EXPECT_EQ(all.find(c.absent), std::string::npos) << all;
    }
}

// Accepts on 127.0.0.1, reads what the client sends first (its TLS hello)
// and closes: a handshake cut midway, which no real server does on purpose.
class HandshakeCutter {
public:
    // Binds to port 0 on the loopback address so the kernel picks a free port, then reads the
    // chosen port back with getsockname. Any failure throws before the accept thread exists.
    HandshakeCutter() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(address.sin_port);
        // Accepts until accept4 fails, which happens once the destructor shuts the listener down.
        thread_ = std::thread([this] {
            for (;;) {
                const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) return;
                // A connection that slips in after shutdown has begun is closed without being
                // counted, so accepted() reflects only the transfer's own tries.
                if (stopping_) {
                    ::close(connection);
                    return;
                }
                char hello[512];
                // Only a connection that sent at least one byte counts. It is closed after one
                // read of up to 512 bytes, so the client sees its handshake end with no answer.
                if (::recv(connection, hello, sizeof hello, 0) > 0) ++accepted_;
                ::close(connection);
            }
        });
    }
    // The order matters: the flag is set before shutdown wakes the blocked accept4, the thread is
    // joined, and only then is the descriptor closed, so the thread never uses a descriptor that
    // is closed or reused.
    ~HandshakeCutter() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The count is atomic, so the test thread can read what the accept thread writes.
    int accepted() const { return accepted_; }

private:
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// A handshake cut midway may go through on the next try: a download and a
// recording both try it again, as often as --max-tries allows.
TEST_F(FailureMessagesTest, ACutHandshakeIsTriedAgain) {
    // A new cutter for each path, so each count starts at zero.
    for (const std::string path : {"/hello.txt", "/live.m3u8"}) {
        SCOPED_TRACE(path);
        HandshakeCutter cutter;
        auto result = run({cutter.url(path)});
        const std::string all = result.out + result.err;
        EXPECT_NE(result.status, 0) << all;
        // Three, the --max-tries=3 the run helper passes: every try reached the server and sent
        // its hello.
        EXPECT_EQ(cutter.accepted(), 3) << all;
    }
}

// The counterpart of the refusals. With the TLS server's certificate given as CA, and with a
// pinned host key, a user and a private key, both transfers end with status 0 and write the six
// bytes under their --out names.
TEST_F(FailureMessagesTest, TrustedCertificateAndUsableKeyDownload) {
    auto https =
        run({"--ca-certificate=" + tls.certificate().string(), "--out=a.txt", tls.url("/hello.txt")});
    EXPECT_EQ(https.status, 0) << https.out << https.err;
    EXPECT_EQ(test::readFile(dir / "a.txt"), "hello\n");
    auto sftp = run({"--ssh-host-key-sha256=" + sshd.hostKeySha256(), "--sftp-user=" + sshd.user(),
                     "--private-key=" + sshd.userKey().string(), "--out=b.txt", sshd.url("hello.txt")});
    EXPECT_EQ(sftp.status, 0) << sftp.out << sftp.err;
    EXPECT_EQ(test::readFile(dir / "b.txt"), "hello\n");
}

// A manifest announced larger than the cap is refused before its body is read,
// not after the cap and whatever the socket holds besides.
TEST_F(FailureMessagesTest, AnOversizedManifestIsRefusedUnread) {
    // An empty file grown by resize_file to 50 << 20 bytes (50 MiB), well past the 16 MiB the
    // message names.
    test::writeFile(plain.root() / "big.m3u8", "");
    std::filesystem::resize_file(plain.root() / "big.m3u8", 50 << 20);
    auto result = run({"--media=hls", plain.url("/big.m3u8")});
    const std::string all = result.out + result.err;
    EXPECT_EQ(result.status, 28) << all;
    EXPECT_EQ(count(all, "Media manifest exceeds 16 MiB"), 1u) << all;
    // Sums what nginx logged as sent for the manifest.
    std::int64_t sent = 0;
    for (const auto& request : plain.waitForRequests(1))
        if (request.uri == "/big.m3u8") sent += request.bytesSent;
    // 16 << 20 is the 16 MiB cap: the client stopped before reading up to it.
    EXPECT_LT(sent, 16 << 20);
}

// Every message names a file one way: relative to the working directory when
// it is under it, else absolute, never with a leading "./".
TEST_F(FailureMessagesTest, PathsAreShownInOneForm) {
    // A regular file, so the directory afile/sub cannot be created and the open fails; the message
    // must still name the file relative to the working directory.
    test::writeFile(dir / "afile", "");
    // 32 zero hex digits. The case expects the check to fail with status 32, leaving the file
    // under its .part name.
    const std::string wrongSum = "--checksum=md5=" + std::string(32, '0');
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {"working directory", {"--out=a.txt", plain.url("/hello.txt")}, 0, "Download complete: a.txt"},
        {"given as ./", {"--dir=./sub/", plain.url("/hello.txt")}, 0, "Download complete: sub/hello.txt"},
        {"absolute under the working directory",
         {"--dir=" + (dir / "abs").string(), plain.url("/hello.txt")},
         0,
         "Download complete: abs/hello.txt"},
        {"outside the working directory",
         {"--dir=" + (other / "x").string(), plain.url("/hello.txt")},
         0,
         "Download complete: " + (other / "x" / "hello.txt").string()},
        {"kept after a failed check",
         {"--incomplete-suffix=.part", wrongSum, "--out=h2.txt", plain.url("/hello.txt")},
         32,
         "; the file stays at h2.txt.part"},
        {"cannot be opened",
         {"--dir=" + (dir / "afile" / "sub").string(), plain.url("/hello.txt")},
         16,
         "Cannot open afile/sub/hello.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run(c.args);
        const std::string all = result.out + result.err;
        EXPECT_EQ(result.status, c.status) << all;
        EXPECT_NE(all.find(c.says), std::string::npos) << all;
        // No "./" anywhere, even in the case where the user wrote --dir=./sub/.
        EXPECT_EQ(all.find("./"), std::string::npos) << all;
    }
}

}  // namespace
}  // namespace quarn
