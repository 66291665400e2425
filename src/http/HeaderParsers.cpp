/*
 * Parses HTTP response header values. parseContentDisposition splits parameters with
 * dispositionParameters. It prefers a filename* decoded by extendedValue, and otherwise takes
 * filename as an RFC 2047 word or through plainValue. Every text passes through inCharset to
 * UTF-8, and safeBaseName cuts it to a base name. The range and Retry-After readers compute
 * numbers with parseNonNegative and curl_getdate.
 */
#include "http/HeaderParsers.h"

#include <curl/curl.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/Text.h"

namespace quarn::http {

namespace {

using Parameter = std::pair<std::string, std::string>;

// Parameters start after the first ';'. A piece with no '=' before the next ';' is skipped, and
// names are lowercased. Example: `attachment; filename="a\"b.txt"; x=1` gives ("filename",
// `a"b.txt`) and ("x", "1").
std::vector<Parameter> dispositionParameters(std::string_view value) {
    std::vector<Parameter> result;
    auto pos = value.find(';');
    while (pos != std::string_view::npos) {
        std::size_t start = pos + 1;
        auto equals = value.find('=', start);
        auto next = value.find(';', start);
        if (equals == std::string_view::npos || (next != std::string_view::npos && equals > next)) {
            pos = next;
            continue;
        }
        std::string name = toLower(trim(value.substr(start, equals - start)));
        std::size_t i = equals + 1;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        std::string text;
        // Inside quotes a backslash takes the next character as it is, and an unclosed quote runs
        // to the end of the value. Scanning goes on at the next ';', so text after the closing
        // quote is dropped.
        if (i < value.size() && value[i] == '"') {
            ++i;
            while (i < value.size() && value[i] != '"') {
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                text += value[i++];
            }
            pos = value.find(';', i);
        } else {
            next = value.find(';', i);
            text = std::string(
                trim(value.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i)));
            pos = next;
        }
        result.emplace_back(std::move(name), std::move(text));
    }
    return result;
}

// Only utf-8 and iso-8859-1 are decoded. Any other charset gives nullopt, so that filename* is
// passed over and a plain filename is used.
std::optional<std::string> inCharset(const std::string& charset, std::string bytes) {
    if (charset == "utf-8") {
        if (isValidUtf8(bytes)) return bytes;
        return std::nullopt;
    }
    if (charset == "iso-8859-1") return latin1ToUtf8(bytes);
    return std::nullopt;
}

// RFC 5987: charset'language'percent-encoded-text.
std::optional<std::string> extendedValue(const std::string& value) {
    // The language between the quotes is ignored: "UTF-8''na%C3%AFve.txt" gives "naïve.txt".
    auto first = value.find('\'');
    if (first == std::string::npos) return std::nullopt;
    auto second = value.find('\'', first + 1);
    if (second == std::string::npos) return std::nullopt;
    return inCharset(toLower(value.substr(0, first)),
                     percentDecode(std::string_view(value).substr(second + 1)));
}

// One RFC 2047 encoded word: =?charset?encoding?text?=
std::optional<std::string> encodedWord(const std::string& value) {
    if (value.size() < 4 || value.compare(0, 2, "=?") != 0 || value.compare(value.size() - 2, 2, "?=") != 0)
        return std::nullopt;
    auto pieces = split(std::string_view(value).substr(2, value.size() - 4), '?', true);
    if (pieces.size() != 3) return std::nullopt;
    std::optional<std::string> decoded;
    if (iequals(pieces[1], "b")) {
        decoded = base64Decode(pieces[2]);
    } else if (iequals(pieces[1], "q")) {
        // '_' is replaced before '=' becomes '%', so an encoded "=5F" still decodes to an
        // underscore.
        decoded = percentDecode(replaceAll(replaceAll(pieces[2], "_", " "), "=", "%"));
    }
    if (!decoded) return std::nullopt;
    return inCharset(toLower(pieces[0]), std::move(*decoded));
}

std::string plainValue(const std::string& value) {
    // The decoded form is kept only when it has non-ASCII bytes and is valid UTF-8: "caf%C3%A9"
    // becomes "café", while "50%25" stays as sent. Other raw text that is not UTF-8 is read as
    // Latin-1.
    if (value.find('%') != std::string::npos) {
        std::string decoded = percentDecode(value);
        bool wide = false;
        for (unsigned char c : decoded) wide = wide || c >= 0x80;
        if (wide && isValidUtf8(decoded)) return decoded;
    }
    return isValidUtf8(value) ? value : latin1ToUtf8(value);
}

}  // namespace

std::string safeBaseName(std::string name) {
    // "..\\dir/x.pdf" gives "x.pdf"; "a/.." gives "".
    auto cut = name.find_last_of("/\\");
    if (cut != std::string::npos) name.erase(0, cut + 1);
    if (name == "." || name == "..") return {};
    return name;
}

std::string parseContentDisposition(std::string_view value) {
    std::optional<std::string> fallback;
    for (const auto& [name, text] : dispositionParameters(value)) {
        // A non-empty filename* wins wherever it appears. A later filename replaces only an empty
        // earlier one.
        if (name == "filename*") {
            if (auto decoded = extendedValue(text); decoded && !decoded->empty())
                return safeBaseName(*decoded);
        } else if (name == "filename" && (!fallback || fallback->empty())) {
            if (auto word = encodedWord(text)) {
                fallback = std::move(word);
            } else {
                fallback = plainValue(text);
            }
        }
    }
    return fallback ? safeBaseName(*fallback) : std::string();
}

std::optional<ContentRange> parseContentRange(std::string_view value) {
    // Example: "bytes 0-499/1234" gives {0, 499, 1234}. A total that does not parse, such as "*",
    // gives -1.
    if (!istartsWith(value, "bytes")) return std::nullopt;
    std::string_view rest = trim(value.substr(5));
    auto dash = rest.find('-');
    auto slash = rest.find('/');
    // The dash must come before the slash, and a first byte past the last is refused.
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash)
        return std::nullopt;
    auto first = parseNonNegative(rest.substr(0, dash));
    auto last = parseNonNegative(rest.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *first > *last) return std::nullopt;
    auto total = parseNonNegative(rest.substr(slash + 1));
    return ContentRange{*first, *last, total ? *total : -1};
}

std::optional<std::int64_t> parseUnsatisfiedRange(std::string_view value) {
    if (!istartsWith(value, "bytes")) return std::nullopt;
    std::string_view rest = trim(value.substr(5));
    if (rest.substr(0, 2) != "*/") return std::nullopt;
    return parseNonNegative(rest.substr(2));
}

std::optional<std::int64_t> parseRetryAfter(std::string_view value, std::string_view date, std::int64_t now) {
    const std::string text(trim(value));
    if (text.empty()) return std::nullopt;
    // "120" gives 120 seconds. All digits that do not fit are the longest wait rather than none.
    if (text.find_first_not_of("0123456789") == std::string::npos) {
        // More seconds than a number holds is still a long wait.
        return parseNonNegative(text).value_or(std::numeric_limits<std::int64_t>::max());
    }
    // Anything else must be a date curl_getdate reads; a negative result means it is unreadable.
    const std::int64_t until = curl_getdate(text.c_str(), nullptr);
    if (until < 0) return std::nullopt;
    std::int64_t from = now;
    if (!date.empty()) {
        const std::int64_t sent = curl_getdate(std::string(date).c_str(), nullptr);
        if (sent >= 0) from = sent;
    }
    // Date 12:00:00 with Retry-After 12:01:30 gives 90. A time at or before `from` gives 0.
    return until > from ? until - from : 0;
}

}  // namespace quarn::http
