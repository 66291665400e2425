/*
 * Unit tests for the guard's pure functions: parsing numeric addresses with ipAddress, classifying
 * them with addressKind, and deciding with refusal from address, port, UrlSource, listener ports
 * and this host's addresses. urlRefusal judges a whole tracker or web-seed URL against a given
 * hosts file. The set of RPC listener ports is shared by the whole process and counts each add, so
 * each test that registers a port removes it again.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/AddressGuard.h"
#include "support/TempDir.h"

namespace quarn::http {
namespace {

// Parses text that must be a valid address. On failure the test is marked failed and a default
// IpAddress is returned, so the remaining cases still run.
IpAddress at(const std::string& text, std::uint16_t port) {
    auto address = ipAddress(text, port);
    EXPECT_TRUE(address) << text;
    return address.value_or(IpAddress{});
}

TEST(AddressGuardTest, KindsOfAddress) {
    struct Case {
        const char* text;
        AddressKind kind;
    };
    // The boundaries are tested on both sides: 172.16 to 172.31 are Private while 172.15 and
    // 172.32 are Public. An IPv4-mapped IPv6 address takes the kind of its embedded IPv4 address.
    // Any 0.x.x.x is Unspecified. A bracketed address with a zone index is accepted.
    const Case cases[] = {
        {"127.0.0.1", AddressKind::Loopback},    {"127.255.1.2", AddressKind::Loopback},
        {"::1", AddressKind::Loopback},          {"::ffff:127.0.0.1", AddressKind::Loopback},
        {"0.0.0.0", AddressKind::Unspecified},   {"0.1.2.3", AddressKind::Unspecified},
        {"::", AddressKind::Unspecified},        {"169.254.169.254", AddressKind::LinkLocal},
        {"fe80::1", AddressKind::LinkLocal},     {"10.1.2.3", AddressKind::Private},
        {"172.16.0.1", AddressKind::Private},    {"172.31.255.255", AddressKind::Private},
        {"192.168.1.1", AddressKind::Private},   {"fd12:3456::1", AddressKind::Private},
        {"fc00::1", AddressKind::Private},       {"::ffff:10.0.0.1", AddressKind::Private},
        {"172.32.0.1", AddressKind::Public},     {"172.15.255.255", AddressKind::Public},
        {"192.169.0.1", AddressKind::Public},    {"8.8.8.8", AddressKind::Public},
        {"2001:db8::1", AddressKind::Public},    {"::ffff:8.8.8.8", AddressKind::Public},
        {"[fe80::1%2]", AddressKind::LinkLocal}, {"11.0.0.1", AddressKind::Public},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(addressKind(at(c.text, 80)), c.kind);
    }
    EXPECT_FALSE(ipAddress("localhost", 80));
    // ipAddress takes only complete numeric forms. Names and shortened forms such as 127.1 give no
    // value.
    EXPECT_FALSE(ipAddress("127.1", 80)) << "only full numeric forms";
}

TEST(AddressGuardTest, DecisionsByAddressSourceAndListenerPorts) {
    // A multiset, as the listener registry counts one entry for each listener on a port.
    const std::multiset<std::uint16_t> ports{6800, 7000};
    // The host's own addresses. The port is irrelevant here, so 0 is used.
    const std::vector<IpAddress> own{at("192.168.7.5", 0), at("2001:db8::5", 0)};
    struct Case {
        const char* text;
        std::uint16_t port;
        UrlSource source;
        const char* refusedFor;  // nullptr: allowed
    };
    // Unspecified addresses and the host's own addresses at a listener port count as the listener
    // too. A RemoteDocument is also refused this host's public address, which a LocalDocument may
    // still reach.
    const Case cases[] = {
        // The RPC listener is never reached, whoever named it.
        {"127.0.0.1", 6800, UrlSource::User, "own RPC listener"},
        {"127.0.0.2", 7000, UrlSource::LocalDocument, "own RPC listener"},
        {"::1", 6800, UrlSource::User, "own RPC listener"},
        {"::ffff:127.0.0.1", 6800, UrlSource::User, "own RPC listener"},
        {"0.0.0.0", 6800, UrlSource::User, "own RPC listener"},
        {"::", 6800, UrlSource::User, "own RPC listener"},
        {"192.168.7.5", 6800, UrlSource::User, "own RPC listener"},
        {"2001:db8::5", 6800, UrlSource::LocalDocument, "own RPC listener"},
        // Other hosts at that port, and this host at other ports, are not it.
        {"192.168.7.6", 6800, UrlSource::User, nullptr},
        {"8.8.8.8", 6800, UrlSource::RemoteDocument, nullptr},
        {"127.0.0.1", 6801, UrlSource::User, nullptr},
        {"127.0.0.1", 8080, UrlSource::LocalDocument, nullptr},
        // A remote document never leads to a local address.
        {"127.0.0.1", 8080, UrlSource::RemoteDocument, "local address"},
        {"0.0.0.0", 8080, UrlSource::RemoteDocument, "local address"},
        {"169.254.169.254", 80, UrlSource::RemoteDocument, "local address"},
        {"10.0.0.1", 80, UrlSource::RemoteDocument, "local address"},
        {"fd00::1", 80, UrlSource::RemoteDocument, "local address"},
        {"fe80::1", 80, UrlSource::RemoteDocument, "local address"},
        {"::ffff:192.168.0.1", 80, UrlSource::RemoteDocument, "local address"},
        // So does one to any of this host's own addresses, public ones too.
        {"2001:db8::5", 8080, UrlSource::RemoteDocument, "local address"},
        {"2001:db8::5", 8080, UrlSource::LocalDocument, nullptr},
        {"2001:db8::6", 8080, UrlSource::RemoteDocument, nullptr},
        {"10.0.0.1", 80, UrlSource::User, nullptr},
        {"10.0.0.1", 80, UrlSource::LocalDocument, nullptr},
        {"93.184.216.34", 443, UrlSource::RemoteDocument, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} port {} source {}", c.text, c.port, static_cast<int>(c.source)));
        auto reason = refusal(at(c.text, c.port), c.source, ports, own);
        if (!c.refusedFor) {
            EXPECT_FALSE(reason) << *reason;
        } else {
            ASSERT_TRUE(reason);
            EXPECT_NE(reason->find(c.refusedFor), std::string::npos) << *reason;
        }
    }
    // With an empty port set, loopback at 6800 is a plain local address, which a User URL may
    // reach.
    EXPECT_FALSE(refusal(at("127.0.0.1", 6800), UrlSource::User, {}, own)) << "no listener, no refusal";
}

// Trackers and web seeds are connected to by libtorrent, so they are judged
// by what their host is known to stand for before libtorrent gets them.
TEST(AddressGuardTest, TrackerAndWebSeedUrlsByTheirHost) {
    const std::uint16_t port = 61800;
    // A high port, chosen so it is unlikely to clash with another listener. It is removed before
    // the final check.
    addRpcListenPort(port);
    test::TempDir dir;
    const std::string hosts = (dir / "hosts").string();
    // The hosts file has a full-line comment, an inline comment, a tab separator and two names on
    // one line. other.test matching "Other.Test" shows names are compared without regard to case.
    test::writeFile(hosts,
                    "# comment\n10.9.8.7 nas.test  # the box in the hall\n::1\tloop.test Other.Test\n");
    const std::string p = ":" + std::to_string(port);
    struct Case {
        std::string url;
        UrlSource source;
        const char* refusedFor;  // nullptr: kept
    };
    // Hosts in numeric forms that are not full dotted quads are resolved to their address before
    // the port is checked. Names not in the hosts file, other than localhost forms, are left
    // alone.
    std::vector<Case> cases = {
        // The RPC listener in every spelling a resolver takes.
        {"http://localhost" + p + "/jsonrpc?method=quarn.tellStatus&params=W10=", UrlSource::User,
         "own RPC listener"},
        {"http://LocalHost." + p + "/jsonrpc", UrlSource::User, "own RPC listener"},
        {"http://rpc.localhost" + p + "/jsonrpc", UrlSource::User, "own RPC listener"},
        {"http://[::1]" + p + "/jsonrpc", UrlSource::User, "own RPC listener"},
        {"http://[0:0:0:0:0:0:0:1]" + p + "/jsonrpc", UrlSource::User, "own RPC listener"},
        {"http://[::ffff:127.0.0.1]" + p + "/jsonrpc", UrlSource::User, "own RPC listener"},
        {"http://[::ffff:7f00:1]" + p + "/jsonrpc", UrlSource::User, "own RPC listener"},
        {"http://0.0.0.0" + p + "/jsonrpc", UrlSource::User, "own RPC listener"},
        {"http://[::]" + p + "/jsonrpc", UrlSource::User, "own RPC listener"},
        {"http://127.1" + p + "/jsonrpc", UrlSource::User, "own RPC listener"},
        {"http://2130706433" + p + "/jsonrpc", UrlSource::User, "own RPC listener"},
        {"http://0x7f.0.0.1" + p + "/jsonrpc", UrlSource::User, "own RPC listener"},
        {"http://0177.0.0.1" + p + "/jsonrpc", UrlSource::User, "own RPC listener"},
        {"udp://[::1]" + p + "/announce", UrlSource::User, "own RPC listener"},
        {"http://loop.test" + p + "/jsonrpc", UrlSource::User, "own RPC listener"},
        {"http://other.test" + p + "/jsonrpc", UrlSource::LocalDocument, "own RPC listener"},
        // Other ports of this host, and names nobody knows yet, are left to libtorrent.
        {"http://127.0.0.1:61801/announce", UrlSource::User, nullptr},
        {"http://localhost/seed/", UrlSource::User, nullptr},
        {"http://tracker.example" + p + "/announce", UrlSource::User, nullptr},
        {"http://10.0.0.1/seed/", UrlSource::User, nullptr},
        {"http://nas.test/seed/", UrlSource::LocalDocument, nullptr},
        // A torrent from a remote document names no local address.
        {"http://10.0.0.1/seed/", UrlSource::RemoteDocument, "local address"},
        {"http://nas.test/seed/", UrlSource::RemoteDocument, "local address"},
        {"http://localhost:8080/announce", UrlSource::RemoteDocument, "local address"},
        {"udp://127.1:6969/announce", UrlSource::RemoteDocument, "local address"},
        {"http://[fe80::1]/seed/", UrlSource::RemoteDocument, "local address"},
        {"http://169.254.169.254/latest/", UrlSource::RemoteDocument, "local address"},
        {"http://8.8.8.8/announce", UrlSource::RemoteDocument, nullptr},
        {"https://tracker.example/announce", UrlSource::RemoteDocument, nullptr},
        {"not a url", UrlSource::User, "cannot be read"},
    };
    // With --rpc-listen-all the listener also answers on this host's own addresses.
    for (const IpAddress& own : hostAddresses())
        if (!isLocalAddress(own) || addressKind(own) == AddressKind::Private) {
            auto text = own.text();
            cases.push_back({"http://" + text.substr(0, text.rfind(':')) + p + "/jsonrpc", UrlSource::User,
                             "own RPC listener"});
            break;
        }
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} source {}", c.url, static_cast<int>(c.source)));
        // Judged without connecting: only the URL text, the source and the given hosts file are
        // used.
        auto reason = urlRefusal(c.url, c.source, hosts);
        if (!c.refusedFor) {
            EXPECT_FALSE(reason) << *reason;
        } else {
            ASSERT_TRUE(reason);
            EXPECT_NE(reason->find(c.refusedFor), std::string::npos) << *reason;
        }
    }
    // After the port is removed, the same listener URL from the user is accepted.
    removeRpcListenPort(port);
    EXPECT_FALSE(urlRefusal("http://[::1]" + p + "/jsonrpc", UrlSource::User, hosts))
        << "no listener, no refusal";
}

// Two listeners on one port need two removals: after one removal the port is still counted once.
TEST(AddressGuardTest, ListenPortsCountEachListener) {
    const std::uint16_t port = 61234;
    addRpcListenPort(port);
    addRpcListenPort(port);
    removeRpcListenPort(port);
    EXPECT_EQ(rpcListenPorts().count(port), 1u) << "the second listener on the port is still open";
    removeRpcListenPort(port);
    EXPECT_EQ(rpcListenPorts().count(port), 0u);
}

}  // namespace
}  // namespace quarn::http
