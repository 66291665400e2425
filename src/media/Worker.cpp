#include "media/Worker.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/Log.h"
#include "core/Options.h"
#include "media/Control.h"
#include "media/Failure.h"
#include "media/FfmpegLibraries.h"

namespace quarn::media {

namespace {

// FFmpeg calls this from whichever thread it runs on; only worker threads call FFmpeg.
void ffmpegLog(void* context, int level, const char* format, va_list arguments) {
    try {
        if (level > AV_LOG_WARNING || log::detail::threshold.load() > static_cast<int>(log::Level::Debug))
            return;
        char line[2048];
        int printPrefix = 1;
        av_log_format_line2(context, level, format, arguments, line, sizeof line, &printPrefix);
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        log::debug("media: ffmpeg: {}", text);
    } catch (...) {
    }
}

// What went wrong while the output was being made is told apart from the
// download: the recorded segments are still good.
std::int32_t finalisingKind(const std::exception& e, std::int32_t kind) {
    const bool plainSystemError = dynamic_cast<const std::system_error*>(&e) &&
                                  !dynamic_cast<const std::filesystem::filesystem_error*>(&e);
    // A failing rename is a plain system error; the cache's files fail as file-system errors.
    if (kind == transfer || (kind == fileError && plainSystemError)) return output;
    return kind;
}

void applyErrorRule(Control& control, const std::exception& e) {
    std::lock_guard lock(control.mutex);
    if (control.stop || control.record.state == "awaiting-selection") return;
    control.record.message = describeError(e);
    control.record.failureKind = failureKind(e);
    if (control.record.state == "finalizing")
        control.record.failureKind = finalisingKind(e, control.record.failureKind);
    control.record.state = "error";
}

}  // namespace

void initLibraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Before anything is fetched: without them nothing recorded could be saved.
        loadLibraries();
        av_log_set_level(AV_LOG_WARNING);
        av_log_set_callback(ffmpegLog);
    });
}

void runWorker(std::shared_ptr<Options> options, std::string url, std::string gid, std::string mediaDir,
               std::shared_ptr<Control> control, const SessionBody& body) noexcept {
    // Over a hundred shared objects: they load while the session opens its
    // store. A loader that failed is run again, and throws, by the session's own call.
    std::thread loading;
    try {
        loading = std::thread([] {
            try {
                initLibraries();
            } catch (...) {
            }
        });
    } catch (const std::system_error&) {
        // The session loads them itself.
    }
    try {
        if (body) body(std::move(options), url, gid, mediaDir, control);
    } catch (const std::exception& e) {
        applyErrorRule(*control, e);
    } catch (...) {
        applyErrorRule(*control, std::runtime_error("Media worker failed"));
    }
    if (loading.joinable()) loading.join();
    std::unique_lock lock(control->mutex);
    auto& state = control->record.state;
    if (control->stop) {
        if (state != "awaiting-selection" && state != "complete") state = "paused";
    } else if (control->finish && state != "error" && state != "complete" && state != "paused" &&
               state != "awaiting-selection") {
        // A session that paused (nothing recorded yet) or waits for a track
        // choice has said why itself.
        state = "error";
        control->record.message = "Recording stopped before its current segment completed; resume to retry";
    }
    control->connections = 0;
    control->done = true;
    lock.unlock();
    try {
        if (control->onDone) control->onDone();
    } catch (const std::exception& e) {
        log::debug("media: the end of the worker is seen at the next poll: {}", e.what());
    }
}

Worker::Worker(std::shared_ptr<Options> options, std::string url, std::string gid, std::string mediaDir,
               std::shared_ptr<Control> control, SessionBody body)
    : control_(control),
      thread_(runWorker, std::move(options), std::move(url), std::move(gid), std::move(mediaDir),
              std::move(control), std::move(body)) {}

Worker::~Worker() {
    try {
        if (control_) control_->requestStop();
        if (thread_.joinable()) thread_.join();
    } catch (const std::exception& e) {
        log::error("media: cannot end the worker thread: {}", e.what());
        // A joinable thread would end the process when it is destroyed; the
        // thread holds its own references to everything it uses.
        if (thread_.joinable()) thread_.detach();
    }
    control_.reset();
}

}  // namespace quarn::media
