// libFuzzer entry for every Kad parser that reads network data or a stored
// blob; the first byte picks the parser, the rest is its input. None of them
// may throw.

#include <cstddef>
#include <cstdint>
#include <string>

#include "ed2k/kad/KadMessages.h"
#include "ed2k/kad/KadObfuscation.h"
#include "ed2k/kad/KadSearchPackets.h"
#include "ed2k/kad/KadStateCodec.h"
#include "ed2k/kad/NodesDat.h"

using namespace quarn::ed2k;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 10) {
        case 0:
            parseBootstrapResponse(input);
            break;
        case 1:
            parseHello(input);
            break;
        case 2:
            parseKadRequest(input);
            parseKadResponse(input);
            parsePublishResponse(input);
            parseFirewallRequest(input);
            parseFirewallResponse(input);
            break;
        case 3: {
            KadSourceSearchRequest request;
            parseKadSourceSearchRequest(input, request);
            KadSearchResponse response;
            if (parseKadSearchResponse(input, response)) kadSources(response);
            break;
        }
        case 4: {
            KadPublishSourceRequest request;
            if (parseKadPublishSourceRequest(input, request)) {
                kadSourceFromEntry(request.source);
                kadSourceEndpoint(request.source);
            }
            break;
        }
        case 5: {
            KadState state;
            decodeKadState(input, state);
            break;
        }
        case 6: {
            // The magic and a version in front, so that the fuzzer reaches the fields.
            KadState state;
            decodeKadState(
                "QNED2KKAD" + std::string(1, static_cast<char>(data[0] % 7)) + std::string(3, '\0') + input,
                state);
            break;
        }
        case 7:
            parseNodesDat(input);
            break;
        case 8:
            deobfuscateWithId(input, std::string(16, '\x01'));
            break;
        default:
            deobfuscateWithVerifyKey(input, 0x01020304);
            break;
    }
    return 0;
}
