// The media libraries are loaded when the first media task starts (or the
// version banner asks whether they load), not at start-up: with their
// dependencies they are over a hundred shared objects, whose loading and
// relocation cost every run about 0.2 s of CPU and 17 MiB of resident memory
// that no other kind of download needs.
//
// Each function the program uses is defined here under its own name and
// forwards to the library's symbol. A call that is not listed fails to link
// with an undefined reference: add it here.

#include "media/FfmpegLibraries.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <mutex>

#include "core/Error.h"
#include "media/Failure.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavformat/version.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/parseutils.h>
#include <libavutil/version.h>
}

namespace quarn::media {
namespace {

// Indexes both arrays in Handles: Util 0, Codec 1, Format 2. A new library needs larger arrays and
// its own soname case.
enum class Library { Util, Codec, Format };

// The sonames of the versions the program was built against: another major
// version has another ABI.
const char* sonameOf(Library library) {
    switch (library) {
        case Library::Util:
            // AV_STRINGIFY turns the major version the headers give into text, so a build against
            // major 58 asks for libavutil.so.58.
            return "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);
        case Library::Codec:
            return "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
        case Library::Format:
            return "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);
    }
    // Reached only for a value outside the three enumerators.
    return "";
}

// One slot per library: handles is the cache guarded by the mutex, and loaded is the lock-free
// copy used by release calls.
struct Handles {
    std::mutex mutex;
    void* handles[3] = {};
    // Written under the mutex, read without it by the release functions.
    std::atomic<void*> loaded[3] = {};
};

Handles& handles() {
    // A function-local static is constructed once, on first use, even when several threads call at
    // the same time.
    static Handles instance;
    return instance;
}

// The library's handle, loaded on the first call; empty with the loader's
// reason when it cannot be loaded.
void* tryHandleOf(Library library, std::string* why) {
    Handles& all = handles();
    // The lock makes concurrent first calls share one dlopen per library.
    std::lock_guard lock(all.mutex);
    void*& handle = all.handles[static_cast<int>(library)];
    // Loaded once and never unloaded: the libraries keep state (the log callback) between tasks.
    if (!handle) {
        // RTLD_NOW binds every symbol at load time, so a library missing a dependency fails here
        // rather than on a later call. RTLD_LOCAL keeps its symbols out of global lookup, so they
        // are reached only through dlsym on this handle.
        handle = ::dlopen(sonameOf(library), RTLD_NOW | RTLD_LOCAL);
        // A failed load leaves the slot null, so the next call tries dlopen again instead of
        // remembering the failure.
        if (!handle) {
            const char* reason = ::dlerror();
            if (why) *why = reason ? reason : "unknown error";
            return nullptr;
        }
        // This release store pairs with the acquire load in releaseSymbolOf, so a handle read
        // there was fully published.
        all.loaded[static_cast<int>(library)].store(handle, std::memory_order_release);
    }
    return handle;
}

void* handleOf(Library library) {
    std::string why;
    void* handle = tryHandleOf(library, &why);
    // The message keeps both the soname that was tried and the loader's reason.
    if (!handle) fail(ErrorCode::Failed, "Cannot load {}: {}", sonameOf(library), why);
    return handle;
}

void* symbolOf(Library library, const char* name) {
    // Loads the library on demand, so a forwarder works even when loadLibraries was never called.
    void* handle = handleOf(library);
    void* symbol = ::dlsym(handle, name);
    // A symbol that this soname's handle cannot reach fails here, naming the symbol.
    if (!symbol) fail(ErrorCode::Failed, "{} has no {}", sonameOf(library), name);
    return symbol;
}

// For the functions that release what the library allocated: nothing to do
// (and nothing to throw, as they run in destructors) when it was never loaded.
void* releaseSymbolOf(Library library, const char* name) noexcept {
    // Never loads anything: this stays null until the library has been loaded by some other path.
    void* handle = handles().loaded[static_cast<int>(library)].load(std::memory_order_acquire);
    return handle ? ::dlsym(handle, name) : nullptr;
}

}  // namespace

void loadLibraries() {
    // Loads Util, Codec and Format in that order and stops at the first failure. That failure is a
    // noLibraries Failure, which taskErrorCode turns into Failed and statusWord into probe_failed.
    for (Library library : {Library::Util, Library::Codec, Library::Format}) {
        std::string why;
        if (!tryHandleOf(library, &why))
            throw Failure(noLibraries,
                          fmt::format("Cannot load {} ({}): recording HLS and DASH needs FFmpeg's "
                                      "libraries",
                                      sonameOf(library), why));
    }
}

bool librariesAvailable() noexcept {
    // The catch keeps the noexcept promise: anything thrown while loading reads as unavailable.
    try {
        for (Library library : {Library::Util, Library::Codec, Library::Format})
            if (!tryHandleOf(library, nullptr)) return false;
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace quarn::media

// Resolved once per function, on its first call.
#define QUARN_FFMPEG_CALL(library, name)                                        \
    ([] {                                                                       \
        static const auto function = reinterpret_cast<decltype(&::name)>(       \
            ::quarn::media::symbolOf(::quarn::media::Library::library, #name)); \
        return function;                                                        \
    }())

// Resolved once per function, on its first call after the library was
// loaded; null while it is not.
#define QUARN_FFMPEG_RELEASE(library, name)                                                   \
    ([]() noexcept {                                                                          \
        static std::atomic<void*> symbol{nullptr};                                            \
        void* found = symbol.load(std::memory_order_acquire);                                 \
        if (!found) {                                                                         \
            found = ::quarn::media::releaseSymbolOf(::quarn::media::Library::library, #name); \
            symbol.store(found, std::memory_order_release);                                   \
        }                                                                                     \
        return reinterpret_cast<decltype(&::name)>(found);                                    \
    }())

extern "C" {

void av_log(void* avcl, int level, const char* fmt, ...) {
    // A variadic call cannot be forwarded as it is, so the arguments are packed into a va_list for
    // the library's av_vlog.
    static const auto vlog = QUARN_FFMPEG_CALL(Util, av_vlog);
    va_list arguments;
    va_start(arguments, fmt);
    vlog(avcl, level, fmt, arguments);
    va_end(arguments);
}

void av_vlog(void* avcl, int level, const char* fmt, va_list vl) {
    // The first call of each forwarder loads its library if needed and caches the symbol in the
    // lambda's static, so later calls skip dlsym.
    QUARN_FFMPEG_CALL(Util, av_vlog)(avcl, level, fmt, vl);
}

int av_channel_layout_compare(const AVChannelLayout* chl, const AVChannelLayout* chl1) {
    return QUARN_FFMPEG_CALL(Util, av_channel_layout_compare)(chl, chl1);
}

int av_dict_copy(AVDictionary** dst, const AVDictionary* src, int flags) {
    return QUARN_FFMPEG_CALL(Util, av_dict_copy)(dst, src, flags);
}

void av_free(void* ptr) {
    // Until the library loads, the symbol is looked up again on each call, because a null result
    // is stored but never trusted; once found, it stays.
    if (auto function = QUARN_FFMPEG_RELEASE(Util, av_free)) function(ptr);
}

void av_freep(void* ptr) {
    // The address of the pointer is forwarded unchanged; before libavutil is loaded, nothing
    // happens to it.
    if (auto function = QUARN_FFMPEG_RELEASE(Util, av_freep)) function(ptr);
}

int av_interleaved_write_frame(AVFormatContext* s, AVPacket* pkt) {
    return QUARN_FFMPEG_CALL(Format, av_interleaved_write_frame)(s, pkt);
}

int av_log_format_line2(void* ptr, int level, const char* fmt, va_list vl, char* line, int line_size,
                        int* print_prefix) {
    return QUARN_FFMPEG_CALL(Util, av_log_format_line2)(ptr, level, fmt, vl, line, line_size, print_prefix);
}

void av_log_set_callback(void (*callback)(void*, int, const char*, va_list)) {
    QUARN_FFMPEG_CALL(Util, av_log_set_callback)(callback);
}

void av_log_set_level(int level) {
    QUARN_FFMPEG_CALL(Util, av_log_set_level)(level);
}

void* av_malloc(size_t size) {
    return QUARN_FFMPEG_CALL(Util, av_malloc)(size);
}

void* av_mallocz(size_t size) {
    return QUARN_FFMPEG_CALL(Util, av_mallocz)(size);
}

int av_new_packet(AVPacket* pkt, int size) {
    // Packet functions are looked up through libavcodec's handle, frame functions through
    // libavutil's.
    return QUARN_FFMPEG_CALL(Codec, av_new_packet)(pkt, size);
}

AVPacket* av_packet_alloc(void) {
    return QUARN_FFMPEG_CALL(Codec, av_packet_alloc)();
}

int av_packet_copy_props(AVPacket* dst, const AVPacket* src) {
    return QUARN_FFMPEG_CALL(Codec, av_packet_copy_props)(dst, src);
}

void av_packet_free(AVPacket** pkt) {
    // Like every release forwarder, this returns quietly when libavcodec is not loaded, and *pkt
    // is left untouched.
    if (auto function = QUARN_FFMPEG_RELEASE(Codec, av_packet_free)) function(pkt);
}

void av_packet_move_ref(AVPacket* dst, AVPacket* src) {
    QUARN_FFMPEG_CALL(Codec, av_packet_move_ref)(dst, src);
}

uint8_t* av_packet_new_side_data(AVPacket* pkt, enum AVPacketSideDataType type, size_t size) {
    return QUARN_FFMPEG_CALL(Codec, av_packet_new_side_data)(pkt, type, size);
}

void av_packet_rescale_ts(AVPacket* pkt, AVRational tb_src, AVRational tb_dst) {
    QUARN_FFMPEG_CALL(Codec, av_packet_rescale_ts)(pkt, tb_src, tb_dst);
}

void av_packet_unref(AVPacket* pkt) {
    if (auto function = QUARN_FFMPEG_RELEASE(Codec, av_packet_unref)) function(pkt);
}

int av_parse_time(int64_t* timeval, const char* timestr, int duration) {
    return QUARN_FFMPEG_CALL(Util, av_parse_time)(timeval, timestr, duration);
}

int av_read_frame(AVFormatContext* s, AVPacket* pkt) {
    return QUARN_FFMPEG_CALL(Format, av_read_frame)(s, pkt);
}

int64_t av_rescale(int64_t a, int64_t b, int64_t c) {
    // Resolved once, then called through the cached pointer, so a helper like this costs a static
    // read and an indirect call.
    return QUARN_FFMPEG_CALL(Util, av_rescale)(a, b, c);
}

int64_t av_rescale_q(int64_t a, AVRational bq, AVRational cq) {
    return QUARN_FFMPEG_CALL(Util, av_rescale_q)(a, bq, cq);
}

char* av_strdup(const char* s) {
    return QUARN_FFMPEG_CALL(Util, av_strdup)(s);
}

AVCodecParserContext* av_stream_get_parser(const AVStream* s) {
    return QUARN_FFMPEG_CALL(Format, av_stream_get_parser)(s);
}

int av_strerror(int errnum, char* errbuf, size_t errbuf_size) {
    return QUARN_FFMPEG_CALL(Util, av_strerror)(errnum, errbuf, errbuf_size);
}

int av_write_trailer(AVFormatContext* s) {
    return QUARN_FFMPEG_CALL(Format, av_write_trailer)(s);
}

AVFrame* av_frame_alloc(void) {
    return QUARN_FFMPEG_CALL(Util, av_frame_alloc)();
}

void av_frame_free(AVFrame** frame) {
    if (auto function = QUARN_FFMPEG_RELEASE(Util, av_frame_free)) function(frame);
}

void av_frame_unref(AVFrame* frame) {
    if (auto function = QUARN_FFMPEG_RELEASE(Util, av_frame_unref)) function(frame);
}

AVCodecContext* avcodec_alloc_context3(const AVCodec* codec) {
    return QUARN_FFMPEG_CALL(Codec, avcodec_alloc_context3)(codec);
}

const AVCodec* avcodec_find_decoder(enum AVCodecID id) {
    return QUARN_FFMPEG_CALL(Codec, avcodec_find_decoder)(id);
}

void avcodec_free_context(AVCodecContext** avctx) {
    // The release forwarders for codec contexts and parameters also read the handle lock-free,
    // through releaseSymbolOf.
    if (auto function = QUARN_FFMPEG_RELEASE(Codec, avcodec_free_context)) function(avctx);
}

int avcodec_open2(AVCodecContext* avctx, const AVCodec* codec, AVDictionary** options) {
    return QUARN_FFMPEG_CALL(Codec, avcodec_open2)(avctx, codec, options);
}

int avcodec_receive_frame(AVCodecContext* avctx, AVFrame* frame) {
    return QUARN_FFMPEG_CALL(Codec, avcodec_receive_frame)(avctx, frame);
}

int avcodec_send_packet(AVCodecContext* avctx, const AVPacket* avpkt) {
    return QUARN_FFMPEG_CALL(Codec, avcodec_send_packet)(avctx, avpkt);
}

const char* avcodec_get_name(enum AVCodecID id) {
    return QUARN_FFMPEG_CALL(Codec, avcodec_get_name)(id);
}

AVCodecParameters* avcodec_parameters_alloc(void) {
    return QUARN_FFMPEG_CALL(Codec, avcodec_parameters_alloc)();
}

int avcodec_parameters_copy(AVCodecParameters* dst, const AVCodecParameters* src) {
    return QUARN_FFMPEG_CALL(Codec, avcodec_parameters_copy)(dst, src);
}

void avcodec_parameters_free(AVCodecParameters** par) {
    if (auto function = QUARN_FFMPEG_RELEASE(Codec, avcodec_parameters_free)) function(par);
}

// Allocating a format context loads libavformat, and with it the handle that later release calls
// need.
AVFormatContext* avformat_alloc_context(void) {
    return QUARN_FFMPEG_CALL(Format, avformat_alloc_context)();
}

int avformat_alloc_output_context2(AVFormatContext** ctx, const AVOutputFormat* oformat,
                                   const char* format_name, const char* filename) {
    return QUARN_FFMPEG_CALL(Format, avformat_alloc_output_context2)(ctx, oformat, format_name, filename);
}

void avformat_close_input(AVFormatContext** s) {
    // Does nothing while libavformat is not loaded, so the context passed in is left as it is.
    if (auto function = QUARN_FFMPEG_RELEASE(Format, avformat_close_input)) function(s);
}

int avformat_find_stream_info(AVFormatContext* ic, AVDictionary** options) {
    return QUARN_FFMPEG_CALL(Format, avformat_find_stream_info)(ic, options);
}

void avformat_free_context(AVFormatContext* s) {
    if (auto function = QUARN_FFMPEG_RELEASE(Format, avformat_free_context)) function(s);
}

AVStream* avformat_new_stream(AVFormatContext* s, const AVCodec* c) {
    return QUARN_FFMPEG_CALL(Format, avformat_new_stream)(s, c);
}

int avformat_open_input(AVFormatContext** ps, const char* url, const AVInputFormat* fmt,
                        AVDictionary** options) {
    return QUARN_FFMPEG_CALL(Format, avformat_open_input)(ps, url, fmt, options);
}

int avformat_query_codec(const AVOutputFormat* ofmt, enum AVCodecID codec_id, int std_compliance) {
    return QUARN_FFMPEG_CALL(Format, avformat_query_codec)(ofmt, codec_id, std_compliance);
}

int avformat_seek_file(AVFormatContext* s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts,
                       int flags) {
    return QUARN_FFMPEG_CALL(Format, avformat_seek_file)(s, stream_index, min_ts, ts, max_ts, flags);
}

int avformat_write_header(AVFormatContext* s, AVDictionary** options) {
    return QUARN_FFMPEG_CALL(Format, avformat_write_header)(s, options);
}

AVIOContext* avio_alloc_context(unsigned char* buffer, int buffer_size, int write_flag, void* opaque,
                                int (*read_packet)(void* opaque, uint8_t* buf, int buf_size),
                                int (*write_packet)(void* opaque, uint8_t* buf, int buf_size),
                                int64_t (*seek)(void* opaque, int64_t offset, int whence)) {
    // The read, write and seek callbacks are passed through untouched; the library calls them with
    // opaque.
    return QUARN_FFMPEG_CALL(Format, avio_alloc_context)(buffer, buffer_size, write_flag, opaque, read_packet,
                                                         write_packet, seek);
}

int avio_closep(AVIOContext** s) {
    auto function = QUARN_FFMPEG_RELEASE(Format, avio_closep);
    // When libavformat is not loaded there is nothing to close, and 0 is returned as success.
    return function ? function(s) : 0;
}

void avio_context_free(AVIOContext** s) {
    if (auto function = QUARN_FFMPEG_RELEASE(Format, avio_context_free)) function(s);
}

int avio_open(AVIOContext** s, const char* url, int flags) {
    return QUARN_FFMPEG_CALL(Format, avio_open)(s, url, flags);
}

// Each call costs a static read and an indirect call, never a dlsym, even though it runs once per
// byte read.
int avio_r8(AVIOContext* s) {
    return QUARN_FFMPEG_CALL(Format, avio_r8)(s);
}

int64_t avio_seek(AVIOContext* s, int64_t offset, int whence) {
    return QUARN_FFMPEG_CALL(Format, avio_seek)(s, offset, whence);
}

int64_t avio_size(AVIOContext* s) {
    // Like every forwarder that is not a release one, this loads libavformat if it is not loaded
    // yet.
    return QUARN_FFMPEG_CALL(Format, avio_size)(s);
}
}  // extern "C"
