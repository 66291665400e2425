#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace quarn::media {

// The H.264 or H.265 parameter sets a reader of a stream holds at a point,
// gathered by reading the stream back from there: a set of an id met
// already is one a reader had replaced. Units are kept in byte-stream form.
class HeldParameterSets {
public:
    explicit HeldParameterSets(bool hevc) : hevc_(hevc) {}
    // Adds the units `sets` holds (byte-stream form, in stream order), read
    // from before everything added so far.
    void addEarlier(std::string_view sets);
    // The sets pictures that refer to the picture parameter sets `ids`
    // decode with, in byte-stream form: every unit of their chain and the
    // other picture sets of the same sequence sets. Empty unless the whole
    // chain is held.
    std::string chainFor(const std::set<int>& ids) const;

private:
    enum Kind { video = 0, sequence = 1, picture = 2 };
    struct Unit {
        std::string bytes;  // with its start code
        int refers = -1;    // the id of the set it refers to
    };
    bool hevc_;
    std::map<std::pair<int, int>, Unit> units_;  // by (kind, id)
};

// The picture parameter set ids the slices of one access unit (byte-stream
// form) refer to.
std::set<int> pictureSetIds(std::string_view accessUnit, bool hevc);
// Whether every slice of the access unit decodes without other pictures.
bool intraPicture(std::string_view accessUnit, bool hevc);

// The first picture of a cached segment's H.264/H.265 video, or its first
// key picture when it has one, as the demuxer reads it; none when it has no
// such video or its container holds the parameter sets.
struct FirstPicture {
    bool hevc = false;
    bool key = false;
    std::string data;
};
std::optional<FirstPicture> firstPicture(const std::string& path);
// Every parameter set unit the H.265 (`hevc`) or H.264 video of a cached
// segment carries in band, in stream order and byte-stream form; none when
// it has no such video or its container holds them.
std::optional<std::string> inBandParameterSets(const std::string& path, bool hevc);
// Whether `picture`, an intra picture, decodes without an error with `sets`
// as its decoder's configuration: sets of another picture size or coding
// tools fail it.
bool decodesWith(const FirstPicture& picture, const std::string& sets);

}  // namespace quarn::media
