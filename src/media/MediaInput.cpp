/*
 * Parses the input plan JSON into an InputPlan, checking every field and rejecting any deviation
 * with one Failure. The helpers object, array and field each throw on a wrong type, a missing key
 * or a size over the limit passed, so the parser reads members in place and checks only counts and
 * content afterwards. Object sizes are compared with the number of known keys, so any extra key
 * rejects the plan.
 */
#include "media/MediaInput.h"

#include "core/Json.h"
#include "core/Text.h"
#include "media/Failure.h"
#include "media/MediaRequestContext.h"

namespace quarn::media {

namespace {

[[noreturn]] void rejectPlan() {
    throw Failure(invalidInput, "Invalid media input plan");
}

// Every helper goes through this first, so the size() and find() calls below are only made on
// objects.
const Json& object(const Json& value) {
    if (!value.is_object()) rejectPlan();
    return value;
}

const Json& array(const Json& value, const char* name, std::size_t limit) {
    auto it = object(value).find(name);
    if (it == value.end() || !it->is_array() || it->size() > limit) rejectPlan();
    return *it;
}

// A NUL anywhere in the text rejects it, as an overlong text does.
std::string field(const Json& value, const char* name, std::size_t limit) {
    auto it = object(value).find(name);
    if (it == value.end() || !it->is_string()) rejectPlan();
    const auto& text = it->get_ref<const std::string&>();
    if (text.size() > limit || text.find('\0') != std::string::npos) rejectPlan();
    return text;
}

// Both tests are needed: 32 characters that are not all hexadecimal fail in fromHex, which the
// length test alone would not catch.
bool isKeyHex(const std::string& text) {
    auto bytes = fromHex(text);
    return text.size() == 32 && bytes && bytes->size() == 16;
}

}  // namespace

InputPlan parseInputPlan(std::string_view text) {
    InputPlan plan;
    // An empty text means no plan was given, not a malformed one.
    if (text.empty()) return plan;
    if (text.size() > 4194304) rejectPlan();
    auto root = parseJson(text);
    // Exactly the three arrays manifests, tracks and keys; any further key fails here.
    if (!root || !root->is_object() || root->size() != 3) rejectPlan();

    for (const auto& m : array(*root, "manifests", 32)) {
        std::string url = field(m, "url", 16384);
        std::string content = field(m, "content", 2097152);
        if (m.size() != 2 || !isHttpUrl(url) || content.empty()) rejectPlan();
        // A URL given twice rejects the plan rather than letting one content win.
        if (!plan.manifests.emplace(std::move(url), std::move(content)).second) rejectPlan();
    }

    for (const auto& t : array(*root, "tracks", 32)) {
        InputTrack track;
        track.id = field(t, "id", 128);
        track.type = field(t, "type", 16);
        const Json& urls = array(t, "urls", 10000);
        auto offset = t.find("offsetMs");
        const bool hasOffset = offset != t.end();
        auto sequence = t.find("firstSequence");
        const bool hasSequence = sequence != t.end();
        auto ivs = t.find("ivs");
        const bool hasIvs = ivs != t.end();
        // Three required keys plus each optional one found: a track with id, type, urls and
        // offsetMs has size 4, and an unknown key makes the count differ.
        if (t.size() != 3u + hasOffset + hasSequence + hasIvs || track.id.empty()) rejectPlan();
        // One way of naming the IVs: a base or a list.
        if (hasSequence && hasIvs) rejectPlan();
        if (hasSequence) {
            if (!sequence->is_number_integer()) rejectPlan();
            if (sequence->is_number_unsigned()) {
                auto u = sequence->get<std::uint64_t>();
                if (u > static_cast<std::uint64_t>(INT64_MAX)) rejectPlan();
                track.firstSequence = static_cast<std::int64_t>(u);
            } else {
                track.firstSequence = sequence->get<std::int64_t>();
            }
            // The upper bound leaves room to count up once per URL, at most 10000 of them, without
            // overflowing int64.
            if (track.firstSequence < 0 || track.firstSequence > INT64_MAX - 10000) rejectPlan();
        }
        if (hasIvs) {
            // One IV per URL, in the same order as the URLs.
            if (!ivs->is_array() || ivs->size() != urls.size()) rejectPlan();
            for (const auto& iv : *ivs) {
                if (!iv.is_string() || !isKeyHex(iv.get_ref<const std::string&>())) rejectPlan();
                track.ivs.push_back(iv.get_ref<const std::string&>());
            }
        }
        for (const auto& earlier : plan.tracks)
            if (earlier.id == track.id) rejectPlan();
        if (urls.empty()) rejectPlan();
        if (track.type != "video" && track.type != "audio" && track.type != "muxed" &&
            track.type != "subtitle")
            rejectPlan();
        if (hasOffset) {
            std::int64_t value = -1;
            if (offset->is_number_unsigned()) {
                auto u = offset->get<std::uint64_t>();
                // An unsigned value above INT64_MAX leaves value at -1, so the range check below
                // rejects it.
                if (u <= static_cast<std::uint64_t>(INT64_MAX)) value = static_cast<std::int64_t>(u);
            } else if (offset->is_number_integer()) {
                value = offset->get<std::int64_t>();
            } else {
                rejectPlan();
            }
            if (value < 0 || value > 31536000000LL) rejectPlan();
            track.offsetMs = value;
        }
        for (const auto& url : urls) {
            if (!url.is_string()) rejectPlan();
            const auto& text = url.get_ref<const std::string&>();
            if (text.size() > 16384 || !isHttpUrl(text)) rejectPlan();
            track.urls.push_back(text);
        }
        plan.tracks.push_back(std::move(track));
    }

    for (const auto& k : array(*root, "keys", 64)) {
        InputKey key;
        key.url = field(k, "url", 16384);
        key.key = field(k, "key", 32);
        key.iv = field(k, "iv", 32);
        // An empty url or iv is allowed; the key itself must be exactly 32 hexadecimal digits.
        if (k.size() != 3 || (!key.url.empty() && !isHttpUrl(key.url)) || !isKeyHex(key.key) ||
            (!key.iv.empty() && !isKeyHex(key.iv)))
            rejectPlan();
        plan.keys.push_back(std::move(key));
    }
    return plan;
}

}  // namespace quarn::media
