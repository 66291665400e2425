/*
 * Decompresses an HTTP body sent with gzip, x-gzip or deflate content encoding through zlib and
 * hands the output to a sink in pieces of at most 64 KiB. forEncoding picks the wrapper and opens
 * the zlib stream. decode then takes the input chunks in order, stops once `budget` output bytes
 * are produced, and holds unused input in held_ for the next call. A deflate body that fails on
 * its very first bytes is retried as a bare stream, and a gzip body may hold several members.
 */
#include "http/BodyDecoder.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "core/Text.h"

namespace quarn::http {

namespace {

// Output is handed on in pieces of this size.
constexpr std::size_t bodyDecoderPiece = 64 * 1024;

}  // namespace

// Holds the zlib state and the output piece; `open` tells start() and the destructor whether
// inflateEnd is due.
struct BodyDecoder::Stream {
    z_stream z{};
    bool open = false;
    std::vector<char> piece = std::vector<char>(bodyDecoderPiece);
};

// Names are matched after trimming and lower-casing. Any other encoding, or a zlib stream that
// fails to initialise, gives null.
std::unique_ptr<BodyDecoder> BodyDecoder::forEncoding(std::string_view contentEncoding) {
    const std::string name = toLower(trim(contentEncoding));
    std::unique_ptr<BodyDecoder> decoder;
    if (name == "gzip" || name == "x-gzip") {
        decoder.reset(new BodyDecoder(name, true));
        // 16 above the window size: the gzip wrapper, its CRC and length checked.
        if (!decoder->start(MAX_WBITS + 16)) decoder.reset();
    } else if (name == "deflate") {
        decoder.reset(new BodyDecoder(name, false));
        if (!decoder->start(MAX_WBITS)) decoder.reset();
    }
    return decoder;
}

BodyDecoder::BodyDecoder(std::string encoding, bool gzip)
    : stream_(std::make_unique<Stream>()), encoding_(std::move(encoding)), gzip_(gzip) {}

BodyDecoder::~BodyDecoder() {
    if (stream_->open) inflateEnd(&stream_->z);
}

// Any earlier stream is ended first, so the raw retry does not leak zlib state.
bool BodyDecoder::start(int windowBits) {
    if (stream_->open) inflateEnd(&stream_->z);
    stream_->z = z_stream{};
    stream_->open = inflateInit2(&stream_->z, windowBits) == Z_OK;
    return stream_->open;
}

// True after a stream end, or when nothing was consumed and nothing is held, as with an empty
// body.
bool BodyDecoder::finished() const {
    return ended_ || (consumed_ == 0 && held_.empty());
}

// Never asks zlib for more output than the remaining budget. E.g. with budget 100000, the first
// round offers 65536 bytes of room and the next at most 34464. Each nonempty piece goes to the
// sink, and a false return stops at once.
BodyDecoder::Step BodyDecoder::inflateSome(const Sink& out, std::int64_t& budget) {
    z_stream& z = stream_->z;
    while (budget > 0) {
        const auto room = static_cast<uInt>(std::min<std::int64_t>(budget, bodyDecoderPiece));
        z.next_out = reinterpret_cast<Bytef*>(stream_->piece.data());
        z.avail_out = room;
        const int result = inflate(&z, Z_NO_FLUSH);
        const std::size_t produced = room - z.avail_out;
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
            problem_ = fmt::format("Corrupt {} data: {}", encoding_, z.msg ? z.msg : zError(result));
            return Step::Corrupt;
        }
        budget -= static_cast<std::int64_t>(produced);
        if (produced > 0 && !out(std::string_view(stream_->piece.data(), produced))) return Step::Stopped;
        if (result == Z_STREAM_END) return Step::StreamEnded;
        // No progress: the input is used up and nothing more is held inside zlib.
        if (result == Z_BUF_ERROR || (z.avail_in == 0 && z.avail_out != 0)) return Step::InputUsed;
    }
    return Step::BudgetSpent;
}

bool BodyDecoder::decode(std::string_view in, const Sink& out, std::int64_t budget) {
    std::string joined;
    std::string_view data = in;
    if (!held_.empty()) {
        joined = std::move(held_);
        held_.clear();
        joined.append(in);
        data = joined;
    }
    // zlib judges its wrapper by the first two bytes: with fewer, a bare
    // stream could not be told apart before they were taken.
    awaitingHead_ = !gzip_ && !rawTried_ && consumed_ == 0 && data.size() < 2;
    if (awaitingHead_) {
        held_.assign(data);
        return true;
    }
    std::size_t pos = 0;
    bool done = false;
    // Loops across gzip member ends and the raw retry while budget remains.
    while (!done && budget > 0) {
        if (ended_) {
            if (pos == data.size()) break;
            // Another gzip member may follow; anything else after the end is not the file's.
            if (!gzip_ || static_cast<unsigned char>(data[pos]) != 0x1f) {
                pos = data.size();
                break;
            }
            inflateReset(&stream_->z);
            ended_ = false;
        }
        z_stream& z = stream_->z;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
        // At most uInt's maximum is offered per round; the rest waits for the next round or is
        // held.
        z.avail_in =
            static_cast<uInt>(std::min<std::size_t>(data.size() - pos, std::numeric_limits<uInt>::max()));
        const std::int64_t before = consumed_;
        const uLong producedBefore = z.total_out;
        const uInt offered = z.avail_in;
        const Step step = inflateSome(out, budget);
        const std::size_t used = offered - z.avail_in;
        pos += used;
        consumed_ += static_cast<std::int64_t>(used);
        switch (step) {
            case Step::Corrupt:
                // Some servers send "deflate" as a bare stream without the zlib wrapper.
                if (!gzip_ && !rawTried_ && before == 0 && producedBefore == 0 && z.total_out == 0) {
                    rawTried_ = true;
                    problem_.clear();
                    // The retry restarts on the same data from its first byte, with consumed_
                    // reset so finished() and the head check see a fresh stream.
                    if (!start(-MAX_WBITS)) return false;
                    pos = 0;
                    consumed_ = 0;
                    continue;
                }
                return false;
            case Step::Stopped:
            case Step::InputUsed:
                done = true;
                break;
            case Step::StreamEnded:
                ended_ = true;
                break;
            case Step::BudgetSpent:
                break;
        }
    }
    // Unused input, e.g. when the budget ran out, is kept and put in front of the next call's
    // input.
    if (pos < data.size()) held_.assign(data.substr(pos));
    return true;
}

}  // namespace quarn::http
