/*
 * Encodes a keyword query as a server search expression, parses the server's search-result
 * message, maps result tags onto SearchResult fields and derives the Kad keyword and its MD4 id.
 * encodeSearchExpression turns the query into Terms and has writeTerm put each on the wire.
 * parseSearchReply and kadSearchResults both fill each result through applyResultTag and then
 * completeSearchResult, so server and Kad results get the same fields, size and extension rules.
 * kadKeyword lower-cases the text with lowerKeyword before it chooses a word.
 */
#include "ed2k/SearchQuery.h"

#include <limits>

#include "core/Text.h"
#include "ed2k/Md4.h"

namespace quarn::ed2k {

namespace {

constexpr std::size_t kMaxTerms = 30;
constexpr std::size_t kMaxKeyword = 450;
constexpr std::size_t kMaxTagValue = 20;
// Caps both the result count of a reply, which sizes the reserve, and the tag loop of each entry.
constexpr std::uint32_t kMaxQueryResults = 10000;
// A client ID at or above this is read as an IPv4 address; lower IDs give no direct source
// endpoint.
constexpr std::uint32_t kHighIdFloor = 0x1000000;

// One operand of the expression; kind picks the wire form, while tagId and op are written only for
// String and Number terms.
struct Term {
    enum class Kind { Keyword, String, Number } kind;
    std::string text;
    std::uint64_t number = 0;
    std::uint8_t tagId = 0;
    std::uint8_t op = 0;
};

// Wire forms: Keyword is 0x01, a 16-bit length and the bytes; String adds a one-byte tag name
// (length 1, then tagId); Number is 0x03 with 32 bits, or 0x08 with 64 bits, then op and the tag
// name.
void writeTerm(std::string& out, const Term& term, bool largeFiles) {
    switch (term.kind) {
        case Term::Kind::Keyword:
            if (term.text.empty()) throw ProtocolError("ED2K search keyword is empty.");
            if (term.text.size() > kMaxKeyword) throw ProtocolError("ED2K search keyword is too long.");
            // Servers read the words as C text: a NUL would cut the search short there.
            if (term.text.find('\0') != std::string::npos)
                throw ProtocolError("ED2K search keyword contains a NUL character.");
            out += '\x01';
            // The 450-byte cap above keeps the length within 16 bits.
            out += le16(static_cast<std::uint16_t>(term.text.size()));
            out += term.text;
            return;
        case Term::Kind::String:
            if (term.text.size() > kMaxTagValue) throw ProtocolError("ED2K search tag value is too long.");
            out += '\x02';
            out += le16(static_cast<std::uint16_t>(term.text.size()));
            out += term.text;
            out += le16(1);
            out += static_cast<char>(term.tagId);
            return;
        case Term::Kind::Number:
            // Without largeFiles, a value over 32 bits is clamped: a 5 GiB minimum (5368709120)
            // goes out as 0xFFFFFFFF.
            if (largeFiles && term.number > 0xFFFFFFFFull) {
                out += '\x08';
                out += le64(term.number);
            } else {
                out += '\x03';
                out += le32(static_cast<std::uint32_t>(std::min<std::uint64_t>(term.number, 0xFFFFFFFFull)));
            }
            out += static_cast<char>(term.op);
            out += le16(1);
            out += static_cast<char>(term.tagId);
            return;
    }
}

// Bytes of 0x80 and up count as word bytes, so every byte of a multi-byte UTF-8 letter stays
// inside its word.
bool isWordByte(unsigned char c) {
    return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The simple lower-case of an upper-case letter in the scripts users name
// files in most (Latin, Greek, Cyrillic); any other code point unchanged.
char32_t lowerLetter(char32_t c) {
    // True when c lies in the range and its parity marks it as upper case: with evenUpper, 0x100
    // is upper and c + 1 (0x101) its lower case.
    const auto pairLower = [&](char32_t first, char32_t last, bool evenUpper) {
        return c >= first && c <= last && ((c & 1) == 0) == evenUpper;
    };
    if (c >= U'A' && c <= U'Z') return c + 0x20;
    if (c < 0xC0) return c;
    // Latin-1 upper case folds by 0x20; 0xD7 sits in that range but is not a letter.
    if (c <= 0xDE) return c == 0xD7 ? c : c + 0x20;
    if (c == 0x130) return U'i';
    if (c == 0x178) return 0xFF;
    if (pairLower(0x100, 0x12F, true) || pairLower(0x132, 0x137, true) || pairLower(0x139, 0x148, false) ||
        pairLower(0x14A, 0x177, true) || pairLower(0x179, 0x17E, false))
        return c + 1;
    if (c == 0x386) return 0x3AC;
    // 0x388 + 37 gives 0x3AD.
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 0x20;
    // 0x400..0x40F fold to 0x450..0x45F, and 0x410..0x42F to 0x430..0x44F.
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    if (c == 0x4C0) return 0x4CF;
    if (pairLower(0x460, 0x481, true) || pairLower(0x48A, 0x4BF, true) || pairLower(0x4C1, 0x4CE, false) ||
        pairLower(0x4D0, 0x52F, true))
        return c + 1;
    return c;
}

// Writes one, two or three bytes; lowerLetter returns nothing above 0x52F for input from
// lowerKeyword, so two bytes are the most used there.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Kad nodes hash a keyword lower-cased as their locale's text, which for
// UTF-8 folds every upper-case letter: "Über" must give the hash of "über".
// Bytes that are not well-formed two-byte UTF-8 pass unchanged (every
// letter the table folds, and its lower case, takes two bytes or one).
std::string lowerKeyword(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lowerLetter(lead));
            continue;
        }
        // A lead of 0xC2..0xDF with a continuation byte decodes to 0x80..0x7FF: "Ü" (C3 9C) is
        // 0xDC, folds to 0xFC and is written as C3 BC.
        if (lead >= 0xC2 && lead <= 0xDF && i + 1 < text.size() &&
            (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
            const char32_t c = ((lead & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
            appendUtf8(out, lowerLetter(c));
            ++i;
            continue;
        }
        // Leads of longer sequences, and their continuation bytes one at a time, are copied
        // unchanged.
        out += text[i];
    }
    return out;
}

}  // namespace

// Terms go in a fixed order, with tag ids that match the ones applyResultTag reads: file type
// 0x03, sizes 0x02 with op 1 for minimum and 2 for maximum, sources 0x15, complete sources 0x30,
// extension 0x04.
std::string encodeSearchExpression(const SearchQuery& query, bool largeFiles) {
    std::vector<Term> terms;
    terms.push_back({Term::Kind::Keyword, query.keyword});
    if (!query.fileType.empty()) terms.push_back({Term::Kind::String, query.fileType, 0, 0x03});
    // A size of zero or less adds no term, so negative limits are ignored.
    if (query.minSize > 0)
        terms.push_back({Term::Kind::Number, {}, static_cast<std::uint64_t>(query.minSize), 0x02, 0x01});
    if (query.maxSize > 0)
        terms.push_back({Term::Kind::Number, {}, static_cast<std::uint64_t>(query.maxSize), 0x02, 0x02});
    if (query.minSourceCount != 0)
        terms.push_back({Term::Kind::Number, {}, query.minSourceCount, 0x15, 0x01});
    if (query.minCompleteSourceCount != 0)
        terms.push_back({Term::Kind::Number, {}, query.minCompleteSourceCount, 0x30, 0x01});
    if (!query.extension.empty()) terms.push_back({Term::Kind::String, query.extension, 0, 0x04});
    if (terms.size() > kMaxTerms) throw ProtocolError("Too many ED2K search terms.");

    std::string out;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        // Prefix form: a two-byte operator goes before each term except the last, so terms T0, T1,
        // T2 are written op T0 op T1 T2.
        if (i + 1 < terms.size()) out.append("\x00\x00", 2);
        writeTerm(out, terms[i], largeFiles);
    }
    return out;
}

// sizeLow and sizeHigh carry the two size halves across the tag loop so completeSearchResult can
// join them; a later tag for the same field overwrites an earlier one.
void applyResultTag(SearchResult& result, const Tag& tag, std::uint64_t& sizeLow, std::uint64_t& sizeHigh) {
    if (tag.kind == Tag::Kind::Integer) {
        // The 32-bit fields take only the low half of a larger integer.
        const auto low32 = static_cast<std::uint32_t>(tag.integer);
        switch (tag.id) {
            case 0x02:
                sizeLow = tag.integer;
                return;
            case 0x3A:
                sizeHigh = tag.integer;
                return;
            case 0x15:
                result.sourceCount = low32;
                return;
            case 0x30:
                result.completeSourceCount = low32;
                return;
            case 0xD3:
                // An integer length becomes decimal text, so it shares a field with the string
                // form of tag 0xD3.
                result.mediaLength = std::to_string(tag.integer);
                return;
            case 0xD4:
                result.mediaBitrate = low32;
                return;
            default:
                break;
        }
        // Tags with id 0 are matched by name.
        if (tag.id == 0 && tag.name == "bitrate") result.mediaBitrate = low32;
        return;
    }
    if (tag.kind != Tag::Kind::String) return;
    std::string* field = nullptr;
    switch (tag.id) {
        case 0x01:
            field = &result.name;
            break;
        case 0x03:
            field = &result.fileType;
            break;
        case 0x04:
            field = &result.extension;
            break;
        case 0xD0:
            field = &result.mediaArtist;
            break;
        case 0xD1:
            field = &result.mediaAlbum;
            break;
        case 0xD2:
            field = &result.mediaTitle;
            break;
        case 0xD3:
            field = &result.mediaLength;
            break;
        case 0xD5:
            field = &result.mediaCodec;
            break;
        default:
            break;
    }
    // Names are tried only when the id is 0 and matched no field.
    if (!field && tag.id == 0) {
        if (tag.name == "Artist")
            field = &result.mediaArtist;
        else if (tag.name == "Album")
            field = &result.mediaAlbum;
        else if (tag.name == "Title")
            field = &result.mediaTitle;
        else if (tag.name == "length")
            field = &result.mediaLength;
        else if (tag.name == "codec")
            field = &result.mediaCodec;
    }
    if (field) *field = tag.text;
}

bool completeSearchResult(SearchResult& result, std::uint64_t sizeLow, std::uint64_t sizeHigh,
                          const std::string& sourceNetwork) {
    // sizeLow is used whole and only the low 32 bits of sizeHigh are shifted in: low 0x10 and high
    // 1 give 0x100000010.
    const std::uint64_t size = sizeLow | ((sizeHigh & 0xFFFFFFFFull) << 32);
    // Returns before any field is written, so a rejected result stays as it was.
    if (static_cast<std::int64_t>(size) < 0) return false;
    result.length = static_cast<std::int64_t>(size);
    result.sourceNetwork = sourceNetwork;
    // The extension comes from the text after the last dot when it is 1 to 7 bytes, lower-cased:
    // "movie.AVI" gives "avi", while "file." and names without a dot give none.
    if (result.extension.empty()) {
        const auto dot = result.name.rfind('.');
        if (dot != std::string::npos) {
            const std::size_t length = result.name.size() - dot - 1;
            if (length >= 1 && length <= 7)
                result.extension = toLower(std::string_view(result.name).substr(dot + 1));
        }
    }
    return true;
}

// Layout: a 32-bit count, then per entry a 16-byte hash, 32-bit client ID, 16-bit port and a tag
// list, with an optional trailing flag byte. On a false return, out.results may already hold the
// entries read so far.
bool parseSearchReply(const std::string& payload, const std::string& sourceNetwork, SearchReply& out) {
    if (payload.size() < 4) return false;
    std::uint64_t cursor = 0;
    const std::uint32_t count = readLe32(payload, cursor);
    if (count > kMaxQueryResults) return false;
    out.results.clear();
    out.results.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // 22 bytes cover hash, ID and port; a short tag list is left to the readers.
        if (payload.size() - cursor < 22) return false;
        SearchResult result;
        result.hash = readBytes(payload, cursor, 16);
        const std::uint32_t clientId = readLe32(payload, cursor);
        const std::uint16_t clientPort = readLe16(payload, cursor);
        // A low ID or port 0 leaves the result with no source endpoint.
        if (clientId >= kHighIdFloor && clientPort != 0) {
            Endpoint source;
            source.host = formatIpv4(clientId);
            source.port = clientPort;
            result.sources.push_back(source);
        }
        // The tags are skipped once to find where they end, and the slice handed to parseTagList
        // starts at the tag count.
        const std::uint64_t tagsStart = cursor;
        const std::uint32_t tagCount = readLe32(payload, cursor);
        // Bounded by the payload: every tag read consumes bytes or throws.
        for (std::uint32_t t = 0; t < tagCount && t <= kMaxQueryResults; ++t) readTag(payload, cursor);
        std::vector<Tag> tags;
        if (!parseTagList(tags, std::string_view(payload).substr(tagsStart, cursor - tagsStart)))
            return false;
        std::uint64_t sizeLow = 0;
        std::uint64_t sizeHigh = 0;
        for (const Tag& tag : tags) applyResultTag(result, tag, sizeLow, sizeHigh);
        // One entry with a negative size rejects the whole reply.
        if (!completeSearchResult(result, sizeLow, sizeHigh, sourceNetwork)) return false;
        // A nameless entry cannot be shown or downloaded; the others still count.
        if (result.name.empty()) continue;
        out.results.push_back(std::move(result));
    }
    out.moreResults = false;
    // Exactly one leftover byte is the more-results flag; any other leftover makes the return
    // false.
    if (payload.size() - cursor == 1) out.moreResults = readByte(payload, cursor) != 0;
    return cursor == payload.size();
}

