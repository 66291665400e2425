/*
 * Reads ISO base media boxes from bytes already in memory. Boxes walks one level of boxes and
 * yields each box's type, payload, offset and size. child() searches one level inside a payload,
 * and every reader nests these calls to reach the box it wants. Fixed-position fields are read
 * big-endian after a length check on the payload. isoDurationMs first gathers each track's id,
 * timescale and default sample duration from moov, then fragmentDuration uses that table for each
 * moof.
 */
#include "media/client/Mp4Boxes.h"

#include <algorithm>

namespace quarn::media {

namespace {

// Big-endian read of `width` bytes starting at `at`; callers check the bounds first. Example:
// bytes 00 00 01 00 with width 4 give 256.
std::uint64_t readBig(std::string_view bytes, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

struct Box {
    std::string_view type;
    std::string_view payload;  // after the header
    std::size_t offset = 0;    // of the header within the scanned bytes
    std::size_t size = 0;      // whole box
};

// Walks the boxes of one level. A size beyond the bytes ends the walk (the
// box is cut off); a box of size 0 extends to the end.
class Boxes {
public:
    explicit Boxes(std::string_view bytes) : bytes_(bytes) {}

    // The header is a 4-byte size followed by the 4-byte type. A size of 1 means a 64-bit size
    // follows, which makes the header 16 bytes.
    std::optional<Box> next() {
        if (at_ + 8 > bytes_.size()) return std::nullopt;
        std::uint64_t size = readBig(bytes_, at_, 4);
        std::size_t header = 8;
        if (size == 1) {
            if (at_ + 16 > bytes_.size()) return std::nullopt;
            size = readBig(bytes_, at_ + 8, 8);
            header = 16;
        } else if (size == 0) {
            size = bytes_.size() - at_;
        }
        // Rejects sizes smaller than the header and boxes that run past the bytes. Comparing with
        // bytes_.size() - at_ avoids overflowing at_ + size. Example: 100 bytes, at_ 90, size 20
        // gives 20 > 10, so the walk ends. at_ stays where it is, so later calls also return
        // nothing.
        if (size < header || size > bytes_.size() - at_) return std::nullopt;
        Box box{bytes_.substr(at_ + 4, 4), bytes_.substr(at_ + header, size - header), at_,
                static_cast<std::size_t>(size)};
        // at_ only moves past whole boxes, so offset + size of the last box returned marks how far
        // the walk got; parseWebVttSample relies on this.
        at_ += size;
        return box;
    }

    // Returns the first box of that type after the current position and leaves the walk just past
    // it, so a second find continues from there.
    std::optional<Box> find(std::string_view type) {
        while (auto box = next())
            if (box->type == type) return box;
        return std::nullopt;
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// Searches only the direct children of a payload, never deeper.
std::optional<Box> child(std::string_view payload, std::string_view type) {
    return Boxes(payload).find(type);
}

// Movie header duration and timescale (version 0 or 1).
struct TimedHeader {
    std::uint64_t duration = 0;
    std::uint32_t timescale = 0;
};

// Both boxes use this layout after the 4-byte version and flags. Version 1 has 8-byte creation and
// modification times, so the timescale sits at 20 and the duration at 24. Version 0 has 4-byte
// times, so the timescale sits at 12 and the duration at 16.
std::optional<TimedHeader> readMvhdOrMdhd(std::string_view p) {
    if (p.size() < 4) return std::nullopt;
    int version = static_cast<unsigned char>(p[0]);
    if (version == 1) {
        if (p.size() < 4 + 8 + 8 + 4 + 8) return std::nullopt;
        return TimedHeader{readBig(p, 24, 8), static_cast<std::uint32_t>(readBig(p, 20, 4))};
    }
    if (p.size() < 4 + 4 + 4 + 4 + 4) return std::nullopt;
    return TimedHeader{readBig(p, 16, 4), static_cast<std::uint32_t>(readBig(p, 12, 4))};
}

// Version 1 has 8-byte times, a 4-byte track id and 4 reserved bytes, so the 8-byte duration sits
// at 28. Version 0 puts the 4-byte duration at 20.
std::optional<std::uint64_t> readTkhdDuration(std::string_view p) {
    if (p.size() < 4) return std::nullopt;
    int version = static_cast<unsigned char>(p[0]);
    if (version == 1) {
        if (p.size() < 4 + 8 + 8 + 4 + 4 + 8) return std::nullopt;
        return readBig(p, 28, 8);
    }
    if (p.size() < 4 + 4 + 4 + 4 + 4 + 4) return std::nullopt;
    return readBig(p, 20, 4);
}

// The fragment duration follows the version and flags at 4: 8 bytes wide in version 1, 4 bytes
// otherwise.
std::optional<std::uint64_t> readMehd(std::string_view p) {
    if (p.size() < 4) return std::nullopt;
    int version = static_cast<unsigned char>(p[0]);
    if (version == 1) return p.size() >= 12 ? std::optional(readBig(p, 4, 8)) : std::nullopt;
    return p.size() >= 8 ? std::optional(readBig(p, 4, 4)) : std::nullopt;
}

// Scales through long double so that value * 1000 cannot overflow 64 bits. Example: 180000 at
// timescale 90000 gives 2000 ms. A timescale of 0 gives 0 instead of dividing by zero.
std::int64_t toMs(std::uint64_t value, std::uint32_t timescale) {
    if (timescale == 0) return 0;
    return static_cast<std::int64_t>(static_cast<long double>(value) * 1000 / timescale);
}

// Total sample duration of the first track fragment of a moof, with the
// track's timescale from the trex/mdhd defaults.
struct TrackTiming {
    std::uint32_t id = 0;
    std::uint32_t timescale = 0;
    std::uint32_t defaultDuration = 0;
};

// `timescale` is set only when the fragment's track id is found in `tracks`; otherwise the
// caller's value stays. A default duration in tfhd overrides the one from trex.
std::uint64_t fragmentDuration(std::string_view moof, const std::vector<TrackTiming>& tracks,
                               std::uint32_t& timescale) {
    auto traf = child(moof, "traf");
    if (!traf) return 0;
    auto tfhd = child(traf->payload, "tfhd");
    if (!tfhd || tfhd->payload.size() < 8) return 0;
    // The flags are the low 24 bits after the version byte, and the track id follows at 4.
    std::uint32_t flags = static_cast<std::uint32_t>(readBig(tfhd->payload, 0, 4)) & 0xffffff;
    std::uint32_t trackId = static_cast<std::uint32_t>(readBig(tfhd->payload, 4, 4));
    std::uint32_t defaultDuration = 0;
    for (const auto& t : tracks)
        if (t.id == trackId) {
            timescale = t.timescale;
            defaultDuration = t.defaultDuration;
        }
    std::size_t at = 8;
    // Flag 0x01 adds 8 bytes and 0x02 adds 4 before the optional 4-byte default duration that flag
    // 0x08 announces.
    if (flags & 0x01) at += 8;
    if (flags & 0x02) at += 4;
    if (flags & 0x08) {
        if (at + 4 > tfhd->payload.size()) return 0;
        defaultDuration = static_cast<std::uint32_t>(readBig(tfhd->payload, at, 4));
    }
    std::uint64_t total = 0;
    Boxes boxes(traf->payload);
    while (auto box = boxes.next()) {
        if (box->type != "trun" || box->payload.size() < 8) continue;
        std::string_view p = box->payload;
        std::uint32_t tflags = static_cast<std::uint32_t>(readBig(p, 0, 4)) & 0xffffff;
        std::uint64_t count = readBig(p, 4, 4);
        std::size_t pos = 8;
        // Flags 0x01 and 0x04 each put a 4-byte field before the entries, and each of the four
        // per-sample flags adds 4 bytes to every entry. Example: tflags 0x301 puts 8-byte entries
        // from 12, so three samples are read at 12, 20 and 28.
        if (tflags & 0x01) pos += 4;
        if (tflags & 0x04) pos += 4;
        std::size_t entry = 0;
        for (std::uint32_t bit : {0x100u, 0x200u, 0x400u, 0x800u})
            if (tflags & bit) entry += 4;
        // Without per-sample durations every sample counts the default duration, e.g. 48 samples
        // of 1024 give 49152.
        if (!(tflags & 0x100)) {
            total += count * defaultDuration;
            continue;
        }
        // The sample count comes from the file: read no further than the bytes.
        for (std::uint64_t i = 0; i < count && pos + entry <= p.size(); ++i, pos += entry)
            total += readBig(p, pos, 4);
    }
    return total;
}

}  // namespace

// Reads only the first sidx at the top level of `bytes`. After the version and flags come a 4-byte
// reference id and then the timescale at 8.
std::optional<Sidx> parseSidx(std::string_view bytes, std::uint64_t position) {
    Boxes boxes(bytes);
    auto box = boxes.find("sidx");
    if (!box) return std::nullopt;
    std::string_view p = box->payload;
    if (p.size() < 12) return std::nullopt;
    int version = static_cast<unsigned char>(p[0]);
    Sidx sidx;
    sidx.timescale = static_cast<std::uint32_t>(readBig(p, 8, 4));
    std::size_t at = 12;
    std::uint64_t firstOffset = 0;
    if (version == 0) {
        if (p.size() < at + 8) return std::nullopt;
        sidx.earliestPresentationTime = readBig(p, at, 4);
        firstOffset = readBig(p, at + 4, 4);
        at += 8;
    } else {
        if (p.size() < at + 16) return std::nullopt;
        sidx.earliestPresentationTime = readBig(p, at, 8);
        firstOffset = readBig(p, at + 8, 8);
        at += 16;
    }
    if (p.size() < at + 4) return std::nullopt;
    // Two reserved bytes precede the 16-bit reference count, so there are at most 65535
    // references. The length check covers all of them, at 12 bytes each, before any is read.
    std::size_t count = readBig(p, at + 2, 2);
    at += 4;
    if (p.size() < at + count * 12) return std::nullopt;
    // Referenced ranges lie back to back from the end of the box plus first_offset. Example: bytes
    // read from file position 1000, a sidx at offset 32 of size 64 and first_offset 0 put the
    // first reference at 1096, and the next at 1096 plus the first size.
    std::uint64_t offset = position + box->offset + box->size + firstOffset;
    sidx.references.reserve(count);
    for (std::size_t i = 0; i < count; ++i, at += 12) {
        // The top bit is the reference type and the other 31 bits are the size; the third word of
        // each entry is not read.
        std::uint32_t word = static_cast<std::uint32_t>(readBig(p, at, 4));
        SidxReference ref;
        ref.nested = (word >> 31) != 0;
        ref.size = word & 0x7fffffff;
        ref.duration = static_cast<std::uint32_t>(readBig(p, at + 4, 4));
        ref.offset = offset;
        offset += ref.size;
        sidx.references.push_back(ref);
    }
    return sidx;
}

std::optional<std::int64_t> isoDurationMs(std::string_view bytes) {
    Boxes top(bytes);
    // Only bytes whose first box is ftyp, moov or styp count; anything else gives nothing rather
    // than 0.
    auto first = top.next();
    if (!first || (first->type != "ftyp" && first->type != "moov" && first->type != "styp"))
        return std::nullopt;
    std::optional<Box> moov = first->type == "moov" ? first : Boxes(bytes).find("moov");
    std::int64_t headerMs = 0;
    std::vector<TrackTiming> tracks;
    std::uint32_t movieTimescale = 0;
    if (moov) {
        auto mvhd = child(moov->payload, "mvhd");
        auto header = mvhd ? readMvhdOrMdhd(mvhd->payload) : std::nullopt;
        if (header) movieTimescale = header->timescale;
        if (auto mvex = child(moov->payload, "mvex")) {
            if (auto mehd = child(mvex->payload, "mehd")) {
                auto value = readMehd(mehd->payload);
                // A positive mehd duration is returned at once, so track and fragment durations
                // are not looked at.
                if (value && *value > 0 && movieTimescale > 0) return toMs(*value, movieTimescale);
            }
        }
        // Takes the longest of the mvhd duration and every tkhd duration; the result is converted
        // with the movie timescale at the end.
        std::uint64_t longest = header ? header->duration : 0;
        // Durations of all ones mean "unknown" in version 0 and 1 headers.
        if (longest == 0xffffffffu || longest == ~std::uint64_t{0}) longest = 0;
        Boxes traks(moov->payload);
        while (auto box = traks.next()) {
            if (box->type != "trak") continue;
            TrackTiming timing;
            if (auto tkhd = child(box->payload, "tkhd")) {
                if (tkhd->payload.size() >= 16) {
                    int version = static_cast<unsigned char>(tkhd->payload[0]);
                    // The track id follows the two time fields: at 12 in version 0 and at 20 in
                    // version 1.
                    timing.id = static_cast<std::uint32_t>(readBig(tkhd->payload, version == 1 ? 20 : 12, 4));
                }
                auto d = readTkhdDuration(tkhd->payload);
                if (d && *d != 0xffffffffu && *d != ~std::uint64_t{0}) longest = std::max(longest, *d);
            }
            if (auto mdia = child(box->payload, "mdia"))
                if (auto mdhd = child(mdia->payload, "mdhd"))
                    if (auto h = readMvhdOrMdhd(mdhd->payload)) timing.timescale = h->timescale;
            // Each trak adds one entry even without tkhd or mdhd, leaving its id or timescale at
            // 0.
            tracks.push_back(timing);
        }
        if (auto mvex = child(moov->payload, "mvex")) {
            Boxes trexes(mvex->payload);
            while (auto trex = trexes.next())
                if (trex->type == "trex" && trex->payload.size() >= 16) {
                    // In trex the track id sits at 4 and the default sample duration at 12; that
                    // default fills in the tracks with the same id.
                    auto id = static_cast<std::uint32_t>(readBig(trex->payload, 4, 4));
                    for (auto& t : tracks)
                        if (t.id == id)
                            t.defaultDuration = static_cast<std::uint32_t>(readBig(trex->payload, 12, 4));
                }
        }
        if (longest > 0 && movieTimescale > 0) headerMs = toMs(longest, movieTimescale);
    }
    // Fragments that follow the header extend it: each one ends at its decode
    // time plus its samples, or, without a decode time, right after the one
    // before. Counted in the track of the first fragment.
    std::uint64_t total = 0;
    std::optional<std::uint64_t> end;
    std::uint32_t timescale = 0;
    std::uint32_t firstTrack = 0;
    Boxes all(bytes);
    while (auto box = all.next()) {
        if (box->type != "moof") continue;
        std::uint32_t ts = 0;
        auto traf = child(box->payload, "traf");
        auto tfhd = traf ? child(traf->payload, "tfhd") : std::nullopt;
        if (!tfhd || tfhd->payload.size() < 8) continue;
        auto id = static_cast<std::uint32_t>(readBig(tfhd->payload, 4, 4));
        // The first moof's track id decides which track's fragments count. Moofs of other tracks
        // are skipped so that durations are not summed across tracks.
        if (firstTrack == 0) firstTrack = id;
        if (id != firstTrack) continue;
        std::uint64_t d = fragmentDuration(box->payload, tracks, ts);
        if (ts) timescale = ts;
        total += d;
        // With a tfdt, this fragment ends at its decode time plus its samples, and end keeps the
        // latest such end. Example: decode time 900000 plus 90000 of samples at timescale 90000
        // ends at 990000, which is 11000 ms.
        if (auto tfdt = child(traf->payload, "tfdt"); tfdt && tfdt->payload.size() >= 8) {
            bool wide = tfdt->payload[0] == 1;
            if (!wide || tfdt->payload.size() >= 12) {
                std::uint64_t decodeTime = readBig(tfdt->payload, 4, wide ? 8 : 4);
                end = std::max(end.value_or(0), decodeTime + d);
            }
        }
    }
    // When no fragment holds any sample time, the header figure stands alone.
    if (total == 0) return headerMs;
    // If any fragment has a decode time, its latest end is absolute. Otherwise the summed fragment
    // durations are added after the header duration.
    std::int64_t fragmentsMs = end ? toMs(*end, timescale) : headerMs + toMs(total, timescale);
    return std::max(headerMs, fragmentsMs);
}

std::optional<std::vector<WebVttCue>> parseWebVttSample(std::string_view sample) {
    std::vector<WebVttCue> cues;
    Boxes boxes(sample);
    std::size_t consumed = 0;
    while (auto box = boxes.next()) {
        // consumed tracks the end of the last whole box. A cut-off box stops the walk early, so
        // consumed falls short of the sample size and the sample is rejected. An empty sample
        // gives an empty list.
        consumed = box->offset + box->size;
        if (box->type != "vttc") continue;  // vtte (no cue) and vtta (comment) carry no text
        WebVttCue cue;
        Boxes parts(box->payload);
        std::size_t partsConsumed = 0;
        while (auto part = parts.next()) {
            partsConsumed = part->offset + part->size;
            if (part->type == "iden")
                cue.id = part->payload;
            else if (part->type == "sttg")
                cue.settings = part->payload;
            else if (part->type == "payl")
                cue.text = part->payload;
        }
        // The same check holds for the parts inside each vttc. When a part appears twice, the last
        // one wins.
        if (partsConsumed != box->payload.size()) return std::nullopt;
        cues.push_back(std::move(cue));
    }
    if (consumed != sample.size()) return std::nullopt;
    return cues;
}

}  // namespace quarn::media
