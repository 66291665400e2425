/*
 * Reads H.264 and H.265 byte streams far enough to learn which parameter sets a picture needs and
 * whether a set list can decode it. unitsOf splits a stream at its start codes, Bits reads the
 * Exp-Golomb and fixed fields near the front of a unit, and parseSet and sliceOf take only the ids
 * and references out of them. HeldParameterSets gathers sets segment by segment while the stream
 * is read backwards, and chainFor joins a full chain for the picture sets that slices name.
 * firstPicture and inBandParameterSets read a cached segment through RemuxInput with a stop flag
 * that is never set. decodesWith trial-decodes one picture with the chosen sets.
 */
#include "media/ParameterSets.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "media/RemuxInput.h"

namespace quarn::media {
namespace {

constexpr std::string_view kStartCode{"\0\0\0\1", 4};

// The units of a byte stream, without their start codes.
std::vector<std::string_view> unitsOf(std::string_view stream) {
    std::vector<std::string_view> units;
    // npos until the first start code is met, so bytes before it belong to no unit.
    std::size_t begin = std::string_view::npos;
    for (std::size_t at = 0; at + 2 < stream.size();) {
        if (stream[at] == 0 && stream[at + 1] == 0 && stream[at + 2] == 1) {
            if (begin != std::string_view::npos) {
                std::size_t end = at;
                while (end > begin && stream[end - 1] == 0) --end;
                units.push_back(stream.substr(begin, end - begin));
            }
            at += 3;
            begin = at;
            continue;
        }
        ++at;
    }
    if (begin != std::string_view::npos && begin < stream.size()) units.push_back(stream.substr(begin));
    // Two start codes in a row leave an empty unit, and typeOf later reads unit[0], so empty units
    // are dropped.
    std::erase_if(units, [](std::string_view u) { return u.empty(); });
    return units;
}

// Exp-Golomb and fixed-width fields of a unit's payload, emulation
// prevention bytes taken out; a field past the end reads as absent.
class Bits {
public:
    Bits(std::string_view unit, std::size_t header) {
        // The ids come first: a few dozen bytes hold them.
        const std::size_t most = std::min<std::size_t>(unit.size(), 64);
        int zeros = 0;
        for (std::size_t i = header; i < most; ++i) {
            const auto b = static_cast<std::uint8_t>(unit[i]);
            // A 03 byte that follows two zero bytes is an emulation prevention byte. It is
            // dropped, and the zero count restarts after it.
            if (zeros >= 2 && b == 3) {
                zeros = 0;
                continue;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            bytes_.push_back(b);
        }
    }
    // Reads n bits, most significant first. Reading past the stripped bytes gives nullopt, and the
    // bits consumed up to that point stay consumed.
    std::optional<unsigned> bits(int n) {
        unsigned value = 0;
        for (int i = 0; i < n; ++i) {
            if (at_ >= bytes_.size() * 8) return std::nullopt;
            value = value << 1 | ((bytes_[at_ / 8] >> (7 - at_ % 8)) & 1u);
            ++at_;
        }
        return value;
    }
    // Skipping may move past the end; the false result tells the caller, and later reads then
    // fail.
    bool skip(int n) {
        at_ += static_cast<std::size_t>(n);
        return at_ <= bytes_.size() * 8;
    }
    // Counts leading zero bits up to 31, then reads that many more bits. For example, "00101" has
    // 2 zeros and rest 01, giving 2^2 − 1 + 1 = 4.
    std::optional<unsigned> ue() {
        int zeros = 0;
        for (;;) {
            const auto bit = bits(1);
            if (!bit) return std::nullopt;
            if (*bit) break;
            if (++zeros > 31) return std::nullopt;
        }
        const auto rest = bits(zeros);
        if (!rest) return std::nullopt;
        return static_cast<unsigned>((std::uint64_t{1} << zeros) - 1 + *rest);
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// The type sits in the low 5 bits of the header byte for H.264, and in bits 1 to 6 of the first
// header byte for H.265.
unsigned typeOf(std::string_view unit, bool hevc) {
    const auto first = static_cast<std::uint8_t>(unit[0]);
    return hevc ? (first >> 1) & 0x3F : first & 0x1F;
}

struct ParsedSet {
    int kind;  // 0 video, 1 sequence, 2 picture parameter set
    int id;
    int refers;
};

// Gives a set's kind, its id and, except for an H.264 sequence set and an H.265 video set, the id
// it refers to. Ids beyond the ranges checked below read as no set.
std::optional<ParsedSet> parseSet(std::string_view unit, bool hevc) {
    const unsigned type = typeOf(unit, hevc);
    if (!hevc) {
        if (type == 7) {
            Bits b(unit, 1);
            if (!b.skip(24)) return std::nullopt;
            const auto id = b.ue();
            if (!id || *id > 31) return std::nullopt;
            return ParsedSet{1, static_cast<int>(*id), -1};
        }
        if (type == 8) {
            Bits b(unit, 1);
            const auto id = b.ue();
            const auto sps = b.ue();
            if (!id || !sps || *id > 255 || *sps > 31) return std::nullopt;
            return ParsedSet{2, static_cast<int>(*id), static_cast<int>(*sps)};
        }
        return std::nullopt;
    }
    if (unit.size() < 3) return std::nullopt;
    if (type == 32) {
        Bits b(unit, 2);
        const auto id = b.bits(4);
        if (!id) return std::nullopt;
        return ParsedSet{0, static_cast<int>(*id), -1};
    }
    if (type == 33) {
        Bits b(unit, 2);
        const auto vps = b.bits(4);
        const auto subLayers = b.bits(3);
        if (!vps || !subLayers || !b.skip(1)) return std::nullopt;
        // The profile, tier and level: general, then per sub-layer.
        if (!b.skip(88 + 8)) return std::nullopt;
        std::vector<std::pair<bool, bool>> present;
        for (unsigned i = 0; i < *subLayers; ++i) {
            const auto profile = b.bits(1), level = b.bits(1);
            if (!profile || !level) return std::nullopt;
            present.emplace_back(*profile != 0, *level != 0);
        }
        // With sub-layers present, the flag list is padded to eight entries of 2 bits. For
        // example, 3 sub-layers read 6 flag bits and skip 10 more.
        if (*subLayers > 0 && !b.skip(2 * static_cast<int>(8 - *subLayers))) return std::nullopt;
        for (const auto& [profile, level] : present)
            if (!b.skip((profile ? 88 : 0) + (level ? 8 : 0))) return std::nullopt;
        const auto id = b.ue();
        if (!id || *id > 15) return std::nullopt;
        return ParsedSet{1, static_cast<int>(*id), static_cast<int>(*vps)};
    }
    if (type == 34) {
        Bits b(unit, 2);
        const auto id = b.ue();
        const auto sps = b.ue();
        if (!id || !sps || *id > 63 || *sps > 15) return std::nullopt;
        return ParsedSet{2, static_cast<int>(*id), static_cast<int>(*sps)};
    }
    return std::nullopt;
}

struct Slice {
    int pictureSet;
    bool intra;  // decodes without other pictures
};

// Gives the picture set id a slice names. An H.264 slice reads the first-macroblock and slice-type
// fields first, and it is intra when its type modulo 5 is 2 or 4. An H.265 slice is intra when its
// unit type is 16 or more.
std::optional<Slice> sliceOf(std::string_view unit, bool hevc) {
    const unsigned type = typeOf(unit, hevc);
    if (!hevc) {
        if (type != 1 && type != 5) return std::nullopt;
        Bits b(unit, 1);
        const auto first = b.ue();
        const auto kind = b.ue();
        const auto id = b.ue();
        if (!first || !kind || !id) return std::nullopt;
        return Slice{static_cast<int>(*id), *kind % 5 == 2 || *kind % 5 == 4};
    }
    if (unit.size() < 3 || !(type <= 9 || (type >= 16 && type <= 21))) return std::nullopt;
    Bits b(unit, 2);
    // Units of type 16 and up carry one more flag before the picture set id.
    if (!b.skip(type >= 16 ? 2 : 1)) return std::nullopt;
    const auto id = b.ue();
    if (!id) return std::nullopt;
    return Slice{static_cast<int>(*id), type >= 16};
}

bool isByteStreamCodec(const AVCodecParameters& p) {
    return p.codec_type == AVMEDIA_TYPE_VIDEO &&
           (p.codec_id == AV_CODEC_ID_H264 || p.codec_id == AV_CODEC_ID_HEVC);
}

// The segment's H.264/H.265 video stream with sets in band, or -1.
int inBandVideo(const RemuxInput& input) {
    for (unsigned i = 0; i < input.format->nb_streams; ++i) {
        const AVCodecParameters& p = *input.format->streams[i]->codecpar;
        if (!isByteStreamCodec(p)) continue;
        // Those of an ISO configuration are the container's, not the stream's.
        if (p.extradata_size > 0 && p.extradata[0] == 1) return -1;
        return static_cast<int>(i);
    }
    return -1;
}

// The stop flag given to each RemuxInput here; it is never set, so reading runs to the end.
const std::atomic<bool> kNeverStopped{false};

}  // namespace

void HeldParameterSets::addEarlier(std::string_view sets) {
    // Within one segment a later set replaces an earlier one of its id.
    std::map<std::pair<int, int>, Unit> segment;
    for (const std::string_view unit : unitsOf(sets))
        if (const auto parsed = parseSet(unit, hevc_))
            segment[{parsed->kind, parsed->id}] =
                Unit{std::string(kStartCode) + std::string(unit), parsed->refers};
    // emplace keeps a key already held. Because segments are added from later to earlier, a set
    // read later in the stream wins over an earlier set with the same id.
    for (auto& [key, unit] : segment) units_.emplace(key, std::move(unit));
}

// Every picture set id must lead to a held sequence set, and for H.265 also to a video set; one
// missing link gives an empty string. The output lists video sets, then sequence sets, then every
// held picture set of those sequence sets, each group in ascending id order. For example, ids {0},
// with pps0 and pps1 both on sps0, gives sps0 pps0 pps1.
std::string HeldParameterSets::chainFor(const std::set<int>& ids) const {
    if (ids.empty()) return {};
    std::set<int> sequences, videos;
    for (const int id : ids) {
        const auto pps = units_.find({picture, id});
        if (pps == units_.end()) return {};
        const auto sps = units_.find({sequence, pps->second.refers});
        if (sps == units_.end()) return {};
        sequences.insert(sps->first.second);
        if (hevc_) {
            if (!units_.count({video, sps->second.refers})) return {};
            videos.insert(sps->second.refers);
        }
    }
    std::string chain;
    for (const int id : videos) chain += units_.at({video, id}).bytes;
    for (const int id : sequences) chain += units_.at({sequence, id}).bytes;
    for (const auto& [key, unit] : units_)
        if (key.first == picture && sequences.count(unit.refers)) chain += unit.bytes;
    return chain;
}

std::set<int> pictureSetIds(std::string_view accessUnit, bool hevc) {
    std::set<int> ids;
    for (const std::string_view unit : unitsOf(accessUnit))
        if (const auto slice = sliceOf(unit, hevc)) ids.insert(slice->pictureSet);
    return ids;
}

// False when any slice is not intra, and also when the access unit has no slice at all.
bool intraPicture(std::string_view accessUnit, bool hevc) {
    bool any = false;
    for (const std::string_view unit : unitsOf(accessUnit))
        if (const auto slice = sliceOf(unit, hevc)) {
            if (!slice->intra) return false;
            any = true;
        }
    return any;
}

// Returns the first key packet as soon as it is met. Otherwise it returns the first packet of the
// stream after reading the whole file, or none if the stream has no packet.
std::optional<FirstPicture> firstPicture(const std::string& path) {
    RemuxInput input("", std::vector<std::string>{path}, kNeverStopped);
    input.open();
    const int stream = inBandVideo(input);
    if (stream < 0) return std::nullopt;
    std::optional<FirstPicture> first;
    AVPacket* p = input.packet;
    while (av_read_frame(input.format, p) >= 0) {
        if (p->stream_index == stream && p->size > 0) {
            FirstPicture picture{
                input.format->streams[stream]->codecpar->codec_id == AV_CODEC_ID_HEVC,
                (p->flags & AV_PKT_FLAG_KEY) != 0,
                std::string(reinterpret_cast<const char*>(p->data), static_cast<std::size_t>(p->size))};
            if (picture.key) {
                // The packet is released before returning, because the RemuxInput's packet is
                // reused and freed by its owner.
                av_packet_unref(p);
                return picture;
            }
            if (!first) first = std::move(picture);
        }
        av_packet_unref(p);
    }
    return first;
}

std::optional<std::string> inBandParameterSets(const std::string& path, bool hevc) {
    RemuxInput input("", std::vector<std::string>{path}, kNeverStopped);
    input.open();
    const int stream = inBandVideo(input);
    // A stream of the other codec counts as no video.
    if (stream < 0 || (input.format->streams[stream]->codecpar->codec_id == AV_CODEC_ID_HEVC) != hevc)
        return std::nullopt;
    std::string sets;
    AVPacket* p = input.packet;
    while (av_read_frame(input.format, p) >= 0) {
        if (p->stream_index == stream)
            for (const std::string_view unit :
                 unitsOf({reinterpret_cast<const char*>(p->data), static_cast<std::size_t>(p->size)}))
                if (parseSet(unit, hevc)) (sets += kStartCode) += unit;
        av_packet_unref(p);
    }
    return sets;
}

bool decodesWith(const FirstPicture& picture, const std::string& sets) {
    const AVCodec* codec = avcodec_find_decoder(picture.hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec) return false;
    struct Decoder {
        AVCodecContext* context = nullptr;
        AVPacket* packet = nullptr;
        AVFrame* frame = nullptr;
        // Frees all three on every return and on throw. Members that were never allocated are
        // still null.
        ~Decoder() {
            av_frame_free(&frame);
            av_packet_free(&packet);
            avcodec_free_context(&context);
        }
    } d;
    d.context = avcodec_alloc_context3(codec);
    d.packet = av_packet_alloc();
    d.frame = av_frame_alloc();
    if (!d.context || !d.packet || !d.frame) throw std::bad_alloc();
    // av_mallocz zeroes the padding that the decoder may read past the sets.
    d.context->extradata = static_cast<std::uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!d.context->extradata) throw std::bad_alloc();
    std::memcpy(d.context->extradata, sets.data(), sets.size());
    d.context->extradata_size = static_cast<int>(sets.size());
    d.context->thread_count = 1;
    // A slice that does not parse with these sets is an error, not a
    // picture concealed; the picture is given out though it leads a run.
    d.context->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER;
    d.context->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
    if (avcodec_open2(d.context, codec, nullptr) < 0) return false;
    if (av_new_packet(d.packet, static_cast<int>(picture.data.size())) < 0) throw std::bad_alloc();
    std::memcpy(d.packet->data, picture.data.data(), picture.data.size());
    d.packet->flags |= AV_PKT_FLAG_KEY;
    // Sending null after the one packet drains the decoder, so the loop below ends at AVERROR_EOF.
    if (avcodec_send_packet(d.context, d.packet) < 0 || avcodec_send_packet(d.context, nullptr) < 0)
        return false;
    bool decoded = false;
    for (;;) {
        const int result = avcodec_receive_frame(d.context, d.frame);
        if (result == AVERROR_EOF) break;
        // A frame carrying decode error flags counts as a failure just like an error code. True
        // needs at least one clean frame.
        if (result < 0 || d.frame->decode_error_flags != 0) return false;
        decoded = true;
        av_frame_unref(d.frame);
    }
    return decoded;
}

}  // namespace quarn::media
