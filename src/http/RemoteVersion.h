#pragma once

#include <string>

namespace quarn::http {

// What an answer names its file by: the ETag normalized (empty when weak or
// absent), the Last-Modified text.
struct Validators {
    std::string etag;
    std::string lastModified;
};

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

    // `own`: the download's validators, from its first accepted answer (the
    // Last-Modified only when strong). `answer`: the ETag normalized, the
    // Last-Modified as sent. `digestChecks`: the finished file is checked
    // against a whole-file digest and fetched again when the check fails.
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
