// Every Kad parser facing the network or a stored blob, fed damaged copies of
// a valid input: none throws, none sets aside more than the input can hold.

#include <gtest/gtest.h>

#include "ed2k/FuzzCheck.h"
#include "ed2k/kad/KadFixtures.h"
#include "ed2k/kad/KadMessages.h"
#include "ed2k/kad/KadObfuscation.h"
#include "ed2k/kad/KadSearchPackets.h"
#include "ed2k/kad/KadStateCodec.h"
#include "ed2k/kad/NodesDat.h"

namespace quarn::ed2k {
namespace {

using test::idAtDistance;
using test::kadContact;
using test::kOwnId;

TEST(KadDamagedInputTest, ParsersNeitherThrowNorOverreach) {
    // Two contacts at distances 1 and 2 from the own id give every contact-carrying message more
    // than one entry to parse.
    const std::vector<KadContact> contacts = {kadContact(idAtDistance(kOwnId, 1), "1.2.3.4"),
                                              kadContact(idAtDistance(kOwnId, 2), "5.6.7.8")};
    RoutingTable table(kOwnId);
    for (const auto& contact : contacts) table.addVerified(contact, 10);
    table.addRouter(kadContact(idAtDistance(kOwnId, 3), "9.9.9.9"));
    // The snapshot holds the verified contacts and the router, and an observed address is added,
    // so the encoded saved state has content in each of these parts for damage to hit.
    KadState state = table.snapshot();
    state.observedAddresses = {"1.1.1.1"};

    Tag tag;
    tag.id = 0xFD;
    tag.kind = Tag::Kind::Integer;
    tag.integer = 4662;
    // One entry with a single integer tag; the search response below carries it twice, so the
    // parser meets a repeated entry.
    const KadSearchEntry entry{kOwnId, {tag}};

    struct Case {
        const char* name;
        std::string valid;
        std::function<void(const std::string&)> parse;
    };
    // Each case pairs a valid encoding from the matching writer with a call into its parser;
    // whatever the parser returns is dropped, since only the absence of a throw is checked.
    const Case cases[] = {
        {"bootstrap response", makeBootstrapResponse(kOwnId, 1, 8, contacts),
         [](const std::string& s) { parseBootstrapResponse(s); }},
        {"hello", makeHello(kOwnId, 1, 8, true, true, false), [](const std::string& s) { parseHello(s); }},
        {"Kademlia response", makeKadResponse(kOwnId, contacts),
         [](const std::string& s) { parseKadResponse(s); }},
        {"search response", makeKadSearchResponse(kOwnId, kOwnId, {entry, entry}),
         [](const std::string& s) {
             KadSearchResponse out;
             parseKadSearchResponse(s, out);
         }},
        {"publish request", makeKadPublishSourceRequest(kOwnId, {"1.2.3.4", 1, 0, ""}, kOwnId, 5, 6, 1),
         [](const std::string& s) {
             KadPublishSourceRequest out;
             parseKadPublishSourceRequest(s, out);
         }},
        {"saved state", encodeKadState(state),
         [](const std::string& s) {
             KadState out;
             decodeKadState(s, out);
         }},
        {"nodes.dat", writeNodesDat(contacts, 2), [](const std::string& s) { parseNodesDat(s); }},
        {"obfuscated datagram", obfuscateForId(makeDatagram(0xE4, 0x01, ""), kOwnId, 5, 0, 0),
         [](const std::string& s) {
             deobfuscateWithId(s, kOwnId);
             deobfuscateWithVerifyKey(s, 7);
         }},
    };
    for (const auto& c : cases) {
        // The case name is attached to any failure, so a failing damaged copy shows which parser
        // it reached.
        SCOPED_TRACE(c.name);
        test::expectSurvivesMutations(c.valid, [&](const std::string& s) { EXPECT_NO_THROW(c.parse(s)); });
    }
}

}  // namespace
}  // namespace quarn::ed2k
