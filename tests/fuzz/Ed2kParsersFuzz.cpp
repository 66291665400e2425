// libFuzzer entry for every eD2k parser that reads network or file data; the
// first byte picks the parser, the rest is its input. A parser may return a
// value or throw ProtocolError, nothing else.

#include <cstddef>
#include <cstdint>
#include <string>

#include "ed2k/Link.h"
#include "ed2k/PeerMessages.h"
#include "ed2k/ServerMessages.h"
#include "ed2k/ServerMet.h"
#include "ed2k/Wire.h"

using namespace quarn::ed2k;

// Returns 0 for every input. Only ProtocolError is caught, so any other exception or crash reaches
// libFuzzer as a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no selector byte, so there is nothing to run.
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The first 16 payload bytes serve as the hash argument for the parsers that take one. substr
    // gives fewer bytes, or none, for a shorter payload.
    const std::string hash = input.substr(0, 16);
    try {
        // data[0] % 20 picks the case. Bits of the same byte also feed flags: bit 7 in cases 8 and
        // 18, bit 0 in case 9, and the top three bits in case 13.
        switch (data[0] % 20) {
            case 0:
                parseLink(input);
                break;
            case 1:
                parseEndpoint(input);
                break;
            case 2: {
                std::vector<Tag> tags;
                parseTagList(tags, input);
                break;
            }
            case 3:
                parseIpv4(input);
                break;
            case 4:
                readServerMet(input);
                break;
            case 5:
                parseServerList(input);
                // One payload goes to three parsers in turn. If the first one throws, the other
                // two are not reached for that input.
                parseServerStatus(input);
                parseServerMessage(input);
                break;
            case 6:
                parseIdChange(input);
                parseCallbackRequested(input);
                break;
            case 7:
                parseServerIdent(input);
                break;
            case 8:
                parseFoundSources(input, hash, data[0] & 0x80);
                break;
            case 9: {
                Capabilities caps;
                parseHello(caps, input, data[0] & 1);
                parseEmuleInfo(caps, input);
                break;
            }
            case 10: {
                PartBits parts;
                parseFileStatusAnswer(parts, input, hash);
                break;
            }
            case 11: {
                std::vector<std::string> hashes;
                parseHashSetAnswer(hashes, input, hash);
                break;
            }
            case 12: {
                MultipacketAnswer answer;
                parseMultipacketAnswer(answer, input, hash);
                break;
            }
            case 13: {
                SourceAnswer answer;
                parseSourceAnswer(answer, input, hash, data[0] >> 5);
                break;
            }
            case 14: {
                SourceAnswer answer;
                // Bytes 1 to 16 become the hash, and it is empty when the payload has at most one
                // byte.
                parseSourceAnswer2(answer, input, input.size() > 1 ? input.substr(1, 16) : "");
                break;
            }
            case 15: {
                ReaskPing ping;
                parseReaskPing(ping, input);
                ReaskAck ack;
                parseReaskAck(ack, input);
                break;
            }
            case 16: {
                std::uint16_t rank;
                parseQueueRank(rank, input);
                break;
            }
            case 17: {
                std::string out;
                inflateLimited(out, input, 65536);
                break;
            }
            case 18: {
                std::string h;
                std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
                parseRequestParts(input, data[0] & 0x80, h, ranges);
                break;
            }
            // Only selector 19 reaches here. readTag is called with a shared cursor until the
            // cursor reaches the end, so the loop ends only if readTag advances the cursor or
            // throws.
            default: {
                std::uint64_t cursor = 0;
                while (cursor < input.size()) readTag(input, cursor);
                break;
            }
        }
    } catch (const ProtocolError&) {
    }
    return 0;
}
