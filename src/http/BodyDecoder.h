#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quarn::http {

// Decodes a response body sent with one Content-Encoding of gzip or deflate.
// The program inflates rather than libcurl so that it knows whether the
// compressed stream ended with the body (a cut one must not pass as the whole
// file), and so that what a block inflates to is handed on in measured steps:
// libcurl keeps a paused transfer's inflated block in memory, which refuses
// bodies that compress well. What one step does not reach stays compressed
// here. Event-loop thread, one per connection.
class BodyDecoder {
public:
    // Takes one piece of output; false stops the decoding.
    using Sink = std::function<bool(std::string_view)>;

    // The Content-Encodings that this program decodes, as a request offers them.
    static constexpr const char* accepted = "gzip, deflate";

    // No decoder for an encoding other than gzip, x-gzip or deflate, or for
    // more than one encoding.
    static std::unique_ptr<BodyDecoder> forEncoding(std::string_view contentEncoding);

    ~BodyDecoder();
    BodyDecoder(const BodyDecoder&) = delete;
    BodyDecoder& operator=(const BodyDecoder&) = delete;

    // Decodes what is held back, then `in`, handing `out` at most `budget`
    // bytes in all; the input left over is held back. False when the data is
    // corrupt (see `problem`); a sink that says stop is not a failure.
    bool decode(std::string_view in, const Sink& out, std::int64_t budget);
    // Whether compressed input is held back that more room would let out
    // (not merely the start of a stream too short to judge).
    bool holding() const { return !held_.empty() && !awaitingHead_; }
    // Whether the body so far is whole: its last compressed stream reached its
    // end (an empty body is whole too).
    bool finished() const;
    const std::string& problem() const { return problem_; }
    const std::string& encoding() const { return encoding_; }

private:
    enum class Step { InputUsed, BudgetSpent, StreamEnded, Stopped, Corrupt };

    BodyDecoder(std::string encoding, bool gzip);
    bool start(int windowBits);
    Step inflateSome(const Sink& out, std::int64_t& budget);

    struct Stream;
    std::unique_ptr<Stream> stream_;
    std::string encoding_;
    bool gzip_;
    bool ended_ = false;
    bool rawTried_ = false;
    bool awaitingHead_ = false;
    std::int64_t consumed_ = 0;  // compressed bytes taken in all
    std::string held_;
    std::string problem_;
};

}  // namespace quarn::http
