/*
 * Tests readServerMet, which turns a server.met file into ServerInfo records. It is checked
 * against a hand-written fixture, with and without a leading marker byte, on truncated and garbage
 * files, on a count far larger than the data, and on mutated copies of the fixture.
 */
#include <gtest/gtest.h>

#include "ed2k/FuzzCheck.h"
#include "ed2k/ServerMet.h"
#include "ed2k/Wire.h"
#include "support/TempDir.h"

namespace quarn::ed2k {
namespace {

// The directory comes from the TOVRELL_SOURCE_DIR macro, so fixtures are read from the source tree
// wherever the tests run.
std::string fixture(const std::string& name) {
    return test::readFile(TOVRELL_SOURCE_DIR "/tests/ed2k/fixtures/" + name);
}

// An entry is a 6-byte address, a le32 tag count and the tags.
std::string entry(const std::string& host, std::uint16_t port, const std::vector<std::string>& tags) {
    std::string out = writeAddress({host, port, 0, ""}) + le32(static_cast<std::uint32_t>(tags.size()));
    for (const auto& tag : tags) out += tag;
    return out;
}

// Builds a uint32 tag keyed by name: type 03, le16 name length, name, le32 value.
std::string namedUint32(const std::string& name, std::uint32_t value) {
    return std::string(1, '\x03') + le16(static_cast<std::uint16_t>(name.size())) + name + le32(value);
}

TEST(ServerMetTest, ReadsTheHandWrittenFile) {
    auto servers = readServerMet(fixture("server.met"));
    ASSERT_EQ(servers.size(), 3u);  // the entry with port 0 is left out

    const ServerInfo& big = servers[0];
    EXPECT_EQ(big.endpoint, (Endpoint{"10.0.0.1", 4661, 0, ""}));
    EXPECT_EQ(big.name, "Big");
    EXPECT_EQ(big.description, "a test server");
    EXPECT_EQ(big.users, 5000u);
    EXPECT_EQ(big.files, 123456u);
    EXPECT_EQ(big.maxUsers, 20000u);
    EXPECT_EQ(big.tcpObfuscationPort, 4662);
    EXPECT_EQ(big.udpKey, 0xDEADBEEFu);

    const ServerInfo& dyn = servers[1];
    EXPECT_EQ(dyn.endpoint.host, "dyn.example.org");
    EXPECT_EQ(dyn.endpoint.port, 4242);
    EXPECT_EQ(dyn.name, "Dyn");
    EXPECT_EQ(dyn.udpFlags, 0x3Fu);
    EXPECT_EQ(dyn.lowIdUsers, 0u);
    EXPECT_EQ(dyn.udpObfuscationPort, 0);

    // A real address is kept over "dynip"; a users count sent by id only is not recognised.
    EXPECT_EQ(servers[2].endpoint.host, "5.6.7.8");
    EXPECT_EQ(servers[2].users, 0u);
}

// Bytes 0x0E, 0x0F, 0xE0 or no marker at all must all give the same server, whose user count comes
// from the named "users" tag.
TEST(ServerMetTest, MarkerIsOptional) {
    std::string body =
        le32(1) + entry("10.0.0.1", 4661, {stringTag(0x01, "Big"), namedUint32("users", 5000)});
    for (std::string marker : {"\x0E", "\x0F", "\xE0", ""}) {
        SCOPED_TRACE(marker.size());
        auto servers = readServerMet(marker + body);
        ASSERT_EQ(servers.size(), 1u);
        EXPECT_EQ(servers[0].name, "Big");
        EXPECT_EQ(servers[0].users, 5000u);
    }
}

// The garbage fixture may read as no servers or throw, but only with the truncation message.
TEST(ServerMetTest, TruncatedAndGarbageFilesAreRefused) {
    EXPECT_THROW(readServerMet(fixture("server-truncated.met")), ProtocolError);
    try {
        EXPECT_TRUE(readServerMet(fixture("server-garbage.met")).empty());
    } catch (const ProtocolError& e) {
        EXPECT_STREQ(e.what(), "Truncated ED2K data.");
    }
    EXPECT_THROW(readServerMet(""), ProtocolError);
    EXPECT_TRUE(readServerMet(le32(0)).empty());
}

// The count claims 0xFFFFFFFF entries but one follows, and the probe shows no allocation of 4096
// bytes or more was made from that count before the throw.
TEST(ServerMetTest, ALyingCountSetsNothingAside) {
    test::AllocationProbe probe;
    EXPECT_THROW(readServerMet("\xE0" + le32(0xFFFFFFFF) + entry("10.0.0.1", 1, {})), ProtocolError);
    EXPECT_LT(probe.largest(), 4096u);
}

TEST(ServerMetTest, MutatedFilesGiveServersOrAProtocolError) {
    test::expectSurvivesMutations(fixture("server.met"),
                                  [](const std::string& bytes) { readServerMet(bytes); });
}

}  // namespace
}  // namespace quarn::ed2k
