#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/Error.h"
#include "core/Options.h"
#include "http/ConfigureHandle.h"
#include "http/CookieImport.h"
#include "http/FetchTransfer.h"
#include "support/ChildProcess.h"
#include "support/Nginx.h"
#include "support/TempDir.h"

namespace quarn::http {
namespace {

using test::Fetch;
using test::Nginx;
using test::NginxConfig;
using test::runUntil;

class ConfigureTest : public ::testing::Test {
protected:
    // Runs one transfer of `url` (given by the user as `origin`) to its end.
    std::shared_ptr<Fetch> get(const std::string& url, const std::string& origin = {}) {
        return test::fetchToEnd(io, client, options, url, origin);
    }

    boost::asio::io_context io;
    Options options;
    Client client{io, options};
};

TEST_F(ConfigureTest, IdentityAndExtraHeadersReachTheServer) {
    Nginx nginx;
    nginx.addFile("f.txt", "x");
    options.set("user-agent", "agent/1.0");
    options.set("referer", "*");
    options.set("header", "Authorization: Bearer token\nCookie: a=b");
    const std::string origin = "http://user:secret@127.0.0.1:" + std::to_string(nginx.port()) + "/f.txt?k=v";
    auto t = get(nginx.url("/f.txt"), origin);
    EXPECT_EQ(*t->result, CURLE_OK);
    auto requests = nginx.waitForRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].userAgent, "agent/1.0");
    EXPECT_EQ(requests[0].referer, nginx.url("/f.txt")) << "the user's URI goes out without credentials";
    EXPECT_EQ(requests[0].authorization, "Bearer token");
    EXPECT_EQ(requests[0].cookie, "a=b");
}

TEST_F(ConfigureTest, CredentialsGoOnlyToTheOrigin) {
    NginxConfig locked;
    locked.authUser = "alice";
    locked.authPassword = "wonder";
    Nginx secure(locked);
    secure.addFile("f.txt", "secret");
    NginxConfig redirecting;
    redirecting.locations = "location = /go { return 302 " + secure.url("/f.txt") + "; }";
    Nginx bouncer(redirecting);

    options.set("http-user", "alice");
    options.set("http-passwd", "wonder");
    options.set("header", "Authorization: Basic YWxpY2U6d29uZGVy\nCookie: c=1\nX-Other: 1");
    struct Case {
        const char* name;
        std::string url;
        std::string origin;
        bool authorized;
    };
    const std::string local = "http://localhost:" + std::to_string(secure.port()) + "/f.txt";
    const Case cases[] = {
        {"the origin itself", secure.url("/f.txt"), "", true},
        {"a mirror resolved to another origin", secure.url("/f.txt"), local, false},
        {"a redirect to another origin", bouncer.url("/go"), "", false},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = get(c.url, c.origin);
        auto requests = secure.waitForRequests(++seen);
        ASSERT_EQ(requests.size(), seen);
        if (c.authorized) {
            EXPECT_EQ(*t->result, CURLE_OK);
            EXPECT_EQ(t->body, "secret");
        } else {
            EXPECT_EQ(*t->result, CURLE_HTTP_RETURNED_ERROR);
            EXPECT_EQ(requests.back().status, 401);
            EXPECT_EQ(requests.back().authorization, "-");
            EXPECT_EQ(requests.back().cookie, "-");
        }
    }
}

