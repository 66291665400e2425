#pragma once

// Payloads of the messages between the server session and an eD2k server
// (after the opcode). Pure functions: no I/O, no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ed2k/Link.h"

namespace quarn::ed2k {

// One file offered to the server.
struct OfferedFile {
    std::string hash;  // 16 raw bytes
    std::string name;
    std::uint64_t size = 0;
    bool complete = false;  // false while it is still being downloaded
};

struct IdChange {
    std::uint32_t clientId = 0;
    std::uint32_t tcpFlags = 0;
    std::uint32_t auxPort = 0;
    std::uint16_t obfuscationPort = 0;
    bool highId = false;
    std::string address;
};

struct CallbackRequest {
    Endpoint endpoint;
};

struct ServerIdent {
    Endpoint endpoint;
    std::string name;
    std::string description;
};

struct FoundSource {
    Endpoint endpoint;
    std::uint32_t clientId = 0;
    bool lowId = false;
};

std::string loginPayload(std::string_view userHash, std::uint32_t clientId, std::uint16_t port,
                         std::string_view name);
// `tcpFlags` is the server's from its ID change; files without a name are left out.
std::string offerFilesPayload(const std::vector<OfferedFile>& files, std::uint32_t tcpFlags,
                              std::uint32_t clientId, std::uint16_t port);
std::string getSourcesPayload(std::string_view fileHash, std::int64_t size);
std::string callbackRequestPayload(std::uint32_t lowClientId);

std::optional<std::vector<Endpoint>> parseServerList(std::string_view payload);
std::optional<std::pair<std::uint32_t, std::uint32_t>> parseServerStatus(std::string_view payload);
std::optional<std::string> parseServerMessage(std::string_view payload);
std::optional<IdChange> parseIdChange(std::string_view payload);
std::optional<CallbackRequest> parseCallbackRequested(std::string_view payload);
std::optional<ServerIdent> parseServerIdent(std::string_view payload);
std::optional<std::vector<FoundSource>> parseFoundSources(std::string_view payload, std::string_view fileHash,
                                                          bool obfuscationForm);

}  // namespace quarn::ed2k
