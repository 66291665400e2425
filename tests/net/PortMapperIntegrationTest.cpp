/*
 * Drives PortMapper against TestGateway, an in-process UPnP gateway that records searches, SOAP
 * calls and forwardings and can be told to refuse or to misreport. The fixture builds each mapper
 * with a short discovery window and a chosen renewal delay. It runs the engine's io loop until a
 * condition holds and checks exact log lines. The tests cover forwarding, renewal and removal;
 * refusal codes and external-address checks; answers that point at another host; and stopping or
 * destroying a mapper before it has mapped anything.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/Engine.h"
#include "core/Options.h"
#include "net/PortMapper.h"
#include "support/Ed2kServer.h"
#include "support/LogCapture.h"
#include "support/RunLoop.h"
#include "support/TempDir.h"
#include "support/TestGateway.h"

namespace quarn::net {
namespace {

using namespace std::chrono_literals;
using Forwarding = test::TestGateway::Forwarding;

class PortMapperIntegrationTest : public ::testing::Test {
protected:
    // The default renewal delay of one hour keeps renewals out of every test that does not pass a
    // shorter one. The mapper is returned as a unique_ptr so a test can destroy it while work is
    // still pending.
    std::unique_ptr<PortMapper> mapper(const test::TestGateway& gateway,
                                       std::chrono::milliseconds renewWait = std::chrono::hours(1)) {
        PortMapper::Settings settings;
        settings.searchTarget = gateway.searchTarget();
        settings.discoveryWindow = 500ms;
        settings.renewWait = renewWait;
        return std::make_unique<PortMapper>(engine, "tovrell ED2K", settings);
    }

    bool until(const std::function<bool()>& condition) { return test::runLoopUntil(engine.io(), condition); }

    // Matches whole messages only, so a line with extra text does not count.
    bool logged(const std::string& text) const {
        auto messages = log.messages();
        return std::find(messages.begin(), messages.end(), text) != messages.end();
    }

    std::size_t loggedCount(const std::string& text) const {
        auto messages = log.messages();
        return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), text));
    }

    test::TempDir dir;
    Engine engine{test::ed2kOptions(dir.path().string())};
    test::LogCapture log{log::Level::Debug};
};

TEST_F(PortMapperIntegrationTest, ForwardsRenewsAndRemovesAtStop) {
    test::TestGateway gateway;
    // A 50 ms renewal delay makes several renewal rounds happen within the test.
    auto ports = mapper(gateway, 50ms);
    ports->add(0, 4662);
    ports->add(1, 4672);
    ASSERT_TRUE(until([&] { return ports->status() == "mapped"; })) << ports->status();
    EXPECT_EQ(gateway.forwardings(), (std::vector<Forwarding>{{"TCP", "4662", "127.0.0.1", "3600"},
                                                              {"UDP", "4672", "127.0.0.1", "3600"}}));
    EXPECT_EQ(ports->externalAddress()->to_string(), "203.0.113.7");
    EXPECT_TRUE(logged("Port mapping: TCP port 4662 forwarded"));
    const auto body = gateway.calls("AddPortMapping").front();
    EXPECT_EQ(test::TestGateway::field(body, "NewPortMappingDescription"), "tovrell ED2K");
    EXPECT_EQ(test::TestGateway::field(body, "NewEnabled"), "1");

    // Three address queries mean the first mapping plus at least two renewals. With two ports,
    // that gives at least six AddPortMapping calls.
    ASSERT_TRUE(until([&] { return gateway.calls("GetExternalIPAddress").size() >= 3; }));
    EXPECT_GE(gateway.calls("AddPortMapping").size(), 6u);
    EXPECT_EQ(loggedCount("Port mapping: TCP port 4662 forwarded"), 1u) << "renewals are silent";
    // The search count does not grow with renewals, so the mapper reuses the gateway it found
    // instead of searching again.
    EXPECT_EQ(gateway.searches(), 3u) << "one discovery while the gateway answers";

    bool stopped = false;
    ports->stop([&] { stopped = true; });
    ASSERT_TRUE(until([&] { return stopped; }));
    EXPECT_TRUE(gateway.forwardings().empty());
    EXPECT_EQ(gateway.calls("DeletePortMapping").size(), 2u);
    const auto adds = gateway.calls("AddPortMapping").size();
    // A port added after stop must not reach the gateway, even with the io loop running.
    ports->add(0, 4663);
    engine.io().run_for(100ms);
    EXPECT_EQ(gateway.calls("AddPortMapping").size(), adds) << "nothing is added after stop";
}

TEST_F(PortMapperIntegrationTest, RefusalsAndExternalAddresses) {
    struct Case {
        const char* name;
        std::vector<std::string> refusals;
        const char* external;
        const char* status;
        const char* line;
        const char* lease;  // of the last AddPortMapping
    };
    const Case cases[] = {
        {"limited lease refused",
         {"725"},
         "203.0.113.7",
         "mapped",
         "Port mapping: TCP port 4662 forwarded",
         "0"},
        {"port taken",
         {"718"},
         "203.0.113.7",
         "failed",
         "Port mapping: TCP port 4662 not forwarded (taken by another device)",
         "3600"},
        {"other UPnP error",
         {"606"},
         "203.0.113.7",
         "failed",
         "Port mapping: TCP port 4662 not forwarded (UPnP error 606)",
         "3600"},
        {"725 only repeated once",
         {"725", "725"},
         "203.0.113.7",
         "failed",
         "Port mapping: TCP port 4662 not forwarded (UPnP error 725)",
         "0"},
        {"shared address space outside",
         {},
         "100.64.1.2",
         "double-nat",
         "Port mapping: TCP port 4662 forwarded",
         "3600"},
        {"just above shared space",
         {},
         "100.128.0.1",
         "mapped",
         "Port mapping: TCP port 4662 forwarded",
         "3600"},
        {"external 0.0.0.0 is not kept",
         {},
         "0.0.0.0",
         "mapped",
         "Port mapping: TCP port 4662 forwarded",
         "3600"},
    };
    // Each case gets a new gateway and mapper, and stops the mapper before the gateway goes out of
    // scope.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestGateway gateway;
        gateway.refuseAdds(c.refusals);
        gateway.setExternalAddress(c.external);
        auto ports = mapper(gateway);
        ports->add(0, 4662);
        // Waits both for the address query and for the status to leave "discovering", so the
        // checked status is the settled one.
        ASSERT_TRUE(until([&] {
            return !gateway.calls("GetExternalIPAddress").empty() && ports->status() != "discovering";
        }));
        EXPECT_EQ(ports->status(), c.status);
        EXPECT_TRUE(logged(c.line));
        EXPECT_EQ(test::TestGateway::field(gateway.calls("AddPortMapping").back(), "NewLeaseDuration"),
                  c.lease);
        EXPECT_EQ(ports->externalAddress().has_value(), std::string(c.external) != "0.0.0.0");
        bool stopped = false;
        ports->stop([&] { stopped = true; });
        ASSERT_TRUE(until([&] { return stopped; }));
    }
}

TEST_F(PortMapperIntegrationTest, AnswersThatNameAnotherHostAreRefused) {
    // The description server listens on 127.0.0.1 in every case; a request
    // reaching it through an answer from 127.0.0.2 would be a redirection.
    test::TestGateway real;
    struct Case {
        const char* name;
        test::TestGateway::Settings settings;
    };
    const Case cases[] = {
        {"location names another host", {.responderHost = "127.0.0.2", .location = real.descriptionUrl()}},
        {"control URL names another host",
         {.responderHost = "127.0.0.2",
          .httpHost = "127.0.0.2",
          .controlUrl = "http://127.0.0.1:" + real.descriptionUrl().substr(17, 5) + "/ctl/IPConn"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestGateway liar(c.settings);
        auto ports = mapper(liar);
        ports->add(0, 4662);
        // The mapper treats a liar as no gateway at all, and neither the real server nor the liar
        // receives a request that could forward a port.
        ASSERT_TRUE(until([&] { return ports->status() == "no-gateway"; }));
        EXPECT_EQ(real.httpRequests(), 0u);
        EXPECT_TRUE(liar.calls("AddPortMapping").empty());
        EXPECT_TRUE(logged("Port mapping: no UPnP gateway answered"));
    }
}

TEST_F(PortMapperIntegrationTest, StopWithoutMappedPortsCompletesAtOnce) {
    test::TestGateway gateway;
    auto ports = mapper(gateway);
    // Port 0 gives nothing to map, so stop has no deletions to wait for and calls back before
    // returning.
    ports->add(0, 0);
    bool stopped = false;
    ports->stop([&] { stopped = true; });
    EXPECT_TRUE(stopped);
    engine.io().run_for(100ms);
    // No search is sent even while the loop runs, and the status never leaves "discovering".
    EXPECT_EQ(gateway.searches(), 0u);
    EXPECT_EQ(ports->status(), "discovering");
}

TEST_F(PortMapperIntegrationTest, DestroyedWhileDiscoveringEndsQuietly) {
    test::TestGateway gateway;
    auto ports = mapper(gateway);
    ports->add(0, 4662);
    // A single poll lets discovery start. The reset then destroys the mapper while its search is
    // still pending.
    engine.io().poll();
    ports.reset();
    // This runs past the 500 ms discovery window, so any callbacks still pending fire after the
    // mapper is gone; nothing may be forwarded as a result.
    engine.io().run_for(700ms);
    EXPECT_FALSE(logged("Port mapping: TCP port 4662 forwarded"));
}

}  // namespace
}  // namespace quarn::net
