/*
 * Maps a codec string to its stream type and a readable name. codecName cuts the leading element
 * out of one codec string. lookupCodec then searches a fixed table for that element, first with an
 * exact match and then ignoring case, so callers pass codecName's result to lookupCodec. The table
 * is constexpr and its names and descriptions are string_views into literals, so returned entries
 * stay valid for the whole program.
 */
#include "media/client/CodecStrings.h"

#include <array>

#include "core/Text.h"

namespace quarn::media {

namespace {

// Lookups walk this table in order and return the first hit. An exact spelling therefore selects
// its own row ("Opus" or "opus"), while a case-insensitive hit such as "OPUS" returns the first of
// the two rows; both rows carry the same type and description.
constexpr std::array kCodecs{
    CodecEntry{"avc1", StreamType::Visual, "H.264"},
    CodecEntry{"avc2", StreamType::Visual, "H.264"},
    CodecEntry{"avc3", StreamType::Visual, "H.264"},
    CodecEntry{"avc4", StreamType::Visual, "H.264"},
    CodecEntry{"hvc1", StreamType::Visual, "HEVC"},
    CodecEntry{"hev1", StreamType::Visual, "HEVC"},
    CodecEntry{"dvh1", StreamType::Visual, "Dolby Vision HEVC"},
    CodecEntry{"dvhe", StreamType::Visual, "Dolby Vision HEVC"},
    CodecEntry{"dvav", StreamType::Visual, "Dolby Vision H.264"},
    CodecEntry{"dva1", StreamType::Visual, "Dolby Vision H.264"},
    CodecEntry{"vvc1", StreamType::Visual, "VVC"},
    CodecEntry{"vvi1", StreamType::Visual, "VVC"},
    CodecEntry{"vp08", StreamType::Visual, "VP8"},
    CodecEntry{"vp09", StreamType::Visual, "VP9"},
    CodecEntry{"av01", StreamType::Visual, "AV1"},
    CodecEntry{"mp4v", StreamType::Visual, "MPEG-4 Visual"},
    CodecEntry{"mjpg", StreamType::Visual, "Motion JPEG"},
    CodecEntry{"mp4a", StreamType::Audio, "MPEG-4 Audio"},
    CodecEntry{"ac-3", StreamType::Audio, "AC-3"},
    CodecEntry{"ec-3", StreamType::Audio, "E-AC-3"},
    CodecEntry{"ac-4", StreamType::Audio, "AC-4"},
    CodecEntry{"opus", StreamType::Audio, "Opus"},
    CodecEntry{"Opus", StreamType::Audio, "Opus"},
    CodecEntry{"fLaC", StreamType::Audio, "FLAC"},
    CodecEntry{"mp3", StreamType::Audio, "MP3"},
    CodecEntry{".mp3", StreamType::Audio, "MP3"},
    CodecEntry{"alac", StreamType::Audio, "ALAC"},
    CodecEntry{"dtsc", StreamType::Audio, "DTS"},
    CodecEntry{"dtse", StreamType::Audio, "DTS Express"},
    CodecEntry{"dtsh", StreamType::Audio, "DTS-HD"},
    CodecEntry{"dtsl", StreamType::Audio, "DTS-HD lossless"},
    CodecEntry{"dtsx", StreamType::Audio, "DTS:X"},
    CodecEntry{"mhm1", StreamType::Audio, "MPEG-H Audio"},
    CodecEntry{"mha1", StreamType::Audio, "MPEG-H Audio"},
    CodecEntry{"vorb", StreamType::Audio, "Vorbis"},
    CodecEntry{"wvtt", StreamType::Text, "WebVTT"},
    CodecEntry{"stpp", StreamType::Text, "TTML"},
    CodecEntry{"tx3g", StreamType::Text, "3GPP timed text"},
    CodecEntry{"c608", StreamType::Text, "CEA-608"},
    CodecEntry{"c708", StreamType::Text, "CEA-708"},
};

}  // namespace

std::string_view codecName(std::string_view codec) {
    // Example: "  avc1.64001f" skips the two blanks to begin at 2, scans to the dot at 6 and
    // returns "avc1"; ".mp3" keeps its leading dot and returns ".mp3". An empty or all-blank
    // string yields an empty view.
    std::size_t begin = 0;
    while (begin < codec.size() && (codec[begin] == ' ' || codec[begin] == '\t')) ++begin;
    std::size_t end = begin;
    // A leading dot belongs to the name: ".mp3" is a registered sample entry.
    if (end < codec.size() && codec[end] == '.') ++end;
    while (end < codec.size() && codec[end] != '.' && codec[end] != ' ' && codec[end] != '\t') ++end;
    return codec.substr(begin, end - begin);
}

// The exact pass runs to the end before any case-insensitive comparison, so a name written exactly
// as some row always wins over a row that differs only in case.
std::optional<CodecEntry> lookupCodec(std::string_view name) {
    for (const auto& entry : kCodecs)
        if (entry.name == name) return entry;
    // Codec strings are written in either case in the wild ("AVC1", "MP4A").
    for (const auto& entry : kCodecs)
        if (quarn::iequals(entry.name, name)) return entry;
    // An empty name matches no row, since every name in the table has characters.
    return std::nullopt;
}

}  // namespace quarn::media
