#pragma once

// Text and number helpers. Texts are byte strings holding UTF-8 or raw bytes; a
// "letter" is always ASCII, and nothing here depends on the process locale.
// Stateless: safe on any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

std::string_view trim(std::string_view text);
std::vector<std::string> split(std::string_view text, char separator, bool keepEmpty = false);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::string toLower(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
bool istartsWith(std::string_view text, std::string_view prefix);
std::string replaceAll(std::string text, std::string_view from, std::string_view to);

// Length (1 to 4) of the well-formed UTF-8 sequence at `pos`, 0 when there is none.
std::size_t utf8SequenceLength(std::string_view text, std::size_t pos);
bool isValidUtf8(std::string_view text);
std::string sanitizeUtf8(std::string_view text);
std::string latin1ToUtf8(std::string_view bytes);

std::string percentDecode(std::string_view text);
std::string percentEncode(std::string_view bytes);
std::string toHex(std::string_view bytes);
// The text for a message: control bytes become escapes ("\0", "\r", "\n", "\t", "\x1b").
std::string printable(std::string_view text);
std::optional<std::string> fromHex(std::string_view text);
// Accepts the standard and the URL-safe alphabets; padding and line breaks are skipped.
std::optional<std::string> base64Decode(std::string_view text);

std::optional<std::int64_t> parseNonNegative(std::string_view text);
// A byte count with an optional K, M or G suffix (powers of 1024); fractions allowed.
std::optional<std::int64_t> parseSize(std::string_view text);
std::optional<double> parseDouble(std::string_view text);
std::string formatSize(std::int64_t bytes);
std::string formatDuration(std::int64_t seconds);

}  // namespace quarn
