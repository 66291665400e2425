#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/Json.h"

// The XML-RPC bridge: turns "methodCall" documents into JSON-RPC request
// objects and JSON-RPC response envelopes into "methodResponse" documents,
// so that the methods only ever see JSON values.
namespace quarn::rpc::xml {

// One element; attributes are not kept.
struct Node {
    std::string name;
    // All character data directly inside the element, in document order.
    std::string text;
    std::vector<std::unique_ptr<Node>> children;

    const Node* child(std::string_view childName) const;
};

// Throws Error code 1 for a document that is not a usable call.
Json decodeRequest(std::string_view text);
// `value` is a "value" element. Throws Error code 1.
Json parseValue(const Node& value);

std::string encodeResponse(const Json& response, bool multicall);
void encodeValue(const Json& value, std::string& out);
Json encodeFault(const Json& error);
void escape(std::string_view text, std::string& out);

}  // namespace quarn::rpc::xml
