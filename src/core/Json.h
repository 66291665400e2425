#pragma once

#include <nlohmann/json.hpp>

namespace quarn {

// Every JSON value of the program: object keys keep their insertion order.
using Json = nlohmann::ordered_json;

}  // namespace quarn
