#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// Every JSON value of the program: object keys keep their insertion order.
using Json = nlohmann::ordered_json;

// The one reader of JSON text from outside: strict JSON (no comments, no
// trailing commas, well-formed UTF-8 only), no leading byte-order mark, at
// most 32 levels of nested arrays and objects. A repeated object key keeps
// its first position and its last value. Non-negative integers come back as
// unsigned and negative ones as signed 64-bit values; integers beyond both
// ranges, and every number with a fraction or exponent, as doubles.
std::optional<Json> parseJson(std::string_view text);

// Compact text; a malformed UTF-8 byte in a string is written as U+FFFD.
std::string toJsonText(const Json& value);

}  // namespace quarn
