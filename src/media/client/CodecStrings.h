#pragma once

#include <optional>
#include <string_view>

namespace quarn::media {

enum class StreamType { Visual, Audio, Text };

struct CodecEntry {
    std::string_view name;  // as written in a codecs attribute (RFC 6381) or as a four-character code
    StreamType type;
    std::string_view description;
};

// The codec named by the first element of one RFC 6381 codec string ("avc1"
// of "avc1.64001f"), or by a four-character sample entry code.
std::optional<CodecEntry> lookupCodec(std::string_view name);

// The element of `codec` before its first ".", blank or tab, leading blanks
// and tabs skipped.
std::string_view codecName(std::string_view codec);

}  // namespace quarn::media
