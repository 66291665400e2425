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

namespace quarn::rpc {

class Dispatcher;

// Readers of a method's positional parameters. Every method file reads its
// parameters through these, so every bad request is worded the same way; an
// index past the end counts as an absent value.

// Throws Error Failed with `message` as it stands.
[[noreturn]] void fail(const std::string& message);
std::string text(const Json& params, std::size_t index, std::string_view name);
// The bytes of a Base64 text; fails with "{name} must be base64".
std::string base64Bytes(const Json& params, std::size_t index, std::string_view name);
std::optional<std::int64_t> integer(const Json& params, std::size_t index);
// integer(), refusing a negative value.
std::optional<std::int64_t> position(const Json& params, std::size_t index);
std::vector<std::string> strings(const Json& params, std::size_t index);
OptionPairs optionPairs(const Json& params, std::size_t index);
// The download named by a full GID or a unique prefix, in any state.
std::shared_ptr<Task> task(Engine& engine, const Json& params, std::size_t index);
std::string gid(const std::shared_ptr<Task>& task);
Json status(const Task& task, const std::vector<std::string>& keys);

// A window of a queue: a negative offset counts from the end and walks
// towards the front.
Json tellQueue(const std::deque<std::shared_ptr<Task>>& queue, std::int64_t offset, std::int64_t count,
               const std::vector<std::string>& keys);

// Non-empty option values by name, Secret rows left out.
std::map<std::string, std::string> optionValues(const Options& options, bool taskRowsOnly);
Json optionObject(const std::map<std::string, std::string>& values);

// Installs the core methods, those of the other subsystems and the "system."
// methods, in the order "system.listMethods" reports them.
void registerMethods(Dispatcher& dispatcher, Engine& engine);

}  // namespace quarn::rpc
