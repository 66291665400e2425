#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/Text.h"
#include "rpc/MethodsFixture.h"
#include "support/Nginx.h"
#include "support/RunLoop.h"

namespace quarn::rpc {
namespace {

using test::Nginx;

std::string thunderLink(const std::string& url) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes = "AA" + url + "ZZ";
    std::string out = "thunder://";
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t chunk = 0;
        for (std::size_t k = 0; k < 3; ++k)
            chunk = chunk << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? alphabet[(chunk >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

// A loopback port with nothing listening on it.
unsigned short closedPort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

class ProbeMethodTest : public MethodsTest {
protected:
    // The result object of a probe, once the server has replied.
    Json probe(Json params) {
        auto before = replies.size();
        auto immediate = answer("quarn.probe", std::move(params));
        EXPECT_EQ(immediate, "no reply yet");
        EXPECT_TRUE(test::runLoopUntil(engine.io(), [&] { return replies.size() > before; }));
        return lastResponse.value("result", Json());
    }

    Nginx nginx;
};

TEST_F(ProbeMethodTest, DescribesTheResource) {
    nginx.addFile("file.bin", std::string(1000, 'x'));
    Json probed = probe({nginx.url("/file.bin")});
    EXPECT_EQ(probed, (Json{{"status", "206"},
                            {"finalUrl", nginx.url("/file.bin")},
                            {"contentType", "application/octet-stream"},
                            {"resumable", "true"},
                            {"totalLength", "1000"}}));

    EXPECT_EQ(probe({thunderLink(nginx.url("/file.bin"))})["finalUrl"], nginx.url("/file.bin"));

    Json missing = probe({nginx.url("/missing")});
    EXPECT_EQ(missing["status"], "404");
    EXPECT_TRUE(missing.contains("error"));
}

TEST_F(ProbeMethodTest, UnreachableServerAnswersWithTheFailure) {
    Json probed = probe({"http://127.0.0.1:" + std::to_string(closedPort()) + "/x"});
    EXPECT_EQ(probed["status"], "0");
    EXPECT_FALSE(probed.contains("totalLength"));
    EXPECT_FALSE(probed.value("error", "").empty());
}

TEST_F(ProbeMethodTest, RefusesAtOnceWhatIsNoHttpUri) {
    for (const char* uri : {"ftp://127.0.0.1/x", "not a uri", "thunder://!!!"}) {
        SCOPED_TRACE(uri);
        EXPECT_EQ(answer("quarn.probe", {uri}), "error: quarn.probe takes an HTTP or HTTPS URI");
    }
    EXPECT_EQ(answer("quarn.probe", {5}), "error: uri must be a string");
    EXPECT_EQ(answer("quarn.probe", {nginx.url("/x"), "o"}), "error: options must be an object");
}

}  // namespace
}  // namespace quarn::rpc
