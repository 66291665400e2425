/*
 * Checks AddressGuard against real connections: guarded libcurl transfers to local FaultServers
 * and proxies, the full RPC service run as a child process, and a standalone program started
 * inside network and mount namespaces. fetch runs one guarded transfer and returns what the guard
 * decided. The table-driven tests compare that with an expected refusal text ("local address" or
 * "own RPC listener") or with a finished transfer. Tests that register a port with
 * addRpcListenPort remove it at the end, because the set of listener ports is shared by the whole
 * process. GuardedServiceTest starts an nginx, a scriptable FaultServer and the RPC service for
 * each test, and its helpers read download state back over JSON-RPC.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Json.h"
#include "http/AddressGuard.h"
#include "support/Base64.h"
#include "support/FaultServer.h"
#include "support/MediaFixtures.h"
#include "support/NetworkNamespace.h"
#include "support/Nginx.h"
#include "support/RandomBytes.h"
#include "support/RpcService.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn::http {
namespace {

using test::FaultRequest;
using test::FaultServer;

// Builds a handler that answers every request with a 302 to one fixed location. The lambda
// captures the string by value, so the handler stays valid after the argument is gone.
FaultServer::Handler redirectTo(std::string location) {
    return
        [location](const FaultRequest&) { return FaultServer::response(302, {"Location: " + location}, ""); };
}

// One blocking libcurl transfer with a guard on it, as any owner of a handle
// (the HTTP client, the media fetcher) runs it.
struct GuardedFetch {
    // Result of curl_easy_perform. A hop the guard refuses shows up as CURLE_ABORTED_BY_CALLBACK.
    CURLcode code = CURLE_OK;
    // The guard's refusal text. It is empty when nothing was refused.
    std::string refused;
    // The source the guard holds after the last hop. A redirect can change it: the first test
    // expects LocalDocument after a loopback server redirects a User URL.
    UrlSource finalSource = UrlSource::User;
    // Always overwritten from the guard after the transfer. Transfers that only touch loopback
    // servers are expected to leave it false.
    bool reachedPublic = true;
};

// `proxy` is set on the handle and told to the guard, as the HTTP client does;
// "env" leaves both to the environment.
GuardedFetch fetch(const std::string& url, UrlSource source, const std::string& proxy = {}) {
    CURL* handle = curl_easy_init();
    // A new guard for each transfer, so no decision or source carries over from an earlier case.
    // It is installed before the transfer starts.
    AddressGuard guard(source);
    guard.install(handle);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // libcurl follows redirects itself inside the one perform call. That is what lets the guard
    // judge every hop, not only the first URL.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    if (proxy.empty()) {
        // With no proxy given, NOPROXY "*" keeps libcurl from taking a proxy from the environment.
        // Connections then go straight to the servers.
        curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    } else if (proxy != "env") {
        // The handle and the guard get the same proxy string. The guard then knows every
        // connection lands on the proxy and must judge by the URL's host. With "env" neither is
        // set and libcurl reads http_proxy.
        curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
        guard.setProxy(proxy);
    }
    // The 20-second cap keeps one stuck server from hanging the whole test.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, 20L);
    // Throws the body away. libcurl passes size 1 to write callbacks, so returning count accepts
    // every byte and the transfer does not fail with a write error.
    curl_easy_setopt(
        handle, CURLOPT_WRITEFUNCTION,
        +[](char*, std::size_t, std::size_t count, void*) -> std::size_t { return count; });
    GuardedFetch result;
    // The guard's state is read after perform and before curl_easy_cleanup.
    result.code = curl_easy_perform(handle);
    result.refused = guard.refused();
    result.finalSource = guard.currentSource();
    result.reachedPublic = guard.reachedPublic();
    curl_easy_cleanup(handle);
    return result;
}

// Direct connections with no proxy. Each hop is judged by the address libcurl actually connected
// to.
TEST(AddressGuardIntegrationTest, JudgesEveryHopOnTheAddressConnectedTo) {
    FaultServer target([](const FaultRequest&) { return FaultServer::response(200, {}, "payload"); });
    FaultServer listener([](const FaultRequest&) { return FaultServer::response(200, {}, "ran"); });
    // Registers the listener's port so the guard treats this server as the program's own RPC
    // listener. It is removed at the end of the test.
    addRpcListenPort(listener.port());
    FaultServer toTarget(redirectTo(target.url("/file")));
    FaultServer toListener(redirectTo(listener.url("/jsonrpc?method=quarn.addUri")));
    // A name, not an address: the check is on what the name resolved to.
    FaultServer toListenerByName(
        redirectTo("http://localhost:" + std::to_string(listener.port()) + "/jsonrpc?method=quarn.addUri"));

    struct Case {
        const char* name;
        std::string url;
        UrlSource source;
        const char* refusedFor;  // nullptr: the file arrives
    };
    // Each case starts from its URL's source. The two "local document" cases differ only in
    // source: the same loopback URL is allowed for LocalDocument and refused for RemoteDocument.
    const Case cases[] = {
        {"local server sends us to another local one", toTarget.url("/a"), UrlSource::User, nullptr},
        {"a local document's local URL", target.url("/file"), UrlSource::LocalDocument, nullptr},
        {"a remote document's local URL", target.url("/file"), UrlSource::RemoteDocument, "local address"},
        {"redirect to the RPC listener", toListener.url("/a"), UrlSource::User, "own RPC listener"},
        {"redirect to the RPC listener by name", toListenerByName.url("/a"), UrlSource::User,
         "own RPC listener"},
        {"the user's own URL of the RPC listener", listener.url("/jsonrpc"), UrlSource::User,
         "own RPC listener"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GuardedFetch result = fetch(c.url, c.source);
        if (!c.refusedFor) {
            EXPECT_EQ(result.code, CURLE_OK) << result.refused;
            EXPECT_TRUE(result.refused.empty());
            // Every server here is on loopback, so no allowed transfer can report reaching a
            // public address.
            EXPECT_FALSE(result.reachedPublic);
        } else {
            // A refused hop aborts the perform call through the guard's callback. It is not a
            // connection error.
            EXPECT_EQ(result.code, CURLE_ABORTED_BY_CALLBACK);
            EXPECT_NE(result.refused.find(c.refusedFor), std::string::npos) << result.refused;
        }
    }
    // After a loopback server redirects to another loopback server, the guard holds LocalDocument
    // as the source for the next hop.
    EXPECT_EQ(fetch(toTarget.url("/a"), UrlSource::User).finalSource, UrlSource::LocalDocument)
        << "a URL that a local server named is a local document's";
    // Even the user's own listener URL was refused before any request was sent: the listener
    // logged nothing at all.
    EXPECT_TRUE(listener.requests().empty()) << "no request reached the listener";
    removeRpcListenPort(listener.port());
}

// A proxy on this machine makes every connection local; what counts is the
// host each hop's URL names.
TEST(AddressGuardIntegrationTest, ThroughAProxyEachHopIsJudgedByItsUrl) {
    FaultServer listener([](const FaultRequest&) { return FaultServer::response(200, {}, "ran"); });
    addRpcListenPort(listener.port());
    // The proxy answers for every server itself; the path it gets is the whole URL.
    // "/to/HOST/PATH" is a redirect to http://HOST/PATH.
    FaultServer proxy([](const FaultRequest& r) {
        if (auto to = r.path.find("/to/"); to != std::string::npos)
            return FaultServer::response(302, {"Location: http://" + r.path.substr(to + 4)}, "");
        return FaultServer::response(200, {}, "payload");
    });
    // Every connection goes to this loopback proxy, so public.example and port 8081 are never
    // resolved or contacted by the client.
    const std::string viaOption = "http://127.0.0.1:" + std::to_string(proxy.port());
    const std::string listenerPort = std::to_string(listener.port());
    char name[256] = {};
    // Passing one byte less than the buffer keeps the last zero byte, so name stays terminated
    // even if the host name is truncated.
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    const std::string hostName = name;

    struct Case {
        const char* name;
        std::string url;
        UrlSource source;
        std::string proxy;       // "env": http_proxy names it
        const char* refusedFor;  // nullptr: the file arrives
        // Expected only for cases whose every hop names a public host.
        bool reachedPublic = false;
    };
    const Case cases[] = {
        {"a public name sends us to a loopback address", "http://public.example/to/127.0.0.1:8081/f",
         UrlSource::User, viaOption, "local address"},
        {"a public address sends us to localhost", "http://198.51.100.7/to/localhost:8081/f", UrlSource::User,
         viaOption, "local address"},
        {"a public name sends us to a private address", "http://public.example/to/10.1.2.3/f",
         UrlSource::User, viaOption, "local address"},
        {"a public name sends us to this machine's name", "http://public.example/to/" + hostName + ":8081/f",
         UrlSource::User, viaOption, "local address"},
        {"the same through http_proxy", "http://public.example/to/127.0.0.1:8081/f", UrlSource::User, "env",
         "local address"},
        {"the user's own loopback URL", "http://127.0.0.1:8081/f", UrlSource::User, viaOption, nullptr},
        {"a local server sends us to another local one", "http://127.0.0.1:8081/to/10.1.2.3/f",
         UrlSource::User, viaOption, nullptr},
        {"a public name sends us to another public one", "http://public.example/to/other.example/f",
         UrlSource::User, viaOption, nullptr, true},
        {"a remote document's public URL", "http://public.example/f", UrlSource::RemoteDocument, viaOption,
         nullptr, true},
        {"the RPC listener by name", "http://localhost:" + listenerPort + "/jsonrpc", UrlSource::User,
         viaOption, "own RPC listener"},
        {"a local server sends us to the RPC listener",
         "http://127.0.0.1:8081/to/[::1]:" + listenerPort + "/j", UrlSource::User, viaOption,
         "own RPC listener"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // http_proxy is set only for the "env" case and unset right after the fetch, so it cannot
        // leak into the cases that follow.
        if (c.proxy == "env") ::setenv("http_proxy", viaOption.c_str(), 1);
        GuardedFetch result = fetch(c.url, c.source, c.proxy);
        ::unsetenv("http_proxy");
        if (!c.refusedFor) {
            EXPECT_EQ(result.code, CURLE_OK) << result.refused;
            EXPECT_TRUE(result.refused.empty());
            // Allowed cases must match the expected flag exactly: true only for the
            // public-to-public hops.
            EXPECT_EQ(result.reachedPublic, c.reachedPublic);
        } else {
            EXPECT_EQ(result.code, CURLE_ABORTED_BY_CALLBACK);
            EXPECT_NE(result.refused.find(c.refusedFor), std::string::npos) << result.refused;
        }
    }
    // The two listener cases were refused by the URL's host and port. The proxy answers them
    // itself, so this check only covers direct connections to the listener.
    EXPECT_TRUE(listener.requests().empty()) << "no request reached the listener";
    removeRpcListenPort(listener.port());
}

// The attack as a server would run it against the real service: its answers
// send the program's own downloads to the program's RPC listener.
class GuardedServiceTest : public ::testing::Test {
protected:
    // Prepares the download directory and the target directory for the nested addUri call. It also
    // serves the two fixed files from nginx.
    GuardedServiceTest() {
        std::filesystem::create_directories(dir / "downloads");
        std::filesystem::create_directories(dir / "attacker");
        nginx.addFile("keep.bin", keep);
        nginx.addFile("good.bin", good);
    }

    unsigned short rpcPort() const {
        const std::string url = service.jsonRpcUrl();
        return static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));
    }

    // The RPC call that would make a download of the attacker's choice into
    // the attacker's directory, and send that download the same way.
    std::string attackUrl() const {
        // The params are a URI list pointing back at the scriptable server's "/again", plus an
        // options object with dir. Were the call ever run, it would start a download that chains
        // the same way.
        Json params =
            Json::array({Json::array({evil.url("/again")}), {{"dir", (dir / "attacker").string()}}});
        // A GET-style JSON-RPC call: the method and id go in the query and the params go
        // base64-encoded in "params". The log check below looks for that key.
        return "http://127.0.0.1:" + std::to_string(rpcPort()) +
               "/jsonrpc?method=quarn.addUri&id=1&params=" + test::base64(toJsonText(params));
    }

    std::string add(const std::string& url) {
        Json gid = service.result("quarn.addUri", Json::array({Json::array({url})}));
        // Returns an empty string when the service answers with no string gid, so a failed add
        // shows up as an unmatched gid.
        return gid.is_string() ? gid.get<std::string>() : "";
    }

    Json stopped() {
        // Offset 0, at most 100 entries, each with only gid, status and errorMessage.
        return service.result("quarn.tellStopped", {0, 100, {"gid", "status", "errorMessage"}});
    }

    Json stoppedEntry(const std::string& gid) {
        Json found;
        // Polls until the gid appears among the stopped downloads. If waitFor gives up, found
        // stays null and callers see null fields.
        test::waitFor([&] {
            for (const auto& entry : stopped())
                if (entry["gid"] == gid) found = entry;
            return !found.is_null();
        });
        return found;
    }

    // Collects the gids of active, waiting and stopped downloads and sorts them, so the list can
    // be compared with the test's sorted expected list.
    std::vector<std::string> allGids() {
        std::vector<std::string> gids;
        for (const auto& entry : service.result("quarn.tellActive", {{"gid"}})) gids.push_back(entry["gid"]);
        for (const auto& entry : service.result("quarn.tellWaiting", {0, 100, {"gid"}}))
            gids.push_back(entry["gid"]);
        for (const auto& entry : stopped()) gids.push_back(entry["gid"]);
        std::sort(gids.begin(), gids.end());
        return gids;
    }

    test::TempDir dir;
    const std::string keep = test::randomBytes(600 * 1024, 3);
    const std::string good = test::randomBytes(100 * 1024, 4);
    // The rate limit keeps the 600 KiB keep.bin in progress while the other downloads run. The
    // test can then check that it still arrives whole.
    test::Nginx nginx{test::NginxConfig{.limitRate = "100k"}};
    // Every request it gets is one the program made; what it answers is set per test.
    std::string evilAnswer;
    std::mutex evilMutex;
    // Declared after evilAnswer and evilMutex, so both exist before any request can reach the
    // handler.
    FaultServer evil{[this](const FaultRequest&) {
        std::lock_guard lock(evilMutex);
        return evilAnswer;
    }};
    // Declared last, so the service starts only after nginx and the scriptable server are up. One
    // connection per server and no splitting keep the request counts checked below predictable.
    test::RpcService service{
        dir.path(),
        {"--dir=" + (dir / "downloads").string(), "--log=" + (dir / "service.log").string(),
         "--log-level=info", "--max-connection-per-server=1", "--split=1"}};
};

TEST_F(GuardedServiceTest, ServersCannotSendDownloadsToTheRpcListener) {
    ASSERT_TRUE(service.ready());
    // Started first and kept running through every case, to show the refusals do not disturb a
    // download in progress.
    const std::string keepGid = add(nginx.url("/keep.bin"));
    std::vector<std::string> expected{keepGid};
    const std::string refusal = "own RPC listener";

    struct Attack {
        const char* name;
        std::string answer;      // what the attacker's server answers every request with
        std::string firstUrl;    // what the user downloads
        bool refusedIsFollower;  // the refused download is the one the first one made
    };
    // The attack URL's query holds '&', which must be written as &amp; inside the Metalink XML.
    auto escaped = [](std::string text) {
        std::string out;
        for (char c : text) out += c == '&' ? std::string("&amp;") : std::string(1, c);
        return out;
    };
    auto metalink = [&](const std::string& mirror) {
        return FaultServer::response(200, {"Content-Type: application/metalink4+xml"},
                                     R"(<?xml version="1.0" encoding="UTF-8"?>
<metalink xmlns="urn:ietf:params:xml:ns:metalink"><file name="mirrored.bin"><url>)" +
                                         escaped(mirror) + "</url></file></metalink>");
    };
    // The redirect case refuses the first download itself. In the two Metalink cases the Metalink
    // fetch completes, and the download it creates is the one refused.
    const Attack attacks[] = {
        {"a redirect", FaultServer::response(302, {"Location: " + attackUrl()}, ""), evil.url("/file.bin"),
         false},
        {"a Metalink mirror", metalink(attackUrl()), evil.url("/list.meta4"), true},
        // SFTP goes through the same guard (and is stopped before it connects).
        {"an SFTP mirror in a Metalink",
         metalink("sftp://127.0.0.1:" + std::to_string(rpcPort()) + "/jsonrpc"), evil.url("/sftp.meta4"),
         true},
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.name);
        {
            std::lock_guard lock(evilMutex);
            evilAnswer = attack.answer;
        }
        // Taken before the download starts, so the check below counts only this case's requests.
        const auto before = evil.requests().size();
        const std::string gid = add(attack.firstUrl);
        expected.push_back(gid);
        Json first = stoppedEntry(gid);
        std::string refusedGid = gid;
        if (attack.refusedIsFollower) {
            ASSERT_EQ(first["status"], "complete") << first.dump();
            // The Metalink's own download made one more, which must have failed.
            ASSERT_TRUE(test::waitFor([&] { return stopped().size() >= expected.size() + 1; }));
            // The new gid is the one stopped entry not yet listed in expected.
            for (const auto& entry : stopped())
                if (std::find(expected.begin(), expected.end(), entry["gid"]) == expected.end())
                    refusedGid = entry["gid"];
            ASSERT_NE(refusedGid, gid);
            expected.push_back(refusedGid);
        }
        Json refused = stoppedEntry(refusedGid);
        EXPECT_EQ(refused["status"], "error") << refused.dump();
        EXPECT_NE(refused.value("errorMessage", "").find(refusal), std::string::npos) << refused.dump();
        // Exactly one request, for the first URL. The refused hop never reached a server, and no
        // retry sent the chain around again.
        EXPECT_EQ(evil.requests().size(), before + 1) << "the attack did not multiply";
        // The service answers another client during and after the attack.
        EXPECT_EQ(service.result("quarn.getVersion")["version"].is_string(), true);
    }

    std::sort(expected.begin(), expected.end());
    // Any download started by the nested addUri would add a gid here, so matching the list shows
    // the listener never ran it.
    EXPECT_EQ(allGids(), expected) << "no download was made over the RPC listener";
    EXPECT_TRUE(std::filesystem::is_empty(dir / "attacker"));
    const std::string log = test::readFile(dir / "service.log");
    // The refusal is logged with the URL cut at the path. The check for "params=" shows the query
    // was left out.
    const std::string logged = "Not requesting http://127.0.0.1:" + std::to_string(rpcPort()) + "/jsonrpc: ";
    EXPECT_NE(log.find(logged), std::string::npos) << log;
    EXPECT_EQ(log.find("params="), std::string::npos) << "the logged URL is redacted";

    // The download that was running meanwhile is whole.
    EXPECT_EQ(stoppedEntry(keepGid)["status"], "complete");
    EXPECT_TRUE(test::readFile(dir / "downloads" / "keep.bin") == keep) << "keep.bin is whole";
}

TEST_F(GuardedServiceTest, TheListenersOwnUrlFailsWithTheRefusal) {
    ASSERT_TRUE(service.ready());
    const std::string gid = add(service.jsonRpcUrl());
    stoppedEntry(gid);
    Json status =
        service.result("quarn.tellStatus", Json::array({gid, Json::array({"errorCode", "errorMessage"})}));
    // A refused download ends with error code "6" (a string in the status) and a message naming
    // the listener.
    EXPECT_EQ(status["errorCode"], "6") << status.dump();
    EXPECT_NE(status.value("errorMessage", "").find("own RPC listener"), std::string::npos) << status.dump();
}

// A loopback server's redirect to another loopback server (nginx) is allowed, and the file arrives
// unchanged.
TEST_F(GuardedServiceTest, ALocalServerMaySendUsToAnotherLocalOne) {
    ASSERT_TRUE(service.ready());
    evilAnswer = FaultServer::response(302, {"Location: " + nginx.url("/good.bin")}, "");
    const std::string gid = add(evil.url("/good.bin"));
    EXPECT_EQ(stoppedEntry(gid)["status"], "complete");
    EXPECT_TRUE(test::readFile(dir / "downloads" / "good.bin") == good) << "good.bin is whole";
}

// A proxy on loopback that answers for every server: "/to/HOST/PATH" is a
// redirect to http://HOST/PATH, anything else gets what only this machine holds.
FaultServer::Handler proxyForEveryServer() {
    // Same "/to/" rule as the proxy in the test above. Any other request gets "LOCAL SECRET", so a
    // fetched file shows whether the proxy served it.
    return [](const FaultRequest& r) {
        if (auto to = r.path.find("/to/"); to != std::string::npos)
            return FaultServer::response(302, {"Location: http://" + r.path.substr(to + 4)}, "");
        return FaultServer::response(200, {}, "LOCAL SECRET");
    };
}

// The names this machine knows for itself, reached through a proxy: the
// service runs with a hosts file of the test's own in a mount namespace.
TEST(AddressGuardServiceTest, ThroughAProxyThisMachinesNamesAreLocal) {
    test::TempDir dir;
    // Tries unshare on a trivial command first and skips the test where mount namespaces cannot be
    // made.
    const auto probe = test::runProgram("/usr/bin/unshare", {"-m", "--propagation", "private", "true"});
    if (probe.status != 0) GTEST_SKIP() << "cannot make a mount namespace: " << probe.err;
    // intranet-svc exists only in this hosts file, which maps it to loopback.
    test::writeFile(dir / "hosts", "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 intranet-svc\n");
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    const std::string hostName = name;
    FaultServer proxy(proxyForEveryServer());
    std::filesystem::create_directories(dir / "downloads");
    // The service runs under unshare in a private mount namespace. The sh -c script gets the hosts
    // path as $0, bind-mounts it over /etc/hosts and then execs the remaining arguments.
    test::RpcService service(dir.path(),
                             {"--dir=" + (dir / "downloads").string(),
                              "--all-proxy=http://127.0.0.1:" + std::to_string(proxy.port())},
                             {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                              "mount --bind \"$0\" /etc/hosts && exec \"$@\"", (dir / "hosts").string()});
    ASSERT_TRUE(service.ready());

    struct Case {
        const char* name;
        std::string host;
        bool refused;
    };
    const Case cases[] = {
        {"a name of the hosts file", "intranet-svc", true},
        {"this machine's own name", hostName, true},
        {"a name only the proxy knows", "other.example", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file name records the expected outcome and the host, so each case writes to its own
        // file.
        const std::string file = std::string(c.refused ? "refused-" : "fetched-") + c.host + ".txt";
        Json gid = service.result(
            "quarn.addUri",
            Json::array({Json::array({"http://public.example/to/" + c.host + ":8081/" + file})}));
        Json status;
        ASSERT_TRUE(test::waitFor([&] {
            status = service.result("quarn.tellStatus",
                                    Json::array({gid, Json::array({"status", "errorCode", "errorMessage"})}));
            return status["status"] == "error" || status["status"] == "complete";
        }));
        const auto requests = proxy.requests();
        // Checks whether the proxy was ever asked for the redirect target. A refused name must be
        // stopped before the request goes to the proxy.
        const bool asked = std::any_of(requests.begin(), requests.end(), [&](const FaultRequest& r) {
            return r.path.starts_with("http://" + c.host + ":8081/");
        });
        if (c.refused) {
            EXPECT_EQ(status["status"], "error");
            EXPECT_EQ(status["errorCode"], "6") << status.dump();
            EXPECT_NE(status.value("errorMessage", "").find("local address"), std::string::npos)
                << status.dump();
            EXPECT_FALSE(asked) << "the proxy was asked for " << c.host;
            EXPECT_FALSE(std::filesystem::exists(dir / "downloads" / file));
        } else {
            EXPECT_EQ(status["status"], "complete") << status.dump();
            // A name the hosts file does not know is left to the proxy. The proxy's own body
            // arriving shows the request went through.
            EXPECT_EQ(test::readFile(dir / "downloads" / file), "LOCAL SECRET");
        }
    }
}

// A remote server, in a network namespace of its own, sends the program back
// to this machine: to loopback, or to the address of this machine's other
// interface where a service bound to every interface answers. A plain
// download and a recording end with the same status.
TEST(AddressGuardServiceTest, ARemoteServerCannotLeadBackToThisMachine) {
    // Two namespaces on one bridge. Address 0 plays the remote server, and address 1 is this
    // machine's other interface.
    test::BridgedNetwork network(2);
    if (!network.unavailable().empty()) GTEST_SKIP() << network.unavailable();
    if (test::mediaFixtures().empty()) GTEST_SKIP() << "needs ffmpeg (Debian package ffmpeg)";
    const std::string remote = network.address(0);
    const std::string here = network.address(1);
    std::optional<test::Nginx> secret, site;
    std::optional<FaultServer> proxy;
    // The secret nginx (bound to every interface) and the proxy run in namespace 1, the same one
    // the program is launched in below.
    network.inside(1, [&] {
        secret.emplace(test::NginxConfig{.address = "0.0.0.0"});
        proxy.emplace(proxyForEveryServer());
    });
    for (const char* file : {"a.bin", "b.bin", "c.bin", "v0.ts"}) secret->addFile(file, "LOCAL SECRET");
    const std::string secretPort = std::to_string(secret->port());
    const std::string onHere = "http://" + here + ":" + secretPort;
    const std::string onLoopback = "http://127.0.0.1:" + secretPort;
    // The remote site redirects to the secret server, both by this machine's bridge address and by
    // loopback.
    network.inside(0, [&] {
        site.emplace(test::NginxConfig{
            .locations = "location = /to-here.bin { return 302 " + onHere + "/a.bin; }\n" +
                         "location = /to-loopback.bin { return 302 " + onLoopback + "/b.bin; }\n",
            .address = remote});
    });
    // A recording whose only segment is on this machine.
    site->addFile("show.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:2.0,\n" +
                                   onLoopback + "/v0.ts\n#EXT-X-ENDLIST\n");
    test::TempDir dir;

    struct Case {
        const char* name;
        std::string url;
        bool throughProxy = false;
    };
    const Case cases[] = {
        {"a redirect to this machine's other address", site->url("/to-here.bin")},
        {"the same through a proxy", "http://public.example/to/" + here + ":" + secretPort + "/c.bin", true},
        {"a redirect to loopback", site->url("/to-loopback.bin")},
        {"a recording's segment on loopback", site->url("/show.m3u8")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The launcher prefix runs the program inside namespace 1. Its first element becomes the
        // program and the rest become leading arguments.
        std::vector<std::string> arguments = network.launcher(1);
        for (std::string a :
             {std::string(TOVRELL_BINARY), std::string("--no-conf"), "--dir=" + (dir / "out").string(),
              "--state-dir=" + (dir / "state").string(), std::string("--max-tries=1"), c.url})
            arguments.push_back(std::move(a));
        // Only the proxied case gets --all-proxy. Its first URL goes to the proxy, which redirects
        // to this machine's bridge address.
        if (c.throughProxy)
            arguments.push_back("--all-proxy=http://127.0.0.1:" + std::to_string(proxy->port()));
        const std::string program = arguments.front();
        arguments.erase(arguments.begin());
        auto run = test::runProgram(program, arguments, test::runInside(dir.path()));
        // Each case must exit with status 6 and print the "local address" refusal. The recording
        // case is held to the same status as a plain download.
        EXPECT_EQ(run.status, 6) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find("local address"), std::string::npos) << run.out << run.err;
        // The output directory may be missing or empty, but it must not hold a file.
        EXPECT_TRUE(!std::filesystem::exists(dir / "out") || std::filesystem::is_empty(dir / "out"));
    }
    EXPECT_TRUE(secret->requests().empty()) << "the service on every interface was reached";
    // The proxy may be asked for public.example, but never for this machine's bridge address.
    for (const auto& r : proxy->requests()) EXPECT_FALSE(r.path.starts_with("http://" + here)) << r.path;
}

}  // namespace
}  // namespace quarn::http
