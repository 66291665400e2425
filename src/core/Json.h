#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quarn {

// Every JSON value of the program: object keys keep their insertion order.
using Json = nlohmann::ordered_json;

// The one reader of JSON text from outside: strict JSON (no comments, no
// trailing commas, well-formed UTF-8 only), no leading byte-order mark, at
// most 32 levels of nested arrays and objects. A repeated object key keeps
// its first position and its last value. Non-negative integers come back as
// unsigned and negative ones as signed 64-bit values; integers beyond both
// ranges, and every number with a fraction or exponent, as doubles. The time
// it takes grows in line with the text, whatever the number of keys.
std::optional<Json> parseJson(std::string_view text);

// Compact text; a malformed UTF-8 byte in a string is written as U+FFFD.
std::string toJsonText(const Json& value);

// Builds one object from outside input in time linear in its members (the
// object type itself finds a key by walking all of them). A repeated key
// keeps its first position and its last value.
class JsonObjectBuilder {
public:
    // Where the value of `key` goes; valid until the next call.
    Json& operator[](std::string key);
    Json& object() { return object_; }

private:
    struct KeyEqual {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    Json object_ = Json::object();
    std::unordered_map<std::string, std::size_t, std::hash<std::string>, KeyEqual> index_;
};

// How many key comparisons the object builders of this thread have made so
// far; shows that building stays linear.
std::uint64_t jsonKeyComparisons();

}  // namespace quarn
