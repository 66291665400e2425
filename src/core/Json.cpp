#include "core/Json.h"

#include <deque>

namespace quarn {
namespace {

constexpr int maxDepth = 32;

thread_local std::uint64_t keyComparisons = 0;

// The library has no depth limit of its own; deep input would otherwise
// recurse without bound when the value is destroyed or written.
bool withinDepth(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// Builds the value from the library's parse events. The library's own
// builder inserts every key with a walk over the object's keys so far.
class Builder {
public:
    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(Json::number_integer_t value) { return put(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return put(value); }
    bool string(Json::string_t& value) { return put(std::move(value)); }
    bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }

    bool start_object(std::size_t) {
        frames_.emplace_back();
        return true;
    }
    bool key(Json::string_t& name) {
        Frame& top = frames_.back();
        top.member = &top.object[std::move(name)];
        return true;
    }
    bool end_object() {
        Json done = std::move(frames_.back().object.object());
        frames_.pop_back();
        return put(std::move(done));
    }
    bool start_array(std::size_t) {
        Json* array = slot();
        *array = Json::array();
        frames_.emplace_back().array = array;
        return true;
    }
    bool end_array() {
        frames_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    Json result() { return std::move(root_); }

private:
    // An open array is filled in place (nothing else grows while it is
    // open); an open object is built apart and put in place whole at its end.
    struct Frame {
        Json* array = nullptr;
        JsonObjectBuilder object;
        Json* member = nullptr;  // where the value of the last key goes
    };

    Json* slot() {
        if (frames_.empty()) return &root_;
        Frame& top = frames_.back();
        if (!top.array) return top.member;
        top.array->push_back(nullptr);
        return &top.array->back();
    }
    bool put(Json value) {
        *slot() = std::move(value);
        return true;
    }

    Json root_;
    std::deque<Frame> frames_;
};

}  // namespace

Json& JsonObjectBuilder::operator[](std::string key) {
    auto& members = static_cast<Json::object_t::Container&>(object_.get_ref<Json::object_t&>());
    auto [it, added] = index_.try_emplace(key, members.size());
    if (added) {
        members.emplace_back(std::move(key), nullptr);
    } else {
        members[it->second].second = nullptr;
    }
    return members[it->second].second;
}

bool JsonObjectBuilder::KeyEqual::operator()(const std::string& a, const std::string& b) const {
    ++keyComparisons;
    return a == b;
}

std::uint64_t jsonKeyComparisons() {
    return keyComparisons;
}

std::optional<Json> parseJson(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF") || !withinDepth(text)) return std::nullopt;
    Builder builder;
    if (!Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true)) return std::nullopt;
    return builder.result();
}

std::string toJsonText(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quarn
