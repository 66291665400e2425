/*
 * ASCII-only text helpers for the rest of the program: trimming and splitting, case-insensitive
 * comparison, UTF-8 checks and repair, Latin-1 conversion, percent, hex and base64 coding, number
 * and size parsing, and size, duration and control-character formatting for messages. The
 * functions share no state. split builds on trim, parseSize on trim and parseDouble, and both
 * UTF-8 functions on utf8SequenceLength. Case folding maps only 'A'-'Z', so bytes above 0x7F
 * always pass through unchanged.
 */
#include "core/Text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <locale>
#include <sstream>

namespace quarn {
namespace {

// The six blanks of isspace in the classic locale, tested without a locale and without the
// undefined behaviour of passing a negative char to isspace.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepts both the standard and the URL-safe alphabet, so '+' and '-' both give 62 and '/' and '_'
// both give 63; a string that mixes them is still decoded.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

}  // namespace

// The result views `text`, so it must not outlive the storage behind it; an all-blank input gives
// an empty view.
std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Every piece is trimmed, and empty pieces are kept only with keepEmpty: " a, ,b " split on ','
// gives {"a","b"}, or {"a","","b"} with keepEmpty; empty text gives {} or {""}.
std::vector<std::string> split(std::string_view text, char separator, bool keepEmpty) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t pos = text.find(separator, start);
        std::string_view piece =
            trim(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (!piece.empty() || keepEmpty) parts.emplace_back(piece);
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

std::string toLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

bool istartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// The search resumes after the inserted text, so a replacement that contains `from` (say "a" to
// "aa") is not replaced again and the loop ends; an empty `from` returns the text unchanged.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    if (from.empty()) return text;
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

// Length of the well-formed UTF-8 sequence at `pos`, or 0 when it is malformed or `pos` is past
// the end; lead bytes C0, C1 and F5-FF are refused outright.
std::size_t utf8SequenceLength(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return 0;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned lead = byte(pos);
    std::size_t length;
    std::uint32_t value;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text is malformed.
    if (text.size() - pos < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        unsigned next = byte(pos + i);
        if (next < 0x80 || next > 0xBF) return 0;
        value = (value << 6) | (next & 0x3F);
    }
    // Rejects overlong three-byte forms and UTF-16 surrogates: E0 80 80 decodes to 0, which is
    // below 0x800, so it gives 0.
    if (length == 3 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) return 0;
    // Rejects overlong four-byte forms and values past U+10FFFF, which is what F4 90 80 80 decodes
    // to.
    if (length == 4 && (value < 0x10000 || value > 0x10FFFF)) return 0;
    return length;
}

bool isValidUtf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length = utf8SequenceLength(text, pos);
        if (length == 0) return false;
        pos += length;
    }
    return true;
}

// Each byte that starts no valid sequence becomes U+FFFD and decoding restarts at the next byte,
// so a truncated E2 82 at the end yields two replacement characters.
std::string sanitizeUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length = utf8SequenceLength(text, pos);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++pos;
        } else {
            out.append(text.substr(pos, length));
            pos += length;
        }
    }
    return out;
}

// Each byte is its own code point: 0x80-0xBF become C2 followed by the byte, and 0xC0-0xFF become
// C3 followed by the byte with bit 6 cleared, so 0xE9 becomes C3 A9.
std::string latin1ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(b < 0xC0 ? 0xC2 : 0xC3);
            out += static_cast<char>(b & 0xBF);
        }
    }
    return out;
}

// An escape needs two hex digits after '%', and anything else ("%4" at the end, "%zz") is copied
// as it is; decoding runs once, so "%2541" gives "%41".
std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Keeps only the unreserved characters of RFC 3986; every other byte, '/' and space among them,
// becomes an upper-case %XX, so a space becomes %20.
std::string percentEncode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += c;
        } else {
            auto b = static_cast<unsigned char>(c);
            out += '%';
            out += kUpperHex[b >> 4];
            out += kUpperHex[b & 0x0F];
        }
    }
    return out;
}

