/*
 * Compares HTTP validators to tell whether two answers name one version of a remote file. ETags
 * are compared by their values and dates by the instant curl reads from them.
 * `RemoteVersion::judge` applies `namesOtherVersion` and then, by whether a digest will check the
 * result, either accepts the other version while recording that it was taken or reports a new
 * version.
 */
#include "http/RemoteVersion.h"

#include <curl/curl.h>

#include "core/Text.h"

namespace quarn::http {

namespace {

bool isWeak(std::string_view etag) {
    return etag.starts_with("W/");
}

// The ETag's value: the weak mark and the quotes taken off.
std::string_view etagValue(std::string_view etag) {
    etag = trim(etag);
    if (isWeak(etag)) etag.remove_prefix(2);
    // For example, W/"abc" and "abc" both become abc; a single quote character is left as it is,
    // since two are needed.
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
    return etag;
}

}  // namespace

bool sameEtag(std::string_view a, std::string_view b) {
    return etagValue(a) == etagValue(b);
}

bool sameDate(std::string_view a, std::string_view b) {
    a = trim(a);
    b = trim(b);
    if (a == b) return true;
    const time_t first = curl_getdate(std::string(a).c_str(), nullptr);
    const time_t second = curl_getdate(std::string(b).c_str(), nullptr);
    // curl_getdate gives -1 for text it cannot read, so two differing texts that are not dates
    // never compare equal.
    return first >= 0 && second >= 0 && first == second;
}

bool namesOtherVersion(const Validators& own, const Validators& answer) {
    if (!own.etag.empty() && !answer.etag.empty()) {
        if (!sameEtag(own.etag, answer.etag)) return true;
        // Equal strong tags settle the question; when either tag is weak, the Last-Modified values
        // still decide.
        if (!isWeak(trim(own.etag)) && !isWeak(trim(answer.etag))) return false;
    }
    return !own.lastModified.empty() && !answer.lastModified.empty() &&
           !sameDate(own.lastModified, answer.lastModified);
}

RemoteVersion::Verdict RemoteVersion::judge(const Validators& own, const Validators& answer,
                                            bool digestChecks) {
    if (!namesOtherVersion(own, answer)) return Verdict::Same;
    if (!digestChecks) return Verdict::NewVersion;
    otherTaken_ = true;
    return Verdict::Unproven;
}

}  // namespace quarn::http
