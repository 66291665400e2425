/*
 * Parses a DASH MPD into the DashMpd structure that the client reads. The text is first built into
 * a small element tree with expat, refusing document type and entity declarations, too many
 * elements and deep nesting. parseMpd then walks MPD, Period, AdaptationSet and Representation,
 * resolving BaseURL at each level and letting a representation fall back to its set's attributes.
 * For each representation, addressingOf chooses template, list or base addressing and turns a
 * SegmentTimeline into runs of equal-duration segments. Standalone helpers sniff the root element,
 * convert xs:duration text to milliseconds and expand segment URL templates.
 */
#include "media/client/DashManifest.h"

#include <expat.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

#include "media/client/ClientFetch.h"
#include "media/client/HlsPlaylist.h"

namespace quarn::media::client {

namespace {

// An element of the parsed tree, owning its children. Single lookups by name return the first
// match in document order or null, so a repeated child beyond the first is reached only through
// all().
struct Node {
    std::string name;  // local name, namespace prefix dropped
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<std::unique_ptr<Node>> children;
    std::string text;

    // Returns a pointer into this node's own attribute list, valid for the node's lifetime. Null
    // tells an absent attribute from an empty one, which attr cannot do.
    const std::string* attribute(std::string_view key) const {
        for (const auto& [k, v] : attributes)
            if (k == key) return &v;
        return nullptr;
    }
    std::string attr(std::string_view key) const {
        auto v = attribute(key);
        return v ? *v : std::string();
    }
    const Node* child(std::string_view childName) const {
        for (const auto& c : children)
            if (c->name == childName) return c.get();
        return nullptr;
    }
    std::vector<const Node*> all(std::string_view childName) const {
        std::vector<const Node*> out;
        for (const auto& c : children)
            if (c->name == childName) out.push_back(c.get());
        return out;
    }
};

// Keeps what follows the first colon: "mpd:Period" gives "Period", and a name with no colon is
// kept whole. The namespace itself is never checked.
std::string localName(const char* name) {
    std::string_view n(name);
    auto colon = n.find(':');
    return std::string(colon == std::string_view::npos ? n : n.substr(colon + 1));
}

// Builds the tree and refuses what an MPD never needs: document type
// declarations (and so any entity), deep nesting and huge element counts.
struct TreeBuilder {
    // Not owned: parseTree owns the parser, and refuse uses this handle only to stop it.
    XML_Parser parser = nullptr;
    std::unique_ptr<Node> root;
    // The path of currently open elements from the root; its size is the depth of the next
    // element.
    std::vector<Node*> stack;
    std::size_t elements = 0;
    // The first reason given; later refusals keep it.
    std::string refusal;

    void refuse(std::string why) {
        if (refusal.empty()) refusal = std::move(why);
        // XML_FALSE stops the parse for good, so XML_Parse returns an error. parseTree checks the
        // refusal before the status, so this reason is what the caller sees.
        XML_StopParser(parser, XML_FALSE);
    }

    static void onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
        auto* self = static_cast<TreeBuilder*>(data);
        // The count rises before the check, so the element numbered kMaxMpdElements + 1 is the
        // first one refused.
        if (++self->elements > kMaxMpdElements) return self->refuse("DASH manifest has too many elements");
        // The root is pushed at depth 0, so a stack already holding kMaxMpdDepth open elements
        // refuses any further child.
        if (self->stack.size() >= static_cast<std::size_t>(kMaxMpdDepth))
            return self->refuse("DASH manifest is nested too deeply");
        auto node = std::make_unique<Node>();
        node->name = localName(name);
        // Expat passes attributes as a null-terminated array of alternating names and values.
        for (int i = 0; attributes[i]; i += 2)
            node->attributes.emplace_back(attributes[i], attributes[i + 1]);
        Node* raw = node.get();
        if (self->stack.empty()) {
            self->root = std::move(node);
        } else {
            self->stack.back()->children.push_back(std::move(node));
        }
        // The raw pointer stays valid after the unique_ptr moves into its parent's vector, because
        // only the pointer moves, not the Node.
        self->stack.push_back(raw);
    }
    static void onEnd(void* data, const XML_Char*) {
        auto* self = static_cast<TreeBuilder*>(data);
        if (!self->stack.empty()) self->stack.pop_back();
    }
    static void onText(void* data, const XML_Char* text, int length) {
        auto* self = static_cast<TreeBuilder*>(data);
        // Character data can arrive in several pieces and goes to the innermost open element,
        // including whitespace between children; readers trim it with trimXml.
        if (!self->stack.empty()) self->stack.back()->text.append(text, static_cast<std::size_t>(length));
    }
    static void onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        static_cast<TreeBuilder*>(data)->refuse("DASH manifest with a document type declaration is refused");
    }
    static void onEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                         const XML_Char*, const XML_Char*, const XML_Char*) {
        static_cast<TreeBuilder*>(data)->refuse("DASH manifest with an entity declaration is refused");
    }
};