// The netrc file gives the origin its credentials unless "no-netrc"; a
// missing file is no error, and one that is there is read however often asked.
TEST_F(ConfigureTest, NetrcCredentialsReachTheServer) {
    NginxConfig locked;
    locked.authUser = "alice";
    locked.authPassword = "wonder";
    Nginx secure(locked);
    secure.addFile("f.txt", "secret");
    test::TempDir dir;
    const std::string netrc = (dir / "netrc").string();
    test::writeFile(dir / "netrc", "machine 127.0.0.1 login alice password wonder\n");
    struct Case {
        const char* name;
        std::string path;
        bool disabled;
        bool authorized;
    };
    const Case cases[] = {
        {"the file", netrc, false, true},
        {"the file again", netrc, false, true},
        {"no-netrc", netrc, true, false},
        {"a missing file", (dir / "none").string(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        options.set("netrc-path", c.path);
        options.set("no-netrc", c.disabled ? "true" : "false");
        auto t = get(secure.url("/f.txt"));
        if (c.authorized) {
            EXPECT_EQ(*t->result, CURLE_OK);
            EXPECT_EQ(t->body, "secret");
        } else {
            EXPECT_EQ(*t->result, CURLE_HTTP_RETURNED_ERROR);
        }
    }
}

TEST_F(ConfigureTest, CertificatesAreCheckedByDefault) {
    NginxConfig config;
    config.tls = true;
    Nginx nginx(config);
    nginx.addFile("f.txt", "tls");
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> settings;
        CURLcode expected;
    };
    const Case cases[] = {
        {"self-signed refused", {}, CURLE_PEER_FAILED_VERIFICATION},
        {"trusted through the CA file", {{"ca-certificate", nginx.certificate().string()}}, CURLE_OK},
        {"checking off", {{"check-certificate", "false"}}, CURLE_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        options = Options();
        for (const auto& [name, value] : c.settings) options.set(name, value);
        auto t = get(nginx.url("/f.txt"));
        EXPECT_EQ(*t->result, c.expected) << t->errorBuffer();
        if (c.expected == CURLE_OK) {
            EXPECT_EQ(t->body, "tls");
        }
    }
    auto requests = nginx.waitForRequests(2);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().protocol, "HTTP/2.0");
}

TEST_F(ConfigureTest, ProxyChoiceAndExceptions) {
    Nginx origin;
    origin.addFile("f.txt", "direct");
    Nginx proxy;
    proxy.addFile("f.txt", "proxied");
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort());
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> settings;
        CURLcode expected;
        std::string body;
    };
    const Case cases[] = {
        {"no proxy", {}, CURLE_OK, "direct"},
        {"all-proxy when http-proxy is empty", {{"all-proxy", proxyUrl}}, CURLE_OK, "proxied"},
        {"http-proxy before all-proxy",
         {{"http-proxy", proxyUrl}, {"all-proxy", deadProxy}},
         CURLE_OK,
         "proxied"},
        {"wildcard exception matches",
         {{"all-proxy", proxyUrl}, {"no-proxy", "127.0.*;example.org"}},
         CURLE_OK,
         "direct"},
        {"wildcard exception misses",
         {{"all-proxy", proxyUrl}, {"no-proxy", "10.*, example.org"}},
         CURLE_OK,
         "proxied"},
        {"star means no proxy at all", {{"all-proxy", proxyUrl}, {"no-proxy", "*"}}, CURLE_OK, "direct"},
        {"a refused proxy is no reason to go direct", {{"all-proxy", deadProxy}}, CURLE_COULDNT_CONNECT, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        options = Options();
        for (const auto& [name, value] : c.settings) options.set(name, value);
        auto t = get(origin.url("/f.txt"));
        EXPECT_EQ(*t->result, c.expected);
        EXPECT_EQ(t->body, c.body);
    }
    // Direct answers only: the refused proxy did not make the request go around it.
    EXPECT_EQ(origin.waitForRequests(3).size(), 3u);
}

TEST_F(ConfigureTest, RefusedSettingNamesOnlyTheOptionNumber) {
    // libcurl refuses texts above 8 MB; the proxy text holds credentials.
    options.set("all-proxy", "http://user:secret@" + std::string(9000000, 'p') + ":3128");
    auto t = std::make_shared<Fetch>(client);
    try {
        client.configure(*t, options, "http://127.0.0.1:1/", "http://127.0.0.1:1/");
        FAIL() << "accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.code, ErrorCode::Failed);
        EXPECT_STREQ(e.what(), "Unsupported transfer setting 10004");
    }
}

void firefoxDatabase(const std::filesystem::path& path, const std::string& value) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string sql =
        "CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, name TEXT, value TEXT, host TEXT, path TEXT, "
        "expiry INTEGER, isSecure INTEGER, isHttpOnly INTEGER);"
        "INSERT INTO moz_cookies (name, value, host, path, expiry, isSecure, isHttpOnly) VALUES ('sid', '" +
        value + "', '127.0.0.1', '/', 4102444800, 0, 0);";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

TEST_F(ConfigureTest, BrowserCookiesAreReadOnceIntoTheSharedStore) {
    Nginx nginx;
    nginx.addFile("f.txt", "x");
    test::TempDir dir;
    auto db = dir / "cookies.sqlite";
    firefoxDatabase(db, "one");
    options.set("load-cookies", db.string());

    get(nginx.url("/f.txt"));
    get(nginx.url("/f.txt"));
    auto requests = nginx.waitForRequests(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].cookie, "sid=one");
    EXPECT_EQ(requests[1].cookie, "sid=one") << "the second transfer finds the cookie in the shared store";

    // The stamp is what keeps the import to once per change of the file.
    std::string stamp;
    CURL* handle = curl_easy_init();
    CURLSH* share = curl_share_init();
    auto configure = [&] {
        configureHandle(handle, share, stamp, options, nginx.url("/"), nginx.url("/"), {});
    };
    configure();
    const std::string first = stamp;
    EXPECT_EQ(first, db.string() + "|" + cookieFileStamp(db.string()));
    std::filesystem::remove(db);
    sqlite3* empty = nullptr;
    sqlite3_open(db.c_str(), &empty);
    sqlite3_exec(empty, "CREATE TABLE unrelated (x); INSERT INTO unrelated VALUES (1);", nullptr, nullptr,
                 nullptr);
    sqlite3_close(empty);
    if (cookieFileStamp(db.string()) == first.substr(db.string().size() + 1)) GTEST_SKIP() << "same stamp";
    EXPECT_THROW(configure(), Error);
    EXPECT_EQ(stamp, first) << "a failed import is tried again next time";
    curl_easy_cleanup(handle);
    curl_share_cleanup(share);
}

TEST_F(ConfigureTest, TextCookieFileIsReadByLibcurl) {
    Nginx nginx;
    nginx.addFile("f.txt", "x");
    test::TempDir dir;
    test::writeFile(dir / "cookies.txt", "127.0.0.1\tFALSE\t/\tFALSE\t0\ttext\tyes\n");
    options.set("load-cookies", (dir / "cookies.txt").string());
    get(nginx.url("/f.txt"));
    auto requests = nginx.waitForRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].cookie, "text=yes");
}

}  // namespace
}  // namespace quarn::http
