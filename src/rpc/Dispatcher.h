#pragma once

#include <cstddef>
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
        // The result as compact JSON text, already sanitised: a large result
        // is serialised where it was built, off the event loop.
        std::function<void(std::string)> resultText;
    };
    using AsyncMethod = std::function<void(Json& params, Reply reply)>;

    // "rpc-secret" is read from the global options at every call.
    explicit Dispatcher(const Options& globalOptions);
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    void add(std::string name, Method method);
    void addAsync(std::string name, AsyncMethod method);
    std::vector<std::string> methodNames() const;

    // Calls that one request may make, batch elements and multicall entries together.
    static constexpr std::size_t maxCalls = 1000;

    void authorize(std::string_view method, Json& params) const;
    Json invoke(const std::string& method, Json params);
    Json call(const Json& request);
    // Null when nothing is to be answered: a notification (a request without
    // "id"), or a batch of nothing else.
    Json handle(const Json& request);
    // The reply text is empty when nothing is to be answered.
    void handle(std::string_view text, std::function<void(std::string)> done);
    // `done` takes null when nothing is to be answered; a notification of an
    // asynchronous method is answered so at once and runs on.
    // `doneText`, when given, takes a result that came as text in its envelope
    // text, so that it is never parsed again on the event loop.
    void respond(const Json& request, std::function<void(Json)> done,
                 std::function<void(std::string)> doneText = {});
    // Whether a call since the last clearTokenSeen() carried the secret (a
    // secret being set); a WebSocket session that has is one of the owner's.
    bool tokenSeen() const { return tokenSeen_; }
    void clearTokenSeen() { tokenSeen_ = false; }

private:
    const AsyncMethod* findAsync(const std::string& name) const;
    // `oneOfMany`: a call of a batch or a multicall entry, which no method is
    // exempt from the secret in.
    void authorize(std::string_view method, Json& params, bool oneOfMany) const;
    Json invoke(const std::string& method, Json params, bool oneOfMany);
    Json call(const Json& request, bool oneOfMany);
    Json multicall(Json& params);

    const Options& options;
    std::vector<std::pair<std::string, Method>> methods;
    std::vector<std::pair<std::string, AsyncMethod>> asyncMethods;
    mutable bool tokenSeen_ = false;
};

std::vector<std::string> notificationNames();
Json errorResponse(Json id, int code, std::string_view message);
Json resultResponse(Json id, Json result);
// Replaces malformed UTF-8 in every string value, recursively.
void sanitizeJson(Json& value);

}  // namespace quarn::rpc
