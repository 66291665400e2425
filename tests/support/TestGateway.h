#pragma once

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/FaultServer.h"

namespace quarn::test {

// A UPnP gateway on loopback for the port mapper: an SSDP responder that
// answers unicast searches (never multicast) and an HTTP server with the
// device description and a WANIPConnection control URL. It keeps a table of
// forwarded ports and can refuse AddPortMapping with scripted error codes.
// Both run on threads of their own; every accessor locks.
class TestGateway {
public:
    struct Settings {
        std::string responderHost = "127.0.0.1";  // where the SSDP responder listens
        std::string httpHost = "127.0.0.1";       // where the description is served
        // The LOCATION sent; empty: the description URL of this gateway.
        std::string location;
        // The controlURL element of the description; empty: "/ctl/IPConn".
        std::string controlUrl;
        std::string externalAddress = "203.0.113.7";
    };

    struct Forwarding {
        std::string protocol;
        std::string port;
        std::string client;
        std::string lease;
        bool operator==(const Forwarding&) const = default;
    };

    TestGateway() : TestGateway(Settings()) {}
    explicit TestGateway(Settings settings);
    ~TestGateway();
    TestGateway(const TestGateway&) = delete;
    TestGateway& operator=(const TestGateway&) = delete;

    boost::asio::ip::udp::endpoint searchTarget() const;
    std::string descriptionUrl() const { return http_->url("/rootDesc.xml"); }

    // Later AddPortMapping calls are answered with these UPnP error codes, one each.
    void refuseAdds(std::vector<std::string> errorCodes);
    void setExternalAddress(std::string address);

    std::vector<Forwarding> forwardings() const;
    // The SOAP bodies received for `action`, in order.
    std::vector<std::string> calls(const std::string& action) const;
    std::size_t searches() const;
    std::size_t httpRequests() const { return http_->requests().size(); }

    // The text of the first element `name` in a SOAP body.
    static std::string field(const std::string& body, const std::string& name);

private:
    std::string handle(const FaultRequest& request);
    void respond();

    Settings settings_;
    std::unique_ptr<FaultServer> http_;
    int udp_ = -1;
    unsigned short udpPort_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::deque<std::string> refusals_;
    std::vector<Forwarding> forwardings_;
    std::vector<std::pair<std::string, std::string>> calls_;
    std::size_t searches_ = 0;
    std::thread responder_;
};

}  // namespace quarn::test