// Builds the tree for the whole document in one call and throws ManifestError on a refusal or a
// syntax error.
std::unique_ptr<Node> parseTree(std::string_view xml) {
    TreeBuilder builder;
    // The parser is freed on every exit, including the throws below.
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
        XML_ParserCreate(nullptr), &XML_ParserFree);
    if (!parser) throw std::bad_alloc();
    builder.parser = parser.get();
    XML_SetUserData(parser.get(), &builder);
    XML_SetElementHandler(parser.get(), &TreeBuilder::onStart, &TreeBuilder::onEnd);
    XML_SetCharacterDataHandler(parser.get(), &TreeBuilder::onText);
    XML_SetStartDoctypeDeclHandler(parser.get(), &TreeBuilder::onDoctype);
    XML_SetEntityDeclHandler(parser.get(), &TreeBuilder::onEntity);
    // Parameter entities are never read, so no external DTD content can be pulled in.
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    // XML_Parse takes an int length; larger input is refused before the cast.
    if (xml.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw ManifestError("DASH manifest is too large");
    // The whole buffer is passed as the final chunk, so the parse either completes or fails here.
    auto status = XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE);
    if (!builder.refusal.empty()) throw ManifestError(builder.refusal);
    if (status != XML_STATUS_OK || !builder.root)
        throw ManifestError(std::string("Malformed DASH manifest: ") +
                            XML_ErrorString(XML_GetErrorCode(parser.get())));
    return std::move(builder.root);
}