// Chooses the longest word of at least three characters, keeping the first on a tie; "The Matrix
// 1999" gives "matrix". Returns an empty string when no word is long enough.
std::string kadKeyword(const SearchQuery& query) {
    const std::string text = lowerKeyword(query.keyword);
    std::string best;
    std::size_t bestLength = 0;
    std::string word;
    std::size_t length = 0;
    auto finish = [&] {
        if (length >= 3 && length > bestLength) {
            best = word;
            bestLength = length;
        }
        word.clear();
        length = 0;
    };
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (!isWordByte(byte)) {
            finish();
            continue;
        }
        word += c;
        // UTF-8 continuation bytes (0x80..0xBF) are not counted, so "über" has length 4.
        if (byte < 0x80 || byte > 0xBF) ++length;
    }
    finish();
    return best;
}

std::string kadKeywordId(const SearchQuery& query) {
    const std::string word = kadKeyword(query);
    // An empty word means the keyword has no word of three characters.
    if (word.empty()) throw ProtocolError("ED2K Kad search keyword is empty.");
    return md4(word);
}

// Unlike parseSearchReply, a bad entry (ID not 16 bytes, no name, negative size) is skipped alone
// rather than failing the batch.
std::vector<SearchResult> kadSearchResults(
    const std::vector<std::pair<std::string, std::vector<Tag>>>& entries, const std::string& sourceNetwork) {
    std::vector<SearchResult> results;
    for (const auto& [id, tags] : entries) {
        if (id.size() != 16) continue;
        SearchResult result;
        result.hash = id;
        std::uint64_t sizeLow = 0;
        std::uint64_t sizeHigh = 0;
        for (const Tag& tag : tags) applyResultTag(result, tag, sizeLow, sizeHigh);
        if (result.name.empty() || !completeSearchResult(result, sizeLow, sizeHigh, sourceNetwork)) continue;
        results.push_back(std::move(result));
    }
    return results;
}

}  // namespace quarn::ed2k
