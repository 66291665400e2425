#pragma once

#include <string>
#include <string_view>

namespace quarn::http {

// What an answer names its file by, as the server sent it: the ETag, weak or
// strong, and the Last-Modified text, of any age.
struct Validators {
    std::string etag;
    std::string lastModified;
};

// Whether two ETags name one version: their values compared, so that the weak
// and strong forms of one value (a server that marks a tag weak while its
// file is new, or when it compresses) are alike.
bool sameEtag(std::string_view a, std::string_view b);
// Whether two Last-Modified values name one instant, whichever of the HTTP
// date formats each is written in; texts that do not read as dates are
// compared as texts.
bool sameDate(std::string_view a, std::string_view b);
// Whether `answer` names another version than `own`: a validator both carry
// that differs. A strong ETag both carry alike settles it as the same bytes,
// whatever the Last-Modified of a copy says; an answer that carries no
// validator of a kind shows no new version by that kind.
bool namesOtherVersion(const Validators& own, const Validators& answer);

// Which version of the remote file the answers of one download carry, told
// by their validators alone. Equal bytes at some offsets prove nothing: two
// builds of a disk image share their first megabytes. So another validator is
// a new version unless a whole-file digest will check the finished file and
// have it fetched again when two versions met in it.
class RemoteVersion {
public:
    enum class Verdict {
        Same,        // the download's version, or an answer that names none
        Unproven,    // another validator, taken: the digest checks the result
        NewVersion,  // another validator, and nothing would catch a mix
    };

    // `own`: the download's validators, from its first accepted answer or
    // its resume row. `answer`: as sent. `digestChecks`: the finished file is
    // checked against a whole-file digest and fetched again when the check fails.
    Verdict judge(const Validators& own, const Validators& answer, bool digestChecks);

    // The file is written anew from its first byte: no other answer is in it.
    void forget() { otherTaken_ = false; }

    // Once an answer with another validator was taken, no one validator names
    // the file: an If-Range with the download's would have back ends of other
    // validators answer with the whole file.
    bool ifRangeNamesFile() const { return !otherTaken_; }
    // Answers of other validators went into the file: it may mix versions
    // until its digest says otherwise.
    bool mayMix() const { return otherTaken_; }

private:
    bool otherTaken_ = false;
};

}  // namespace quarn::http