// Strips the four XML whitespace characters from both ends; the result views the same memory as
// the input.
std::string_view trimXml(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The whole trimmed text must be a decimal integer: " 12 " gives 12, while "12a", "+12", "" or a
// value outside int64 give nullopt.
std::optional<std::int64_t> parseXmlInt(std::string_view s) {
    s = trimXml(s);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// An absent attribute yields the fallback, but a present one that does not parse throws, even when
// its value is empty.
std::int64_t intAttr(const Node& n, std::string_view key, std::int64_t fallback) {
    auto v = n.attribute(key);
    if (!v) return fallback;
    auto parsed = parseXmlInt(*v);
    if (!parsed) throw ManifestError("Malformed DASH attribute " + std::string(key) + ": " + *v);
    return *parsed;
}

std::optional<std::int64_t> durationAttr(const Node& n, std::string_view key) {
    auto v = n.attribute(key);
    if (!v) return std::nullopt;
    auto parsed = parseXsDurationMs(*v);
    if (!parsed) throw ManifestError("Malformed DASH duration " + std::string(key) + ": " + *v);
    return parsed;
}

// Conversion of the text is left to parseDateTimeMs; this only turns its failure into a
// ManifestError naming the attribute.
std::optional<std::int64_t> dateAttr(const Node& n, std::string_view key) {
    auto v = n.attribute(key);
    if (!v) return std::nullopt;
    auto parsed = parseDateTimeMs(*v);
    if (!parsed) throw ManifestError("Malformed DASH date " + std::string(key) + ": " + *v);
    return parsed;
}

// "100-199" gives bytes 100 to 199. "-5", "5-" and "200-100" all fail. The URL is left empty for
// the caller to fill.
std::optional<ByteRangeRef> parseRange(std::string_view s) {
    s = trimXml(s);
    auto dash = s.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto first = parseXmlInt(s.substr(0, dash));
    auto last = parseXmlInt(s.substr(dash + 1));
    if (!first || !last || *first < 0 || *last < *first) return std::nullopt;
    return ByteRangeRef{{}, *first, *last};
}

// Without the attribute the reference covers the whole resource, with last -1 meaning up to its
// end.
ByteRangeRef rangeAttr(const Node& n, std::string_view key, const std::string& url) {
    ByteRangeRef ref{url, 0, -1};
    if (auto v = n.attribute(key)) {
        auto r = parseRange(*v);
        if (!r) throw ManifestError("Malformed DASH byte range: " + *v);
        ref.first = r->first;
        ref.last = r->last;
    }
    return ref;
}

std::string baseUrlOf(const Node& n, const std::string& parent) {
    auto base = n.child("BaseURL");
    if (!base) return parent;
    return resolveUrl(parent, std::string(trimXml(base->text)));
}

bool hasProtection(const Node& n) {
    return n.child("ContentProtection") != nullptr;
}

// The segment description elements of one kind at the levels Period,
// AdaptationSet and Representation, nearest level last.
struct Levels {
    // Holds Period, AdaptationSet and Representation in that order, skipping levels that lack the
    // element. Searches from the back therefore inherit attribute by attribute: a timescale set at
    // the AdaptationSet level still applies when the Representation's element gives only media.
    std::vector<const Node*> nodes;

    const std::string* attribute(std::string_view key) const {
        for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
            if (auto v = (*it)->attribute(key)) return v;
        return nullptr;
    }
    std::int64_t integer(std::string_view key, std::int64_t fallback) const {
        auto v = attribute(key);
        if (!v) return fallback;
        auto parsed = parseXmlInt(*v);
        if (!parsed) throw ManifestError("Malformed DASH attribute " + std::string(key) + ": " + *v);
        return *parsed;
    }
    const Node* child(std::string_view name) const {
        for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
            if (auto c = (*it)->child(name)) return c;
        return nullptr;
    }
    // SegmentURL elements: the nearest level that has any.
    std::vector<const Node*> segmentUrls() const {
        for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
            auto urls = (*it)->all("SegmentURL");
            if (!urls.empty()) return urls;
        }
        return {};
    }
};

Levels levelsOf(std::string_view name, const Node& period, const Node& set, const Node& rep) {
    Levels levels;
    for (const Node* n : {&period, &set, &rep})
        if (auto c = n->child(name)) levels.nodes.push_back(c);
    return levels;
}

// Clamps to the int64 limit in the direction of b instead of wrapping; the builtin reports the
// overflow without undefined behaviour.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

// SegmentTimeline S elements as runs. r = -1 repeats up to the next S@t, or
// is left open (count -1) for the period's end or the live edge to close.
std::vector<SegmentRun> timelineRuns(const Node& timeline) {
    // Each run holds its start time, its segment duration, its segment count and the index of its
    // first segment within the timeline. Example: S t=0 d=10 r=2 followed by S d=5 gives
    // {0,10,3,0} and {30,5,1,3}.
    std::vector<SegmentRun> runs;
    auto ss = timeline.all("S");
    std::int64_t t = 0;  // a first entry without @t starts at 0, not at the offset
    std::int64_t first = 0;
    for (std::size_t i = 0; i < ss.size(); ++i) {
        const Node& s = *ss[i];
        if (auto at = s.attribute("t")) {
            auto v = parseXmlInt(*at);
            if (!v || *v < 0) throw ManifestError("Malformed DASH timeline time: " + *at);
            t = *v;
        }
        std::int64_t d = intAttr(s, "d", 0);
        std::int64_t r = intAttr(s, "r", 0);
        if (d <= 0) throw ManifestError("DASH timeline entry without a positive duration");
        if (r < -1) throw ManifestError("Malformed DASH timeline repeat count");
        std::int64_t count = r + 1;
        if (r == -1) {
            count = -1;
            if (i + 1 < ss.size()) {
                if (auto nextT = ss[i + 1]->attribute("t")) {
                    auto v = parseXmlInt(*nextT);
                    if (!v || *v < t) throw ManifestError("Malformed DASH timeline time: " + *nextT);
                    // The count rounds up so the run reaches the next entry. Example: t=0, d=4 and
                    // a next @t of 10 give (10-0+3)/4 = 3 segments, at 0, 4 and 8.
                    count = (*v - t + d - 1) / d;
                }
            }
        }
        if (!runs.empty() && runs.back().count < 0)
            throw ManifestError("DASH timeline repeats without end before another entry");
        // Look-ups search the runs by time: they must not go back (a repeat
        // up to this entry may overshoot it by less than one segment).
        if (!runs.empty() && t <= runs.back().t + runs.back().d * (runs.back().count - 1))
            throw ManifestError("DASH timeline goes back in time");
        // An open run is pushed but does not advance t or first, so it may be only the last entry;
        // the check above refuses anything after it.
        runs.push_back({t, d, count, first});
        if (count < 0) continue;
        // Times and indexes stay arithmetic: a run may stand for 2^31 segments.
        __int128 end = static_cast<__int128>(t) + static_cast<__int128>(d) * count;
        // The end is computed in 128 bits, so a product past int64 is caught instead of wrapping.
        if (end > std::numeric_limits<std::int64_t>::max())
            throw ManifestError("DASH timeline runs past the representable time");
        t = static_cast<std::int64_t>(end);
        // first counts segments from 0 across all runs and saturates instead of overflowing.
        first = saturatingAdd(first, count);
    }
    return runs;
}

// Leaves channels unchanged when the element is missing or its value is not an integer. parseMpd
// calls this for the set and then for the representation, so the representation's value wins.
void readAudioChannels(const Node& n, int& channels) {
    if (auto c = n.child("AudioChannelConfiguration")) {
        if (auto v = parseXmlInt(c->attr("value"))) channels = static_cast<int>(*v);
    }
}

// "30000/1001" gives 30000/1001 and "25" gives 25/1. An empty, negative, zero-denominator or
// out-of-int value leaves num and den unchanged.
void readFrameRate(const std::string& text, int& num, int& den) {
    if (text.empty()) return;
    auto slash = text.find('/');
    auto n = parseXmlInt(text.substr(0, slash));
    auto d =
        slash == std::string::npos ? std::optional<std::int64_t>(1) : parseXmlInt(text.substr(slash + 1));
    if (n && d && *n >= 0 && *d > 0 && *n <= std::numeric_limits<int>::max() &&
        *d <= std::numeric_limits<int>::max()) {
        num = static_cast<int>(*n);
        den = static_cast<int>(*d);
    }
}

// Builds one representation's segment addressing from the three levels. Attributes are read only
// from elements of the chosen kind, nearest level first.
DashAddressing addressingOf(const Node& period, const Node& set, const Node& rep, const std::string& baseUrl,
                            const DashRepresentation& r, bool dynamic) {
    DashAddressing a;
    a.baseUrl = baseUrl;
    Levels templ = levelsOf("SegmentTemplate", period, set, rep);
    Levels list = levelsOf("SegmentList", period, set, rep);
    Levels base = levelsOf("SegmentBase", period, set, rep);
    // The nearest level decides the kind when several are present.
    const Levels* chosen = nullptr;
    // A SegmentTemplate at any level selects Template before SegmentList is considered, and a
    // SegmentList selects List before Base.
    if (!templ.nodes.empty()) {
        a.kind = DashAddressing::Kind::Template;
        chosen = &templ;
    } else if (!list.nodes.empty()) {
        a.kind = DashAddressing::Kind::List;
        chosen = &list;
    } else {
        a.kind = DashAddressing::Kind::Base;
        chosen = &base;
    }
    a.timescale = chosen->integer("timescale", 1);
    if (a.timescale <= 0) throw ManifestError("DASH timescale must be positive");
    a.presentationTimeOffset = chosen->integer("presentationTimeOffset", 0);
    if (a.presentationTimeOffset < 0) throw ManifestError("Malformed DASH presentation time offset");
    a.startNumber = chosen->integer("startNumber", 1);
    // endNumber is kept only when it parses as an integer; otherwise it stays empty.
    if (auto end = chosen->attribute("endNumber")) a.endNumber = parseXmlInt(*end);
    std::int64_t duration = chosen->integer("duration", 0);
    if (duration < 0) throw ManifestError("Malformed DASH segment duration");
    const Node* timeline = chosen->child("SegmentTimeline");
    if (timeline) {
        a.runs = timelineRuns(*timeline);
    } else if (duration > 0) {
        // A fixed duration without a timeline becomes one open run from presentationTimeOffset;
        // the period's end or the live edge closes it later.
        a.runs.push_back({a.presentationTimeOffset, duration, -1, 0});
    }
    switch (a.kind) {
        case DashAddressing::Kind::Template: {
            if (auto media = chosen->attribute("media"))
                a.mediaTemplate = *media;
            else
                throw ManifestError("DASH segment template without media");
            std::string init;
            if (auto v = chosen->attribute("initialization"))
                init = *v;
            else if (auto i = chosen->child("Initialization"))
                init = i->attr("sourceURL");
            if (!init.empty())
                a.initialization =
                    ByteRangeRef{resolveUrl(baseUrl, expandTemplate(init, r.id, 0, r.bandwidth, 0)), 0, -1};
            // A live stream that is just starting lists no segment yet: a later manifest will.
            if (a.runs.empty() && !(timeline && dynamic))
                throw ManifestError("DASH segment template with neither duration nor timeline");
            break;
        }
        case DashAddressing::Kind::List: {
            for (const Node* u : chosen->segmentUrls()) {
                std::string media = u->attr("media");
                // An entry without media addresses the base URL itself; mediaRange, when present,
                // narrows it to a byte range.
                a.list.push_back(
                    rangeAttr(*u, "mediaRange", media.empty() ? baseUrl : resolveUrl(baseUrl, media)));
            }
            if (const Node* i = chosen->child("Initialization")) {
                std::string source = i->attr("sourceURL");
                a.initialization =
                    rangeAttr(*i, "range", source.empty() ? baseUrl : resolveUrl(baseUrl, source));
            }
            if (a.list.empty()) throw ManifestError("DASH segment list without segments");
            if (a.runs.empty()) {
                // No durations given: one segment per entry over the period.
                a.runs.push_back({a.presentationTimeOffset, 1, static_cast<std::int64_t>(a.list.size()), 0});
            }
            // The list bounds the segments; a timeline or duration gives only their times.
            std::int64_t listed = static_cast<std::int64_t>(a.list.size());
            std::vector<SegmentRun> bounded;
            // Example: five entries and runs {count 3, first 0} and {open, first 3} leave the
            // second run with 2 segments. A run starting at or beyond the fifth entry ends the
            // loop, dropping it and all later runs.
            for (auto run : a.runs) {
                if (run.first >= listed) break;
                if (run.count < 0 || run.first + run.count > listed) run.count = listed - run.first;
                bounded.push_back(run);
            }
            a.runs = std::move(bounded);
            break;
        }
        case DashAddressing::Kind::Base: {
            // With no SegmentBase at any level only the base URL is kept: no index and no
            // initialization.
            if (!chosen->nodes.empty()) {
                if (auto range = chosen->attribute("indexRange")) {
                    auto r2 = parseRange(*range);
                    if (!r2) throw ManifestError("Malformed DASH byte range: " + *range);
                    a.index = ByteRangeRef{baseUrl, r2->first, r2->last};
                }
                if (const Node* i = chosen->child("Initialization")) {
                    std::string source = i->attr("sourceURL");
                    a.initialization =
                        rangeAttr(*i, "range", source.empty() ? baseUrl : resolveUrl(baseUrl, source));
                }
            }
            a.runs.clear();  // from the index, or the whole resource as one segment
            break;
        }
    }
    return a;
}

}  // namespace

