#include <gtest/gtest.h>

#include "net/PortMapper.h"

namespace quarn::net {
namespace {

TEST(PortMapperTest, HttpUrls) {
    struct Case {
        const char* text;
        bool valid;
        const char* host;
        const char* port;
        const char* path;
    };
    const Case cases[] = {
        {"HTTP://192.168.1.1:5000/desc.xml", true, "192.168.1.1", "5000", "/desc.xml"},
        {"http://192.168.1.1", true, "192.168.1.1", "80", "/"},
        {"http://10.0.0.1:49152/a/b?c=d", true, "10.0.0.1", "49152", "/a/b?c=d"},
        {"https://192.168.1.1/desc.xml", false, "", "", ""},
        {"http://", false, "", "", ""},
        {"http://:80/x", false, "", "", ""},
        {"ftp://host/x", false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = parseHttpUrl(c.text);
        ASSERT_EQ(url.has_value(), c.valid);
        if (!url) continue;
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->path, c.path);
    }
}

std::string service(const std::string& type, const std::string& control) {
    return "<service><serviceType>urn:schemas-upnp-org:service:" + type + "</serviceType><controlURL>" +
           control + "</controlURL></service>";
}

TEST(PortMapperTest, Descriptions) {
    struct Case {
        const char* name;
        std::string body;
        const char* location;
        bool found;
        const char* host;
        const char* port;
        const char* path;
        const char* type;
    };
    const Case cases[] = {
        {"IP service preferred over an earlier PPP one",
         service("WANPPPConnection:1", "/ppp") + service("WANIPConnection:1", "/ip"),
         "http://10.0.0.1:80/d.xml", true, "10.0.0.1", "80", "/ip",
         "urn:schemas-upnp-org:service:WANIPConnection:1"},
        {"relative control URL under the location", service("WANIPConnection:1", "ctl/IPConn"),
         "http://10.0.0.1:80/d.xml", true, "10.0.0.1", "80", "/ctl/IPConn",
         "urn:schemas-upnp-org:service:WANIPConnection:1"},
        {"relative control URL under URLBase",
         "<URLBase>http://10.0.0.2:5000/</URLBase>" + service("WANIPConnection:2", "/ctl"),
         "http://10.0.0.1/d.xml", true, "10.0.0.2", "5000", "/ctl",
         "urn:schemas-upnp-org:service:WANIPConnection:2"},
        {"absolute control URL", service("WANIPConnection:1", "http://10.0.0.3:1900/c"),
         "http://10.0.0.1/d.xml", true, "10.0.0.3", "1900", "/c",
         "urn:schemas-upnp-org:service:WANIPConnection:1"},
        {"empty control URL goes on to the next service",
         service("WANIPConnection:1", "") + service("WANIPConnection:1", "/second"), "http://10.0.0.1/d.xml",
         true, "10.0.0.1", "80", "/second", "urn:schemas-upnp-org:service:WANIPConnection:1"},
        {"PPP alone",
         "<s:serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</s:serviceType>"
         "<s:controlURL>/ppp</s:controlURL>",
         "http://10.0.0.1/d.xml", true, "10.0.0.1", "80", "/ppp",
         "urn:schemas-upnp-org:service:WANPPPConnection:1"},
        {"no connection service", service("Layer3Forwarding:1", "/l3f"), "http://10.0.0.1/d.xml", false, "",
         "", "", ""},
        {"location not http", service("WANIPConnection:1", "/ip"), "https://10.0.0.1/d.xml", false, "", "",
         "", ""},
        {"element name only as a prefix",
         "<serviceTypeX>WANIPConnection:1</serviceTypeX><controlURL>/x</controlURL>", "http://10.0.0.1/d.xml",
         false, "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gateway = parseDescription(c.body, c.location, "10.0.0.9");
        ASSERT_EQ(gateway.has_value(), c.found);
        if (!gateway) continue;
        EXPECT_EQ(gateway->host, c.host);
        EXPECT_EQ(gateway->port, c.port);
        EXPECT_EQ(gateway->controlPath, c.path);
        EXPECT_EQ(gateway->serviceType, c.type);
        EXPECT_EQ(gateway->localAddress, "10.0.0.9");
    }
}

TEST(PortMapperTest, SsdpLocations) {
    EXPECT_EQ(ssdpLocations("HTTP/1.1 200 OK\r\nST: x\r\nLOCATION: http://10.0.0.1:5000/d.xml\r\n\r\n"),
              std::vector<std::string>{"http://10.0.0.1:5000/d.xml"});
    EXPECT_EQ(ssdpLocations("HTTP/1.1 200 OK\nlocation:\thttp://a/\t\r\nLocation : http://b/\n"),
              (std::vector<std::string>{"http://a/", "http://b/"}));
    EXPECT_TRUE(ssdpLocations("HTTP/1.1 200 OK\r\nX-Location: http://a/\r\n").empty());
}

TEST(PortMapperTest, ElementTextReturnsTheClosingPosition) {
    const std::string body = "<a><b>one</b><x:b >two</x:b></a>";
    auto [first, end] = elementText(body, "b");
    EXPECT_EQ(first, "one");
    EXPECT_EQ(elementText(body, "b", end).first, "two");
    EXPECT_EQ(elementText(body, "c").second, std::string::npos);
}

TEST(PortMapperTest, PrivateExternalAddresses) {
    const std::pair<const char*, bool> cases[] = {
        {"10.1.2.3", true},     {"100.64.1.2", true},   {"100.127.255.255", true},
        {"100.128.0.1", false}, {"172.16.0.1", true},   {"172.32.0.1", false},
        {"192.168.7.1", true},  {"192.169.0.1", false}, {"203.0.113.7", false},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(isPrivateExternal(boost::asio::ip::make_address_v4(text)), expected);
    }
}

}  // namespace
}  // namespace quarn::net
