/*
 * Registers the eD2k search and status calls as direct Dispatcher methods. Each one reads its GID
 * or keyword from the parameter array and passes the work to the engine's eD2k search manager. A
 * search answers a GID, which the results, more and remove calls take back.
 */
#include "rpc/Ed2kMethods.h"

#include <algorithm>

#include "core/Engine.h"
#include "core/Gid.h"
#include "core/Text.h"
#include "ed2k/Network.h"
#include "ed2k/SearchManager.h"
#include "rpc/Dispatcher.h"
#include "rpc/Methods.h"

namespace quarn::rpc {

namespace {

Gid readGid(const Json& params) {
    auto gid = parseGid(text(params, 0, "GID"));
    if (!gid) fail("Invalid GID");
    return *gid;
}

// Integers count as their decimal text; other JSON kinds as absent.
std::string optionText(const Json& options, const char* key) {
    // An absent key or a non-object options value gives empty text, which callers treat as unset.
    if (!options.is_object() || !options.contains(key)) return {};
    const Json& value = options[key];
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    return {};
}

std::int64_t optionNumber(const Json& options, const char* key, std::int64_t fallback) {
    const std::string value = optionText(options, key);
    // Empty text means the option was absent, so the fallback is used; a present but negative or
    // unparsable value fails the whole call.
    if (value.empty()) return fallback;
    auto number = parseSize(value);
    if (!number || *number < 0) fail(std::string(key) + " must be a non-negative number");
    return *number;
}

Json ed2kSearch(Engine& engine, Json& params) {
    const std::string keyword(trim(text(params, 0, "keyword")));
    if (keyword.empty()) fail("The ED2K search keyword is empty");
    // A missing or non-object second parameter means no filters.
    const Json options = params.size() > 1 && params[1].is_object() ? params[1] : Json::object();
    ed2k::SearchQuery query;
    query.keyword = keyword;
    query.fileType = optionText(options, "fileType");
    query.extension = optionText(options, "extension");
    // Zero bounds are passed on as they are; what zero means is left to the search manager.
    query.minSize = optionNumber(options, "minSize", 0);
    query.maxSize = optionNumber(options, "maxSize", 0);
    query.minSourceCount = static_cast<std::uint32_t>(optionNumber(options, "minSourceCount", 0));
    query.minCompleteSourceCount =
        static_cast<std::uint32_t>(optionNumber(options, "minCompleteSourceCount", 0));
    // The timeout is clamped, not refused: absent gives 60, 1 becomes 5 and 1000 becomes 600.
    const std::int64_t timeout = std::clamp<std::int64_t>(optionNumber(options, "timeout", 60), 5, 600);
    const Gid gid = engine.ed2kNetwork().searches().start(query, static_cast<std::uint64_t>(timeout));
    return formatGid(gid);
}

Json getEd2kSearchResults(Engine& engine, Json& params) {
    const Gid gid = readGid(params);
    // No network and no such search both fail with the same message.
    if (engine.hasEd2kNetwork())
        if (auto object = engine.ed2kNetwork().searches().resultsJson(gid)) return std::move(*object);
    fail("No ED2K search with GID " + formatGid(gid));
}

}  // namespace

void registerEd2kMethods(Dispatcher& dispatcher, Engine& engine) {
    dispatcher.add("quarn.ed2kSearch", [&engine](Json& params) { return ed2kSearch(engine, params); });
    dispatcher.add("quarn.getEd2kSearchResults",
                   [&engine](Json& params) { return getEd2kSearchResults(engine, params); });
    dispatcher.add("quarn.ed2kSearchMore", [&engine](Json& params) -> Json {
        const Gid gid = readGid(params);
        // Answers false, rather than failing, when there is no eD2k network.
        return engine.hasEd2kNetwork() && engine.ed2kNetwork().searches().requestMore(gid);
    });
    dispatcher.add("quarn.removeEd2kSearch", [&engine](Json& params) -> Json {
        const Gid gid = readGid(params);
        // Answers OK whether or not a search was removed.
        if (engine.hasEd2kNetwork()) engine.ed2kNetwork().searches().remove(gid);
        return "OK";
    });
    dispatcher.add("quarn.getEd2kStatus", [&engine](Json&) {
        Json object = Json::object();
        engine.ed2kNetwork().status(object);
        return object;
    });
}

}  // namespace quarn::rpc