// Skips "<?" and "<!" openings by stepping past the '<' and searching again, then classifies the
// first other tag by its local name, compared case-sensitively. Text with no such tag is Other.
XmlManifestKind xmlManifestKind(std::string_view xml) {
    // The first start tag that is not a declaration, comment or processing instruction.
    std::size_t at = 0;
    while ((at = xml.find('<', at)) != std::string_view::npos) {
        if (at + 1 < xml.size() && (xml[at + 1] == '?' || xml[at + 1] == '!')) {
            ++at;
            continue;
        }
        // The name ends at whitespace, '/' or '>', or at the end of the text when none follows.
        std::size_t end = xml.find_first_of(" \t\r\n/>", at + 1);
        std::string name =
            localName(std::string(xml.substr(at + 1, end == std::string_view::npos ? std::string_view::npos
                                                                                   : end - at - 1))
                          .c_str());
        if (name == "MPD") return XmlManifestKind::Mpd;
        if (name == "SmoothStreamingMedia") return XmlManifestKind::SmoothStreaming;
        return XmlManifestKind::Other;
    }
    return XmlManifestKind::Other;
}

// Converts an xs:duration to milliseconds. Example: "PT1M30.5S" is 60 + 30.5 = 90.5 s, giving
// 90500; "P1D" gives 86400000 and "-PT5S" gives -5000. "P", "PT", a number without a unit, or a
// unit out of place give nullopt.
std::optional<std::int64_t> parseXsDurationMs(std::string_view s) {
    s = trimXml(s);
    if (s.empty()) return std::nullopt;
    bool negative = false;
    if (s.front() == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    if (s.empty() || s.front() != 'P') return std::nullopt;
    s.remove_prefix(1);
    long double total = 0;
    bool inTime = false;
    bool any = false;
    while (!s.empty()) {
        if (s.front() == 'T') {
            if (inTime) return std::nullopt;
            inTime = true;
            s.remove_prefix(1);
            continue;
        }
        std::size_t n = 0;
        while (n < s.size() && ((s[n] >= '0' && s[n] <= '9') || s[n] == '.')) ++n;
        // A number must be followed by a unit letter, so text ending in digits is refused.
        if (n == 0 || n == s.size()) return std::nullopt;
        long double value = 0;
        {
            double v = 0;
            // The digit-and-dot span must parse fully as one double, so "1.2.3" is refused.
            auto [end, ec] = std::from_chars(s.data(), s.data() + n, v);
            if (ec != std::errc() || end != s.data() + n) return std::nullopt;
            value = v;
        }
        char unit = s[n];
        s.remove_prefix(n + 1);
        long double seconds = 0;
        if (!inTime) {
            // Years and months use average lengths of 365.25 and 30.4375 days; 'M' means months
            // before 'T' and minutes after it.
            if (unit == 'Y')
                seconds = 365.25L * 86400;
            else if (unit == 'M')
                seconds = 30.4375L * 86400;
            else if (unit == 'W')
                seconds = 7 * 86400;
            else if (unit == 'D')
                seconds = 86400;
            else
                return std::nullopt;
        } else {
            if (unit == 'H')
                seconds = 3600;
            else if (unit == 'M')
                seconds = 60;
            else if (unit == 'S')
                seconds = 1;
            else
                return std::nullopt;
        }
        total += value * seconds;
        any = true;
    }
    // Totals beyond half of the int64 range in milliseconds are refused rather than converted.
    if (!any || total * 1000 > static_cast<long double>(std::numeric_limits<std::int64_t>::max() / 2))
        return std::nullopt;
    // The total is rounded to the nearest millisecond through a double.
    auto ms = static_cast<std::int64_t>(std::llround(static_cast<double>(total * 1000)));
    return negative ? -ms : ms;
}

// Expands a DASH URL template. Example: "seg-$Number%05d$.m4s" with number 42 gives
// "seg-00042.m4s", "$$" gives "$", and "$RepresentationID$" inserts the id as it is.
std::string expandTemplate(std::string_view pattern, const std::string& representationId, std::int64_t number,
                           std::int64_t bandwidth, std::int64_t time) {
    std::string out;
    std::size_t at = 0;
    while (at < pattern.size()) {
        std::size_t open = pattern.find('$', at);
        if (open == std::string_view::npos) {
            out.append(pattern.substr(at));
            break;
        }
        out.append(pattern.substr(at, open - at));
        std::size_t close = pattern.find('$', open + 1);
        // An opening '$' without a closing one is malformed.
        if (close == std::string_view::npos) throw ManifestError("Malformed DASH segment template");
        std::string_view id = pattern.substr(open + 1, close - open - 1);
        at = close + 1;
        if (id.empty()) {
            out.push_back('$');
            continue;
        }
        std::string_view format;
        if (auto pct = id.find('%'); pct != std::string_view::npos) {
            format = id.substr(pct + 1);
            id = id.substr(0, pct);
        }
        if (id == "RepresentationID") {
            if (!format.empty()) throw ManifestError("Malformed DASH segment template");
            out += representationId;
            continue;
        }
        std::int64_t value;
        if (id == "Number")
            value = number;
        else if (id == "Time")
            value = time;
        else if (id == "Bandwidth")
            value = bandwidth;
        else
            throw ManifestError("Unknown DASH template identifier: " + std::string(id));
        std::string digits = std::to_string(value);
        if (!format.empty()) {
            // Only a width is defined ("%05d"); a wide one is no reason to allocate much.
            if (format.size() < 2 || format.back() != 'd' || format.front() != '0')
                throw ManifestError("Malformed DASH segment template width");
            auto width = parseXmlInt(format.substr(1, format.size() - 2));
            // Widths from 1 to 64 are accepted; digits already longer than the width are kept
            // whole.
            if (!width || *width < 1 || *width > 64)
                throw ManifestError("Malformed DASH segment template width");
            if (digits.size() < static_cast<std::size_t>(*width))
                digits.insert(0, static_cast<std::size_t>(*width) - digits.size(), '0');
        }
        out += digits;
    }
    return out;
}

// Walks the element tree top-down, filling periods, adaptation sets and representations in
// document order, and throws ManifestError for anything it refuses.
DashMpd parseMpd(std::string_view xml, const std::string& url) {
    auto root = parseTree(xml);
    if (root->name != "MPD") throw ManifestError("Not a DASH manifest");
    DashMpd mpd;
    // Only the exact value "dynamic" makes the manifest live; any other value or none is static.
    mpd.dynamic = root->attr("type") == "dynamic";
    mpd.availabilityStartMs = dateAttr(*root, "availabilityStartTime");
    mpd.publishTimeMs = dateAttr(*root, "publishTime");
    mpd.mediaPresentationDurationMs = durationAttr(*root, "mediaPresentationDuration");
    mpd.minimumUpdatePeriodMs = durationAttr(*root, "minimumUpdatePeriod");
    mpd.timeShiftBufferDepthMs = durationAttr(*root, "timeShiftBufferDepth");
    mpd.suggestedPresentationDelayMs = durationAttr(*root, "suggestedPresentationDelay");
    if (mpd.dynamic && !mpd.availabilityStartMs)
        throw ManifestError("Live DASH manifest without availabilityStartTime");
    // Each UTCTiming is kept as its scheme and value text, in document order.
    for (const Node* t : root->all("UTCTiming"))
        mpd.utcTimings.push_back({t->attr("schemeIdUri"), t->attr("value")});
    std::string mpdBase = baseUrlOf(*root, url);

    auto periods = root->all("Period");
    if (periods.empty()) throw ManifestError("DASH manifest without periods");
    for (std::size_t pi = 0; pi < periods.size(); ++pi) {
        const Node& p = *periods[pi];
        // Any attribute whose name ends in ":href", whatever its prefix, marks a remote period,
        // which is refused.
        for (const auto& [key, value] : p.attributes)
            if (key.size() >= 5 && key.compare(key.size() - 5, 5, ":href") == 0)
                throw ManifestError("Remote periods are not supported");
        DashPeriod period;
        period.id = p.attr("id");
        // The start comes from @start or else the previous period's start plus its duration. A
        // first period without @start keeps DashPeriod's default.
        if (auto start = durationAttr(p, "start")) {
            period.startMs = *start;
        } else if (!mpd.periods.empty()) {
            const auto& prev = mpd.periods.back();
            if (!prev.durationMs) throw ManifestError("DASH period start cannot be known");
            period.startMs = prev.startMs + *prev.durationMs;
        }
        period.durationMs = durationAttr(p, "duration");
        // A previous period without a duration ends where this one starts: a previous start of 0
        // and this start at 60000 give it 60000. An unknown previous duration would already have
        // thrown above unless this period has @start.
        if (!mpd.periods.empty() && !mpd.periods.back().durationMs)
            mpd.periods.back().durationMs = period.startMs - mpd.periods.back().startMs;
        std::string periodBase = baseUrlOf(p, mpdBase);
        for (const Node* setNode : p.all("AdaptationSet")) {
            const Node& s = *setNode;
            DashAdaptationSet set;
            // A set without @id gets -1.
            set.id = intAttr(s, "id", -1);
            set.lang = s.attr("lang");
            set.mimeType = s.attr("mimeType");
            set.contentType = s.attr("contentType");
            set.protectedContent = hasProtection(s);
            std::string setBase = baseUrlOf(s, periodBase);
            for (const Node* repNode : s.all("Representation")) {
                const Node& r = *repNode;
                DashRepresentation rep;
                rep.id = r.attr("id");
                rep.bandwidth = intAttr(r, "bandwidth", 0);
                // The set's value is the fallback for the representation's, and it is parsed
                // first, so a malformed set attribute throws even when the representation has its
                // own.
                rep.width = static_cast<int>(intAttr(r, "width", intAttr(s, "width", 0)));
                rep.height = static_cast<int>(intAttr(r, "height", intAttr(s, "height", 0)));
                readFrameRate(r.attribute("frameRate") ? r.attr("frameRate") : s.attr("frameRate"),
                              rep.fpsNum, rep.fpsDen);
                rep.sampleRate =
                    static_cast<int>(intAttr(r, "audioSamplingRate", intAttr(s, "audioSamplingRate", 0)));
                readAudioChannels(s, rep.channels);
                readAudioChannels(r, rep.channels);
                rep.mimeType = r.attribute("mimeType") ? r.attr("mimeType") : set.mimeType;
                rep.codecs = r.attribute("codecs") ? r.attr("codecs") : s.attr("codecs");
                rep.protectedContent = set.protectedContent || hasProtection(r);
                // The representation's base URL resolves through the chain MPD, Period,
                // AdaptationSet and Representation.
                rep.addressing = addressingOf(p, s, r, baseUrlOf(r, setBase), rep, mpd.dynamic);
                set.representations.push_back(std::move(rep));
            }
            // Sets without representations are dropped; periods are kept even when no set remains.
            if (!set.representations.empty()) period.adaptationSets.push_back(std::move(set));
        }
        mpd.periods.push_back(std::move(period));
    }
    // At least one period exists here, since an empty list threw above and every loop pass appends
    // one.
    auto& last = mpd.periods.back();
    // Example: a presentation of 600000 ms whose last period starts at 540000 gives it 60000; a
    // start past the end clamps to 0.
    if (!last.durationMs && mpd.mediaPresentationDurationMs)
        last.durationMs = std::max<std::int64_t>(0, *mpd.mediaPresentationDurationMs - last.startMs);
    // A static manifest needs a duration for every period once the fill-ins are done; a live one
    // may leave its last period open.
    if (!mpd.dynamic)
        for (const auto& p : mpd.periods)
            if (!p.durationMs) throw ManifestError("DASH manifest does not tell its duration");
    return mpd;
}

}  // namespace quarn::media::client
