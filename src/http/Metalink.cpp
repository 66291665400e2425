/*
 * Parses Metalink 4 XML with expat and turns each `file` element into an `Entry`. The parser
 * reports names as "namespace local", and `Reader::stack` keeps the element path so each callback
 * knows where it is. Start tags reset or record the per-file state. End tags store the trimmed
 * text, and the close of `file` runs `finishEntry`. That sorts the mirrors by priority, picks the
 * best checksum, and picks the best piece hashes whose count matches the size. Callbacks never
 * throw: they record the first refusal and stop the parser, and `parse` turns it into an `Error`
 * afterwards.
 */
#include "http/Metalink.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/Error.h"
#include "core/Path.h"
#include "core/Text.h"
#include "core/Uri.h"

namespace quarn::metalink {
namespace {

constexpr std::string_view metalink4Namespace = "urn:ietf:params:xml:ns:metalink";
constexpr std::string_view metalink3Namespace = "http://www.metalinker.org/";
// Checked before parsing. It also keeps the size within the `int` that `XML_Parse` takes.
constexpr std::size_t maxDocumentSize = 64 * 1024 * 1024;
constexpr std::size_t maxElementText = 65536;
// Given to URLs without a valid priority, so after the stable sort they follow every URL that
// states a smaller one.
constexpr std::int64_t noPriority = 999999;

// Best first; used for the whole-file checksum and for the piece hashes.
constexpr std::array<std::string_view, 6> hashPreference{"sha-512", "sha-384", "sha-256",
                                                         "sha-224", "sha-1",   "md5"};

// One `pieces` element: its hash type, its piece length (0 when missing or unreadable), and the
// hashes in document order.
struct PieceGroup {
    std::string type;
    std::int64_t length = 0;
    std::vector<std::string> hashes;
};

// What the expat callbacks fill. No exception may leave a callback, so every
// refusal is recorded here and stops the parser.
struct Reader {
    XML_Parser parser = nullptr;
    std::vector<std::string> stack;  // local names of Metalink 4 elements, empty for foreign ones
    std::string text;
    std::string error;

    Entry entry;
    std::vector<std::pair<std::string, std::string>> hashes;
    std::vector<std::pair<std::int64_t, std::string>> urls;
    std::vector<PieceGroup> pieceGroups;
    std::string hashType;
    // The priority of the `url` element being read, set at its start tag and used at its end.
    std::int64_t priority = noPriority;
    PieceGroup pieces;

    std::vector<Entry> entries;

    void refuse(std::string message) {
        // Only the first refusal is kept; later callbacks see `error` set and do nothing.
        if (!error.empty()) return;
        error = std::move(message);
        XML_StopParser(parser, XML_FALSE);
    }

    // The whole stack equals `path`, from the root.
    bool at(std::initializer_list<std::string_view> path) const {
        // The four-iterator `std::equal` also requires equal lengths, so a deeper or shallower
        // stack never matches.
        return std::equal(stack.begin(), stack.end(), path.begin(), path.end());
    }

