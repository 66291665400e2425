#include "support/TestGateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace quarn::test {

namespace {

const char* kDescription = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>{control}</controlURL>
<eventSubURL>/evt/IPConn</eventSubURL>
<SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList></device></deviceList></device></deviceList></device></root>
)";

std::string soapAnswer(const std::string& action, const std::string& content) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<s:Body><u:" +
           action + "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" + content +
           "</u:" + action + "Response></s:Body></s:Envelope>\r\n";
}

std::string soapFault(const std::string& code) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
           "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
           code +
           "</errorCode><errorDescription>refused</errorDescription></UPnPError></detail></s:Fault>"
           "</s:Body></s:Envelope>\r\n";
}

}  // namespace

TestGateway::TestGateway(Settings settings) : settings_(std::move(settings)) {
    http_ = std::make_unique<FaultServer>([this](const FaultRequest& request) { return handle(request); }, 0,
                                          settings_.httpHost);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    timeval wake{0, 100'000};
    ::setsockopt(udp_, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
    if (::inet_pton(AF_INET, settings_.responderHost.c_str(), &address.sin_addr) != 1 ||
        (ntohl(address.sin_addr.s_addr) >> 24) != 127 ||
        ::bind(udp_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(udp_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(udp_);
        throw std::runtime_error("test gateway cannot bind its responder on loopback");
    }
    udpPort_ = ntohs(address.sin_port);
    responder_ = std::thread([this] { respond(); });
}

TestGateway::~TestGateway() {
    stopping_ = true;
    responder_.join();
    ::close(udp_);
    http_.reset();
}

boost::asio::ip::udp::endpoint TestGateway::searchTarget() const {
    return {boost::asio::ip::make_address_v4(settings_.responderHost), udpPort_};
}

void TestGateway::refuseAdds(std::vector<std::string> errorCodes) {
    std::lock_guard lock(mutex_);
    refusals_.assign(errorCodes.begin(), errorCodes.end());
}

void TestGateway::setExternalAddress(std::string address) {
    std::lock_guard lock(mutex_);
    settings_.externalAddress = std::move(address);
}

std::vector<TestGateway::Forwarding> TestGateway::forwardings() const {
    std::lock_guard lock(mutex_);
    return forwardings_;
}

std::vector<std::string> TestGateway::calls(const std::string& action) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> bodies;
    for (const auto& [name, body] : calls_)
        if (name == action) bodies.push_back(body);
    return bodies;
}

std::size_t TestGateway::searches() const {
    std::lock_guard lock(mutex_);
    return searches_;
}

std::string TestGateway::field(const std::string& body, const std::string& name) {
    const std::string open = "<" + name + ">";
    const auto begin = body.find(open);
    if (begin == std::string::npos) return {};
    const auto end = body.find("</" + name + ">", begin);
    return body.substr(begin + open.size(), end - begin - open.size());
}

void TestGateway::respond() {
    char buffer[2048];
    while (!stopping_) {
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        const ssize_t n =
            ::recvfrom(udp_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length);
        if (n <= 0) continue;
        const std::string search(buffer, static_cast<std::size_t>(n));
        if (search.rfind("M-SEARCH * HTTP/1.1\r\n", 0) != 0) continue;
        {
            std::lock_guard lock(mutex_);
            ++searches_;
        }
        const std::string location = settings_.location.empty() ? descriptionUrl() : settings_.location;
        const std::string answer =
            "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: "
            "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nUSN: uuid:test\r\nEXT:\r\n"
            "SERVER: test UPnP/1.1\r\nLOCATION: " +
            location + "\r\n\r\n";
        ::sendto(udp_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&sender), length);
    }
}

std::string TestGateway::handle(const FaultRequest& request) {
    if (request.method == "GET" && request.path == "/rootDesc.xml") {
        std::string description = kDescription;
        const std::string control = settings_.controlUrl.empty() ? "/ctl/IPConn" : settings_.controlUrl;
        description.replace(description.find("{control}"), 9, control);
        return FaultServer::response(200, {"Content-Type: text/xml"}, description);
    }
    if (request.method != "POST" || request.path != "/ctl/IPConn") return FaultServer::response(404, {}, "");
    const std::string soapAction = request.header("soapaction");
    const auto hash = soapAction.find('#');
    const std::string action =
        hash == std::string::npos ? "" : soapAction.substr(hash + 1, soapAction.size() - hash - 2);
    std::lock_guard lock(mutex_);
    calls_.emplace_back(action, request.body);
    const auto& body = request.body;
    Forwarding forwarding{field(body, "NewProtocol"), field(body, "NewExternalPort"),
                          field(body, "NewInternalClient"), field(body, "NewLeaseDuration")};
    auto same = [&](const Forwarding& f) {
        return f.protocol == forwarding.protocol && f.port == forwarding.port;
    };
    if (action == "AddPortMapping") {
        if (!refusals_.empty()) {
            const std::string code = refusals_.front();
            refusals_.pop_front();
            return FaultServer::response(500, {"Content-Type: text/xml"}, soapFault(code));
        }
        std::erase_if(forwardings_, same);
        forwardings_.push_back(forwarding);
        return FaultServer::response(200, {"Content-Type: text/xml"}, soapAnswer(action, ""));
    }
    if (action == "DeletePortMapping") {
        std::erase_if(forwardings_, same);
        return FaultServer::response(200, {"Content-Type: text/xml"}, soapAnswer(action, ""));
    }
    if (action == "GetExternalIPAddress")
        return FaultServer::response(200, {"Content-Type: text/xml"},
                                     soapAnswer(action, "<NewExternalIPAddress>" + settings_.externalAddress +
                                                            "</NewExternalIPAddress>"));
    return FaultServer::response(500, {"Content-Type: text/xml"}, soapFault("401"));
}

}  // namespace quarn::test