std::string toHex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        out += kLowerHex[b >> 4];
        out += kLowerHex[b & 0x0F];
    }
    return out;
}

// Odd length or any non-hex digit gives no value; both letter cases are accepted.
std::optional<std::string> fromHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hexValue(text[i]);
        int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

// Line breaks, spaces and '=' are skipped anywhere, so padding is not checked. Six bits go in per
// character and a byte comes out once eight are held; "QQ==" gives 16, 16, so 12 bits are held,
// the top 8 form 65 ('A') and the 4 left over are dropped.
std::optional<std::string> base64Decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == ' ' || c == '=') continue;
        int value = base64Value(c);
        if (value < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

// Only plain digits are accepted, with a leading '-' allowed solely for zero: "-0" gives 0, "-5"
// and "+5" give no value, and an overflow of int64 is refused through from_chars.
std::optional<std::int64_t> parseNonNegative(std::string_view text) {
    bool negative = !text.empty() && text.front() == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (negative && value != 0) return std::nullopt;
    return value;
}

// An optional K, M or G suffix multiplies by a power of 1024 and fractions are allowed, so "1.5K"
// gives 1536. Blanks inside are refused because parseDouble refuses them, so "1 K" fails.
std::optional<std::int64_t> parseSize(std::string_view text) {
    text = trim(text);
    if (text.empty()) return std::nullopt;
    double multiplier = 1;
    switch (text.back()) {
        case 'K':
        case 'k':
            multiplier = 1024.0;
            break;
        case 'M':
        case 'm':
            multiplier = 1048576.0;
            break;
        case 'G':
        case 'g':
            multiplier = 1073741824.0;
            break;
        default:
            break;
    }
    if (multiplier != 1) text.remove_suffix(1);
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    auto number = parseDouble(text);
    if (!number || !std::isfinite(*number)) return std::nullopt;
    double product = *number * multiplier;
    // The negated test also catches NaN, and 9.2e18 lies below the int64 maximum, so the cast
    // cannot overflow; the fraction is truncated, so "0.5" gives 0.
    if (!(product <= 9.2e18) || product < 0) return std::nullopt;
    return static_cast<std::int64_t>(product);
}

std::optional<double> parseDouble(std::string_view text) {
    // Surrounding blanks and a leading '+' are refused, which the stream would otherwise accept.
    if (text.empty() || text.front() == '+' || trim(text).size() != text.size()) return std::nullopt;
    std::istringstream in{std::string(text)};
    // The classic locale makes '.' the decimal point whatever the user's locale is.
    in.imbue(std::locale::classic());
    double value = 0;
    in >> value;
    // Trailing text left in the stream, as in "1.5x", makes the parse fail.
    if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
    return value;
}

// Divides by 1024 until the value drops below 1024, stopping at TiB, so 1536 prints "1.5KiB" and
// larger values stay in TiB.
std::string formatSize(std::int64_t bytes) {
    if (bytes < 1024) return fmt::format("{}B", bytes);
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int divisions = 0;
    do {
        value /= 1024;
        ++divisions;
    } while (value >= 1024 && divisions < 4);
    return fmt::format("{:.1f}{}", value, kUnits[divisions - 1]);
}

// Fields are not zero-padded: 3725 prints "1h2m5s".
std::string formatDuration(std::int64_t seconds) {
    if (seconds >= 3600) return fmt::format("{}h{}m{}s", seconds / 3600, seconds % 3600 / 60, seconds % 60);
    if (seconds >= 60) return fmt::format("{}m{}s", seconds / 60, seconds % 60);
    return fmt::format("{}s", seconds);
}

// Makes control bytes visible in messages: NUL, CR, LF and tab get short escapes, other bytes
// below 0x20 and DEL get \xNN (0x1B gives "\x1b"), and bytes from 0x80 up are copied unchanged.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\0':
                out += "\\0";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
                else
                    out += c;
        }
    }
    return out;
}

}  // namespace quarn