    void finishEntry();
};

const char* attribute(const XML_Char** attributes, std::string_view name) {
    // expat passes attributes as a null-terminated array of name/value pairs, hence the step of 2.
    for (auto it = attributes; it[0]; it += 2)
        if (name == it[0]) return it[1];
    return nullptr;
}

std::string attributeText(const XML_Char** attributes, std::string_view name) {
    const char* value = attribute(attributes, name);
    return value ? std::string(value) : std::string();
}

void Reader::finishEntry() {
    // An unsafe name refuses the whole document, even for an entry without URLs. An entry with a
    // safe name but no usable URL is dropped silently.
    if (!isSafeRelativePath(entry.name)) return refuse("Unsafe Metalink file name " + entry.name);
    if (urls.empty()) return;

    // Stable, so mirrors of equal priority keep their document order.
    std::stable_sort(urls.begin(), urls.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [priority, url] : urls) entry.urls.push_back(std::move(url));

    for (std::string_view type : hashPreference) {
        auto found =
            std::find_if(hashes.begin(), hashes.end(), [&](const auto& h) { return h.first == type; });
        if (found == hashes.end()) continue;
        entry.checksum = std::string(type) + "=" + found->second;
        break;
    }

    for (std::string_view type : hashPreference) {
        auto fits = [&](const PieceGroup& group) {
            if (group.type != type || group.length <= 0 || entry.size <= 0) return false;
            // Rounded up without `size + length - 1`, which a hostile document could overflow.
            auto count = entry.size / group.length + (entry.size % group.length != 0 ? 1 : 0);
            return group.hashes.size() == static_cast<std::size_t>(count);
        };
        auto found = std::find_if(pieceGroups.begin(), pieceGroups.end(), fits);
        if (found == pieceGroups.end()) continue;
        // The hashes are moved out; the groups are cleared again at the next `file` start tag.
        entry.pieces = PieceHashes{found->type, found->length, std::move(found->hashes)};
        break;
    }
    entries.push_back(std::move(entry));
}

void XMLCALL onStart(void* data, const XML_Char* qualified, const XML_Char** attributes) {
    auto& r = *static_cast<Reader*>(data);
    if (!r.error.empty()) return;
    try {
        std::string_view name = qualified;
        std::string_view space, local = name;
        // The parser is created with ' ' as the namespace separator; a name without a space has no
        // namespace.
        if (auto cut = name.find(' '); cut != std::string_view::npos) {
            space = name.substr(0, cut);
            local = name.substr(cut + 1);
        }
        // Only the root element is checked for the Metalink 4 namespace and the `metalink` name.
        if (r.stack.empty()) {
            if (space == metalink3Namespace) return r.refuse("Metalink 3 documents are not supported");
            if (space != metalink4Namespace || local != "metalink")
                return r.refuse("Not a Metalink 4 document");
        }
        // A foreign element pushes an empty name, so no path through it can match any `at` check,
        // and its contents are ignored.
        r.stack.emplace_back(space == metalink4Namespace ? local : std::string_view());
        // Text collects only since the latest tag, so an element's value is the text after its
        // last child.
        r.text.clear();

        if (r.at({"metalink", "file"})) {
            r.entry = Entry{};
            r.entry.name = attributeText(attributes, "name");
            r.hashes.clear();
            r.urls.clear();
            r.pieceGroups.clear();
        } else if (r.at({"metalink", "file", "hash"})) {
            r.hashType = toLower(attributeText(attributes, "type"));
        } else if (r.at({"metalink", "file", "url"})) {
            const char* priority = attribute(attributes, "priority");
            // An unreadable priority falls back to `noPriority` instead of refusing the document.
            r.priority = priority ? parseNonNegative(priority).value_or(noPriority) : noPriority;
        } else if (r.at({"metalink", "file", "pieces"})) {
            const char* length = attribute(attributes, "length");
            // An unreadable length becomes 0, which `finishEntry` never accepts for a group.
            r.pieces = PieceGroup{toLower(attributeText(attributes, "type")),
                                  length ? parseNonNegative(length).value_or(0) : 0,
                                  {}};
        }
    } catch (const std::bad_alloc&) {
        r.refuse("Out of memory");
    }
}

void XMLCALL onEnd(void* data, const XML_Char*) {
    auto& r = *static_cast<Reader*>(data);
    // An end tag without an open element is ignored.
    if (!r.error.empty() || r.stack.empty()) return;
    try {
        std::string_view text = trim(r.text);
        if (r.at({"metalink", "file", "size"})) {
            // An unreadable size leaves -1, and then no piece group can fit.
            r.entry.size = parseNonNegative(text).value_or(-1);
        } else if (r.at({"metalink", "file", "hash"})) {
            // Uses the type lowered at the start tag. Several hashes of one type may be kept;
            // `finishEntry` takes the first.
            r.hashes.emplace_back(r.hashType, toLower(text));
        } else if (r.at({"metalink", "file", "pieces", "hash"})) {
            r.pieces.hashes.push_back(toLower(text));
        } else if (r.at({"metalink", "file", "pieces"})) {
            // The group is stored when `pieces` closes, after its child hashes were added to
            // `r.pieces`.
            r.pieceGroups.push_back(std::move(r.pieces));
            r.pieces = PieceGroup{};
        } else if (r.at({"metalink", "file", "url"})) {
            auto uri = parseUri(text);
            // Only URLs that parse and use http, https or sftp are kept; others are skipped
            // without a refusal.
            if (uri && (uri->scheme == "http" || uri->scheme == "https" || uri->scheme == "sftp"))
                r.urls.emplace_back(r.priority, std::string(text));
        } else if (r.at({"metalink", "file"})) {
            r.finishEntry();
        }
        // Popped only after the checks above, so `at` still includes the closing element.
        r.stack.pop_back();
        r.text.clear();
    } catch (const std::bad_alloc&) {
        r.refuse("Out of memory");
    }
}

void XMLCALL onText(void* data, const XML_Char* chunk, int length) {
    auto& r = *static_cast<Reader*>(data);
    if (!r.error.empty() || length <= 0) return;
    auto size = static_cast<std::size_t>(length);
    // An oversized chunk is dropped whole; a later, smaller one may still fit.
    if (r.text.size() + size > maxElementText) return;
    try {
        r.text.append(chunk, size);
    } catch (const std::bad_alloc&) {
        r.refuse("Out of memory");
    }
}

// Entities are how a small document grows into an enormous one, and Metalink
// has no use for them.
void XMLCALL onEntityDeclaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                 const XML_Char*, const XML_Char*, const XML_Char*) {
    // Refuses any entity declaration, internal or external.
    static_cast<Reader*>(data)->refuse("Metalink documents must not declare entities");
}

[[noreturn]] void refuse(std::string message) {
    throw Error(ErrorCode::MetalinkError, std::move(message));
}

}  // namespace

std::vector<Entry> parse(std::string_view document) {
    // The parser is freed on every exit, including the throws below.
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
        XML_ParserCreateNS(nullptr, ' '), &XML_ParserFree);
    if (!parser) throw std::bad_alloc();
    Reader reader;
    reader.parser = parser.get();
    XML_SetUserData(parser.get(), &reader);
    XML_SetElementHandler(parser.get(), onStart, onEnd);
    XML_SetCharacterDataHandler(parser.get(), onText);
    XML_SetEntityDeclHandler(parser.get(), onEntityDeclaration);

    if (document.size() > maxDocumentSize) refuse("The Metalink document is too large");
    bool parsed = XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()), XML_TRUE) ==
                  XML_STATUS_OK;
    // Checked before the parse status, because a stopped parser also reports failure and the
    // recorded reason is the more precise one.
    if (!reader.error.empty()) refuse(reader.error);
    if (!parsed)
        refuse(std::string("Invalid Metalink document: ") + XML_ErrorString(XML_GetErrorCode(parser.get())));
    // Also thrown when every `file` was dropped for lacking a usable URL.
    if (reader.entries.empty()) refuse("The Metalink document has no downloadable file");
    return std::move(reader.entries);
}

bool isMetalink(std::string_view name, std::string_view contentType) {
    std::string extension = pathText(toPath(name).extension());
    // Compared without regard to case. A prefix match on the content type still accepts parameters
    // such as a charset.
    return iequals(extension, ".meta4") || iequals(extension, ".metalink") ||
           istartsWith(contentType, "application/metalink4+xml");
}

}  // namespace quarn::metalink
