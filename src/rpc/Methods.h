#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Json.h"
#include "core/Options.h"

namespace quarn {
class Engine;
class Task;
}  // namespace quarn

// Parameter helpers shared by every RPC method file, and the registration of
// the core methods. Parameters are positional; an index beyond the end of
// the array reads like an absent value. Every refusal is an Error code 1.
namespace quarn::rpc {

class Dispatcher;

[[noreturn]] void fail(const std::string& message);
std::string text(const Json& params, std::size_t index, std::string_view name);
std::optional<std::int64_t> integer(const Json& params, std::size_t index);
std::vector<std::string> strings(const Json& params, std::size_t index);
OptionPairs optionPairs(const Json& params, std::size_t index);
std::shared_ptr<Task> task(Engine& engine, const Json& params, std::size_t index);
std::string gid(const std::shared_ptr<Task>& task);
Json status(const Task& task, const std::vector<std::string>& keys);
// A queue position: an integer that must not be negative.
std::optional<std::int64_t> position(const Json& params, std::size_t index);

// A window of a queue: from `offset` forwards, or, for a negative offset,
// from that many entries before the end backwards.
Json tellQueue(const std::deque<std::shared_ptr<Task>>& queue, std::int64_t offset, std::int64_t count,
               const std::vector<std::string>& keys);
// The listed values of a layer by name: no Secret rows, no empty values.
std::map<std::string, std::string> optionValues(const Options& options, bool taskRowsOnly);
Json optionObject(const std::map<std::string, std::string>& values);

void registerMethods(Dispatcher& dispatcher, Engine& engine);

}  // namespace quarn::rpc
