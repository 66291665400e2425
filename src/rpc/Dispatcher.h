#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Json.h"

namespace quarn {
class Options;
}

namespace quarn::rpc {

// Checks JSON-RPC 2.0 envelopes and the secret token, runs batches and
// "system.multicall", and answers every request from its method tables.
class Dispatcher {
public:
    // Parameters arrive as a JSON array, already stripped of the token; the
    // method may change them. A method reports failure by throwing.
    using Method = std::function<Json(Json& params)>;

    // Answers later, on the event-loop thread, by calling exactly one of the
    // two callbacks once.
    struct Reply {
        std::function<void(Json)> result;
        std::function<void(std::string)> error;
    };
    using AsyncMethod = std::function<void(Json& params, Reply reply)>;

    // "rpc-secret" is read from the global options at every call.
    explicit Dispatcher(const Options& globalOptions);
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    void add(std::string name, Method method);
    void addAsync(std::string name, AsyncMethod method);
    std::vector<std::string> methodNames() const;

    void authorize(std::string_view method, Json& params) const;
    Json invoke(const std::string& method, Json params);
    Json call(const Json& request);
    Json handle(const Json& request);
    void handle(std::string_view text, std::function<void(std::string)> done);
    void respond(const Json& request, std::function<void(Json)> done);

private:
    const AsyncMethod* findAsync(const std::string& name) const;
    Json multicall(Json& params);

    const Options& options;
    std::vector<std::pair<std::string, Method>> methods;
    std::vector<std::pair<std::string, AsyncMethod>> asyncMethods;
};

std::vector<std::string> notificationNames();
Json errorResponse(Json id, int code, std::string_view message);
Json resultResponse(Json id, Json result);
// Replaces malformed UTF-8 in every string value, recursively.
void sanitizeJson(Json& value);

}  // namespace quarn::rpc
