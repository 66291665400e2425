/*
 * Wraps one libcurl easy handle. The constructor points libcurl's private pointer, error buffer
 * and callbacks at this object, and registers it with the client unless the client has no multi
 * handle left. The static callbacks forward to the virtual handlers, keep their exceptions out of
 * libcurl and deliver nothing once the transfer is cancelled. `cancel` posts the removal from the
 * multi handle to the event loop, and the destructor undoes the registration and frees what the
 * handle owns.
 */
#include "http/Transfer.h"

#include <sys/ioctl.h>

#include <boost/asio/post.hpp>
#include <exception>

#include "core/Error.h"
#include "core/Log.h"
#include "http/Client.h"
#include "http/ConfigureHandle.h"

namespace quarn::http {

Transfer::Transfer(Client& client) : client_(&client) {
    handle_ = curl_easy_init();
    if (!handle_) fail(ErrorCode::Failed, "curl_easy_init failed");
    curl_easy_setopt(handle_, CURLOPT_PRIVATE, this);
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &Transfer::headerCallback);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &Transfer::writeCallback);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
    // Keeps libcurl from using signals, which would reach other threads of the process.
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    guard_.install(handle_);
    // After shutdown a transfer is born detached: it can never start.
    if (client.multi_)
        client.transfers_.insert(this);
    else
        client_ = nullptr;
}

Transfer::~Transfer() {
    if (client_) {
        // Only a handle still in the multi handle is removed; a cancelled one already left in the
        // posted job, which cleared `added_`.
        if (added_ && client_->multi_) curl_multi_remove_handle(client_->multi_, handle_);
        client_->forget(*this);
    }
    added_ = false;
    // The jar is written before cleanup, while the handle still holds its cookies.
    saveCookieJar(handle_, cookieJar_);
    curl_easy_cleanup(handle_);
    curl_slist_free_all(headers_);
}

void Transfer::onHeader(std::string_view) {}

// Exceptions must not unwind through libcurl: a throwing handler fails the
// transfer instead (a short count is libcurl's write error).
std::size_t Transfer::headerCallback(char* buffer, std::size_t, std::size_t count, void* transfer) {
    auto* self = static_cast<Transfer*>(transfer);
    // Returning the full count lets libcurl go on reading without an error while the handler hears
    // nothing; the handle leaves later, in cancel's posted job.
    if (self->cancelled_) return count;
    try {
        self->onHeader(std::string_view(buffer, count));
        return count;
    } catch (const std::exception& e) {
        log::error("HTTP header handler failed: {}", e.what());
    } catch (...) {
        log::error("HTTP header handler failed");
    }
    return 0;
}

std::size_t Transfer::writeCallback(char* buffer, std::size_t, std::size_t count, void* transfer) {
    auto* self = static_cast<Transfer*>(transfer);
    if (self->cancelled_) return count;
    try {
        std::size_t taken = self->onData(buffer, count);
        // Recording the pause matters: without it, `pause(false)` would see no change and never
        // resume the handle.
        if (taken == CURL_WRITEFUNC_PAUSE) self->paused_ = true;
        return taken;
    } catch (const std::exception& e) {
        log::error("HTTP data handler failed: {}", e.what());
    } catch (...) {
        log::error("HTTP data handler failed");
    }
    // Never the pause code, whatever the block's length.
    return count == 0 ? 1 : 0;
}

void Transfer::addHeader(const std::string& line) {
    // When the append fails it returns null; the old list is then kept and only this line is lost.
    if (curl_slist* list = curl_slist_append(headers_, line.c_str())) headers_ = list;
}

void Transfer::start() {
    // The list is attached only here, so every `addHeader` made before `start` takes effect.
    if (headers_) curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
    if (!client_) fail(ErrorCode::Failed, "curl_multi_add_handle failed");
    client_->add(*this);
}

void Transfer::cancel() {
    if (!added_ || cancelled_) return;
    cancelled_ = true;
    // The captured shared pointer keeps the transfer alive until the job runs. The job checks
    // `added_` again because the transfer may have finished before then.
    boost::asio::post(client_->io(), [self = shared_from_this()] {
        if (!self->added_) return;
        if (self->client_ && self->client_->multi_)
            curl_multi_remove_handle(self->client_->multi_, self->handle_);
        self->added_ = false;
        self->releaseKeepAlive();
    });
}

void Transfer::pause(bool paused) {
    if (paused == paused_ || !added_) return;
    paused_ = paused;
    curl_easy_pause(handle_, paused ? CURLPAUSE_RECV : CURLPAUSE_CONT);
}

int Transfer::responseCode() const {
    long code = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<int>(code);
}

int Transfer::ipVersion() const {
    const char* ip = nullptr;
    if (curl_easy_getinfo(handle_, CURLINFO_PRIMARY_IP, &ip) != CURLE_OK || !ip || !*ip) return 0;
    return std::string_view(ip).find(':') != std::string_view::npos ? 6 : 4;
}

bool Transfer::hasUnreadBytes() const {
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(handle_, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD)
        return false;
    int waiting = 0;
    // FIONREAD reports the bytes waiting in the socket's receive buffer; a failing ioctl counts as
    // none.
    return ::ioctl(socket, FIONREAD, &waiting) == 0 && waiting > 0;
}

std::string Transfer::effectiveUrl() const {
    const char* url = nullptr;
    curl_easy_getinfo(handle_, CURLINFO_EFFECTIVE_URL, &url);
    // A URL libcurl does not report comes back as an empty string.
    return url ? url : "";
}

}  // namespace quarn::http
