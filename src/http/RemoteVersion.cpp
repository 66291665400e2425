#include "http/RemoteVersion.h"

namespace quarn::http {

RemoteVersion::Verdict RemoteVersion::judge(const Validators& own, const Validators& answer,
                                            bool digestChecks) {
    // Only the kind of validator the download keeps is compared; an answer
    // that shows none of that kind shows no new version either.
    bool other = false;
    if (!own.etag.empty()) {
        other = !answer.etag.empty() && answer.etag != own.etag;
    } else if (!own.lastModified.empty()) {
        other = !answer.lastModified.empty() && answer.lastModified != own.lastModified;
    }
    if (!other) return Verdict::Same;
    if (!digestChecks) return Verdict::NewVersion;
    otherTaken_ = true;
    return Verdict::Unproven;
}

}  // namespace quarn::http
