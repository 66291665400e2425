/*
 * Turns JSON-RPC 2.0 requests, as text or as parsed Json, into responses by looking names up in
 * two lists: one of direct methods and one of answer-later methods. Text enters through
 * handle(text), which parses it and passes it to respond. respond takes the answer-later path only
 * for a lone call whose name has that form, and sends everything else through handle(request),
 * call and invoke. Every call passes authorize first, which strips a leading "token:" parameter,
 * checks it against "rpc-secret" and records success in tokenSeen_. Calls inside batches and
 * multicalls are marked as one of many, which removes the exemption of the two listing methods.
 */
#include "rpc/Dispatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "core/Error.h"
#include "core/Log.h"
#include "core/Options.h"
#include "core/Text.h"

namespace quarn::rpc {
namespace {

// The two listing methods may be called alone without the secret; authorize still records a
// correct token given to them.
bool isExempt(std::string_view method) {
    return method == "system.listMethods" || method == "system.listNotifications";
}

// Runs over the whole token whatever it holds, so the time taken tells
// nothing about how much of it matched.
bool sameSecret(const std::string& token, const std::string& secret) {
    // A length mismatch seeds the flag, and the loop then XORs every token byte with the secret's
    // byte at i modulo its length, so a shorter secret is wrapped, not overrun. authorize reaches
    // this only with a non-empty secret, so the modulo never divides by zero, and an empty token
    // fails on its length alone.
    unsigned mismatch = token.size() != secret.size();
    for (std::size_t i = 0; i < token.size(); ++i)
        mismatch |=
            static_cast<unsigned char>(token[i]) ^ static_cast<unsigned char>(secret[i % secret.size()]);
    return mismatch == 0;
}

// A name no table holds: JSON-RPC's own code, not a failure of a call.
class MethodNotFound : public std::runtime_error {
public:
    MethodNotFound() : std::runtime_error("Method not found.") {}
};
// The JSON-RPC code for an unknown method; every other failure is answered with code 1.
constexpr int kMethodNotFound = -32601;

// A failed multicall entry is this object on its own, while a successful one is its result wrapped
// in a one-element array, so callers tell the two apart by kind.
Json failedEntry(std::string_view message, int code = 1) {
    Json entry = Json::object();
    entry["code"] = code;
    entry["message"] = message;
    return entry;
}

// A request without "id" asks for no answer, not even for its failure; one
// without a method is no request and is told so.
bool isNotification(const Json& request) {
    if (!request.is_object() || request.contains("id")) return false;
    auto method = request.find("method");
    return method != request.end() && method->is_string();
}

// A missing id answers as JSON null, the same id errorResponse gets for unreadable batch elements.
Json idOf(const Json& request) {
    auto it = request.find("id");
    return it == request.end() ? Json() : *it;
}

// Returns a pointer into the object itself, so it is valid only while that Json lives unchanged.
// Null covers a non-object, a missing key and a non-string value alike.
const std::string* stringMember(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The calls a request makes: one per batch element, and a multicall's entries.
std::size_t callCount(const Json& request) {
    // Counts recursively: a batch holding one plain call and a multicall of three entries counts 1
    // + (1 + 3) = 5.
    if (request.is_array()) {
        std::size_t count = 0;
        for (const Json& element : request) count += callCount(element);
        return count;
    }
    const std::string* method = stringMember(request, "method");
    if (!method || *method != "system.multicall") return 1;
    auto params = request.find("params");
    if (params == request.end() || !params->is_array()) return 1;
    // The first array parameter gives the entries; a multicall without one counts as a single
    // call.
    for (const Json& param : *params)
        if (param.is_array()) return 1 + param.size();
    return 1;
}

}  // namespace

Dispatcher::Dispatcher(const Options& globalOptions) : options(globalOptions) {}

// Names are not checked for duplicates; invoke and findAsync search in insertion order, so the
// first entry of a name wins.
void Dispatcher::add(std::string name, Method method) {
    methods.emplace_back(std::move(name), std::move(method));
}

void Dispatcher::addAsync(std::string name, AsyncMethod method) {
    asyncMethods.emplace_back(std::move(name), std::move(method));
}

std::vector<std::string> Dispatcher::methodNames() const {
    std::vector<std::string> names;
    for (const auto& entry : methods) names.push_back(entry.first);
    // A method may have both forms: the answer-later one for a call of its
    // own, the direct one for batches and multicalls. It is listed once.
    for (const auto& entry : asyncMethods)
        if (std::find(names.begin(), names.end(), entry.first) == names.end()) names.push_back(entry.first);
    return names;
}

const Dispatcher::AsyncMethod* Dispatcher::findAsync(const std::string& name) const {
    for (const auto& [entryName, method] : asyncMethods)
        if (entryName == name) return &method;
    return nullptr;
}

void Dispatcher::authorize(std::string_view method, Json& params) const {
    authorize(method, params, false);
}

void Dispatcher::authorize(std::string_view method, Json& params, bool oneOfMany) const {
    // Read on every call, so a changed global secret applies from the next request on.
    const std::string secret = options.get("rpc-secret");
    std::string token;
    // The token is removed whether or not a secret is set, so methods never see it and their
    // parameter indices are the same either way.
    if (!params.empty() && params[0].is_string()) {
        const auto& first = params[0].get_ref<const std::string&>();
        if (first.starts_with("token:")) {
            token = first.substr(6);
            params.erase(params.begin());
        }
    }
    // With no secret every call is allowed and tokenSeen_ is left as it was.
    if (secret.empty()) return;
    // In a batch or a multicall nothing is exempt: a request of many calls
    // costs work and reply bytes that only the secret's holder may ask for.
    if (isExempt(method) && !oneOfMany) {
        // A correct token on an exempt call still marks the session, but a wrong or missing one is
        // not refused.
        if (!token.empty() && sameSecret(token, secret)) tokenSeen_ = true;
        return;
    }
    // Without a token each entry of a multicall brings its own.
    if (method == "system.multicall" && token.empty()) return;
    // The thrown Error is caught in call, multicall or respond and answered with code 1.
    if (!sameSecret(token, secret)) throw Error(ErrorCode::Failed, "Unauthorized");
    tokenSeen_ = true;
}

// Each entry goes through invoke marked as one of many, so when the multicall carried no token,
// every entry is checked on its own token with no exemptions. The size check here covers a lone
// multicall, which respond counts only when it sits inside a batch.
Json Dispatcher::multicall(Json& params) {
    if (params.empty() || !params[0].is_array())
        throw Error(ErrorCode::Failed, "system.multicall expects an array");
    if (params[0].size() > maxCalls)
        throw Error(ErrorCode::Failed, fmt::format("system.multicall takes at most {} calls", maxCalls));
    Json results = Json::array();
    for (const Json& entry : params[0]) {
        const std::string* name = stringMember(entry, "methodName");
        // Nested multicalls are refused per entry, which keeps callCount's one-level count equal
        // to the calls actually made.
        if (!name || *name == "system.multicall") {
            results.push_back(failedEntry("Invalid call"));
            continue;
        }
        auto entryParams = entry.find("params");
        // Missing or non-array params become an empty array, not a failure.
        Json arguments = entryParams != entry.end() && entryParams->is_array() ? *entryParams : Json::array();
        try {
            results.push_back(Json::array({invoke(*name, std::move(arguments), true)}));
        } catch (const MethodNotFound& e) {
            results.push_back(failedEntry(e.what(), kMethodNotFound));
        } catch (const std::exception& e) {
            results.push_back(failedEntry(e.what()));
        }
    }
    return results;
}

Json Dispatcher::invoke(const std::string& method, Json params) {
    return invoke(method, std::move(params), false);
}

// Authorisation comes first, so the token is gone before multicall or a method sees the
// parameters. An unauthorised call also never learns whether the name exists.
Json Dispatcher::invoke(const std::string& method, Json params, bool oneOfMany) {
    authorize(method, params, oneOfMany);
    if (method == "system.multicall") return multicall(params);
    for (auto& [name, handler] : methods)
        if (name == method) return handler(params);
    // A name that has only an answer-later form can run only through respond as a lone request;
    // reached here, it fails with code 1, not as not found.
    if (findAsync(method)) throw Error(ErrorCode::Failed, method + " must be called alone");
    throw MethodNotFound();
}

Json Dispatcher::call(const Json& request) {
    return call(request, false);
}

Json Dispatcher::call(const Json& request, bool oneOfMany) {
    Json id = idOf(request);
    const std::string* method = stringMember(request, "method");
    // A missing or non-string method is -32600, and the id is still echoed.
    if (!method) return errorResponse(std::move(id), -32600, "Invalid Request.");
    Json params = Json::array();
    if (auto it = request.find("params"); it != request.end()) {
        // Absent params become an empty array; params of any kind other than an array are answered
        // -32602 without running the method.
        if (!it->is_array()) return errorResponse(std::move(id), -32602, "Invalid params.");
        params = *it;
    }
    try {
        return resultResponse(std::move(id), invoke(*method, std::move(params), oneOfMany));
    } catch (const MethodNotFound& e) {
        log::info("RPC {} failed: {}", *method, e.what());
        return errorResponse(std::move(id), kMethodNotFound, e.what());
    } catch (const std::exception& e) {
        log::info("RPC {} failed: {}", *method, e.what());
        return errorResponse(std::move(id), 1, e.what());
    }
}

Json Dispatcher::handle(const Json& request) {
    if (request.is_object()) {
        // The call runs even for a notification; only its answer is dropped.
        Json response = call(request);
        return isNotification(request) ? Json() : response;
    }
    // An empty array or a non-container gets one Invalid Request with a null id, not an empty
    // batch.
    if (!request.is_array() || request.empty()) return errorResponse(nullptr, -32600, "Invalid Request.");
    // A batch of one call is a request of one call.
    const bool oneOfMany = callCount(request) > 1;
    Json responses = Json::array();
    for (const Json& element : request) {
        // A non-object element gets its own error entry, and the rest of the batch still runs.
        if (!element.is_object()) {
            responses.push_back(errorResponse(nullptr, -32600, "Invalid Request."));
            continue;
        }
        Json response = call(element, oneOfMany);
        if (!isNotification(element)) responses.push_back(std::move(response));
    }
    // Not an empty array: a batch of notifications has no answer at all.
    return responses.empty() ? Json() : responses;
}

void Dispatcher::respond(const Json& request, std::function<void(Json)> done,
                         std::function<void(std::string)> doneText) {
    // A batch over the limit is refused whole before any element runs.
    if (request.is_array() && callCount(request) > maxCalls) {
        done(errorResponse(nullptr, 1, fmt::format("A request may make at most {} calls", maxCalls)));
        return;
    }
    const std::string* method = stringMember(request, "method");
    const AsyncMethod* handler = nullptr;
    auto params = request.end();
    if (method) {
        params = request.find("params");
        // Params present but not an array leave no handler, so handle answers them with -32602. An
        // array request has no method member, so a batch always takes the direct path.
        if (params == request.end() || params->is_array()) handler = findAsync(*method);
    }
    if (!handler) {
        done(handle(request));
        return;
    }
    Json id = idOf(request);
    std::string name = *method;
    Json arguments = params == request.end() ? Json::array() : *params;
    if (isNotification(request)) {
        // Runs to its end unheard; only a failure leaves a trace, in the log.
        done(Json());
        try {
            // Notifications are authorised the same way, and an unauthorised one is only logged.
            authorize(name, arguments);
            Reply reply{[](Json) {},
                        [name](std::string message) { log::info("RPC {} failed: {}", name, message); },
                        [](std::string) {}};
            (*handler)(arguments, std::move(reply));
        } catch (const std::exception& e) {
            log::info("RPC {} failed: {}", name, e.what());
        }
        return;
    }
    try {
        authorize(name, arguments);
        Reply reply{
            [id, done](Json result) { done(resultResponse(id, std::move(result))); },
            [id, done, name](std::string message) {
                log::info("RPC {} failed: {}", name, message);
                done(errorResponse(id, 1, message));
            },
            [id, done, doneText](std::string text) {
                // Without a text sink, the prepared text is parsed back into Json, and unparsable
                // text answers a null result.
                if (!doneText) {
                    done(resultResponse(id, parseJson(text).value_or(Json())));
                    return;
                }
                // Only the id is sanitised and serialised here; the result text is spliced in as
                // it came, which is why resultText must already be compact, sanitised JSON.
                Json shownId = id;
                sanitizeJson(shownId);
                doneText(R"({"id":)" + toJsonText(shownId) + R"(,"jsonrpc":"2.0","result":)" + text + "}");
            }};
        (*handler)(arguments, std::move(reply));
    } catch (const std::exception& e) {
        log::info("RPC {} failed: {}", name, e.what());
        done(errorResponse(std::move(id), 1, e.what()));
    }
}

void Dispatcher::handle(std::string_view text, std::function<void(std::string)> done) {
    auto finish = [done](Json response) {
        // Null means nothing to answer and becomes an empty string. Anything else has malformed
        // UTF-8 replaced before it is serialised.
        if (response.is_null()) {
            done({});
            return;
        }
        sanitizeJson(response);
        done(toJsonText(response));
    };
    auto request = parseJson(text);
    if (!request) {
        // Text that is not JSON gets -32700 with a null id.
        finish(errorResponse(nullptr, -32700, "Parse error."));
        return;
    }
    // done doubles as doneText, so prepared result text reaches the transport without being parsed
    // again.
    respond(*request, std::move(finish), std::move(done));
}

std::vector<std::string> notificationNames() {
    return {"quarn.onDownloadStart",    "quarn.onDownloadPause", "quarn.onDownloadStop",
            "quarn.onDownloadComplete", "quarn.onDownloadError", "quarn.onBtDownloadComplete"};
}

Json errorResponse(Json id, int code, std::string_view message) {
    Json error = Json::object();
    error["code"] = code;
    error["message"] = message;
    Json response = Json::object();
    response["id"] = std::move(id);
    response["jsonrpc"] = "2.0";
    response["error"] = std::move(error);
    return response;
}

Json resultResponse(Json id, Json result) {
    Json response = Json::object();
    response["id"] = std::move(id);
    response["jsonrpc"] = "2.0";
    response["result"] = std::move(result);
    return response;
}

void sanitizeJson(Json& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        if (!isValidUtf8(text)) text = sanitizeUtf8(text);
    } else if (value.is_structured()) {
        // Iterating an object visits its values, so keys are left as they are and only string
        // values are replaced.
        for (auto& element : value) sanitizeJson(element);
    }
}

}  // namespace quarn::rpc
