/*
 * Parses ed2k links of five kinds into a Link and writes file links back out. parseLink splits the
 * text on '|' with pieces, checks the scheme and passes the fields to a parser for their kind.
 * File links go through parseFileLink, which reads the name, size and hash, then any part hashes,
 * a base32 AICH root and a source list. Server, serverlist, nodeslist and search links have fixed
 * field counts. formatFileLink does the reverse for file links, and parseEndpoint, parsePort and
 * parseHash are field parsers shared with other code; bad fields are reported by throwing
 * ProtocolError.
 */
#include "ed2k/Link.h"

#include <fmt/format.h>

#include "core/Text.h"

namespace quarn::ed2k {
namespace {

// Accepted file sizes run from 1 to 2^38 - 1 bytes; parseFileLink rejects anything outside that
// range.
constexpr std::uint64_t kMaxFileSize = (std::uint64_t{1} << 38) - 1;
// A character's index in this alphabet is its 5-bit value, for both decodeBase32 and encodeBase32.
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Unlike quarn::split, pieces keep their blanks: a link is taken byte for byte.
std::vector<std::string_view> pieces(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // The <= lets a last piece that runs to the end of the text be taken; start then passes the
    // size and the loop ends.
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        // Empty pieces are dropped, so "a||b" gives "a" and "b": an empty field shifts every field
        // after it, and a trailing separator adds nothing.
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Both slash kinds become '_', so "a/b\c" gives "a_b_c" and the name stays a single path
// component.
std::string fixSlashes(std::string name) {
    for (char& c : name) {
        if (c == '/' || c == '\\') c = '_';
    }
    return name;
}

// Letters count in either case, and each adds 5 bits; a byte is emitted whenever 8 bits are held,
// so 32 characters give exactly the 20 bytes required. Padding '=' or any other character throws.
std::string decodeBase32(std::string_view text) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        std::size_t value = kBase32.find(upper);
        if (value == std::string_view::npos) throw ProtocolError("Bad ED2K AICH hash.");
        buffer = (buffer << 5) | static_cast<unsigned>(value);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
            // An overlong text throws as soon as a 21st byte appears, without reading the rest.
            if (out.size() > 20) throw ProtocolError("Bad ED2K AICH hash.");
        }
        // Keeps only the bits not yet emitted, so the buffer never holds more than 12 bits.
        buffer &= (1u << bits) - 1;
    }
    // A short text also throws: 31 characters give 19 bytes, and leftover bits under 8 are
    // ignored.
    if (out.size() != 20) throw ProtocolError("Bad ED2K AICH hash.");
    return out;
}

// Reverses decodeBase32 with no '=' padding: 20 bytes are 160 bits, exactly 32 characters, so the
// tail step adds nothing for an AICH root.
std::string encodeBase32(std::string_view bytes) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : bytes) {
        buffer = (buffer << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += kBase32[(buffer >> bits) & 0x1F];
        }
        buffer &= (1u << bits) - 1;
    }
    // For other lengths, the remaining bits are left-aligned into one last character.
    if (bits > 0) out += kBase32[(buffer << (5 - bits)) & 0x1F];
    return out;
}

// Reads host:port[:crypt[:userhash]]; the host is percent-decoded, crypt must fit in 16 bits and
// the user hash must be 32 hex digits.
Endpoint parseSource(std::string_view item) {
    auto fields = pieces(item, ':');
    if (fields.size() < 2 || fields.size() > 4)
        throw ProtocolError(fmt::format("Bad ED2K endpoint: {}", item));
    Endpoint source;
    source.host = percentDecode(fields[0]);
    source.port = parsePort(fields[1]);
    if (fields.size() >= 3) {
        auto crypt = parseNonNegative(fields[2]);
        if (!crypt || *crypt > 0xFFFF)
            throw ProtocolError(fmt::format("Bad ED2K crypt options: {}", fields[2]));
        source.cryptOptions = static_cast<std::uint16_t>(*crypt);
    }
    if (fields.size() == 4) source.userHash = parseHash(fields[3]);
    return source;
}

Link parseFileLink(const std::vector<std::string_view>& parts) {
    if (parts.size() < 6) throw ProtocolError("Malformed ED2K file link.");
    Link link;
    link.kind = Link::Kind::File;
    link.name = fixSlashes(percentDecode(parts[2]));
    auto size = parseNonNegative(parts[3]);
    if (!size || *size < 1 || static_cast<std::uint64_t>(*size) > kMaxFileSize) {
        throw ProtocolError(fmt::format("Bad ED2K file size: {}", parts[3]));
    }
    link.size = static_cast<std::uint64_t>(*size);
    link.hash = parseHash(parts[4]);
    if (link.name.empty()) throw ProtocolError("ED2K file link has empty file name.");
    // Trailing pieces may come in any order. "/" and unknown pieces are skipped, and a repeated p=
    // appends to the hashes already read.
    for (std::size_t i = 5; i < parts.size(); ++i) {
        std::string_view piece = parts[i];
        if (piece == "/") continue;
        if (piece.starts_with("p=")) {
            auto hashes = pieces(piece.substr(2), ':');
            if (hashes.empty()) throw ProtocolError("Bad ED2K part hash list.");
            // Part hashes are not checked here against the size or the file hash.
            for (auto hash : hashes) link.partHashes.push_back(parseHash(hash));
        } else if (piece.starts_with("h=")) {
            link.aichRoot = decodeBase32(piece.substr(2));
        } else if (piece.starts_with("sources,")) {
            for (auto item : pieces(piece.substr(8), ',')) link.sources.push_back(parseSource(item));
        }
    }
    return link;
}

// Server-list, node-list and search links share one shape: kind, one text, "/".
std::string singleTextPiece(const std::vector<std::string_view>& parts, std::string_view word,
                            std::string_view what) {
    if (parts.size() != 4 || parts[3] != "/")
        throw ProtocolError(fmt::format("Malformed ED2K {} link.", word));
    std::string text = percentDecode(parts[2]);
    if (text.empty()) throw ProtocolError(fmt::format("ED2K {} link has empty {}.", word, what));
    return text;
}

}  // namespace

// Checks only the scheme, in any case; parseLink does the full check.
bool isLink(std::string_view text) {
    return istartsWith(text, "ed2k://");
}

Link parseLink(std::string_view original) {
    std::string text(original);
    // A link whose bars are all escaped as %7C, in either case, is unescaped first. Escaped bars
    // in a link that starts with a plain bar are left as they are.
    if (istartsWith(text, "ed2k://%7C"))
        text = replaceAll(replaceAll(std::move(text), "%7C", "|"), "%7c", "|");
    auto parts = pieces(text, '|');
    // The scheme matches in any case, but the kind below must match its lower-case spelling
    // exactly.
    if (parts.size() < 2 || !iequals(parts[0], "ed2k://")) throw ProtocolError("Malformed ED2K link.");
    std::string_view kind = parts[1];
    if (kind == "file") return parseFileLink(parts);
    Link link;
    if (kind == "server") {
        if (parts.size() != 5 || parts[4] != "/") throw ProtocolError("Malformed ED2K server link.");
        link.kind = Link::Kind::Server;
        link.server.host = percentDecode(parts[2]);
        link.server.port = parsePort(parts[3]);
        if (link.server.host.empty()) throw ProtocolError("ED2K server link has empty host.");
    } else if (kind == "serverlist") {
        link.kind = Link::Kind::ServerList;
        link.url = singleTextPiece(parts, "serverlist", "URL");
    } else if (kind == "nodeslist") {
        link.kind = Link::Kind::NodeList;
        link.url = singleTextPiece(parts, "nodeslist", "URL");
    } else if (kind == "search") {
        link.kind = Link::Kind::Search;
        link.name = singleTextPiece(parts, "search", "keyword");
    } else {
        throw ProtocolError(fmt::format("Unsupported ED2K link type: {}", kind));
    }
    return link;
}

std::string formatFileLink(const Link& link) {
    if (link.kind != Link::Kind::File) throw ProtocolError("Only ED2K file links can be serialized.");
    std::string out =
        fmt::format("ed2k://|file|{}|{}|{}|", percentEncode(link.name), link.size, toHex(link.hash));
    if (!link.partHashes.empty()) {
        std::vector<std::string> hex;
        for (const auto& hash : link.partHashes) hex.push_back(toHex(hash));
        out += "p=" + join(hex, ":") + "|";
    }
    if (!link.aichRoot.empty()) {
        if (link.aichRoot.size() != 20) throw ProtocolError("Bad ED2K AICH hash length.");
        out += "h=" + encodeBase32(link.aichRoot) + "|";
    }
    if (!link.sources.empty()) {
        std::vector<std::string> items;
        for (const auto& source : link.sources) {
            std::string item = fmt::format("{}:{}", percentEncode(source.host), source.port);
            if (source.cryptOptions != 0 || !source.userHash.empty())
                item += fmt::format(":{}", source.cryptOptions);
            if (!source.userHash.empty()) {
                if (source.userHash.size() != 16) throw ProtocolError("Bad ED2K hash length.");
                item += ":" + toHex(source.userHash);
            }
            items.push_back(std::move(item));
        }
        out += "sources," + join(items, ",") + "|";
    }
    return out + "/";
}

Endpoint parseEndpoint(std::string_view text) {
    // Splits at the last colon, so only the text after it is the port; an empty host or an empty
    // port throws.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
        throw ProtocolError(fmt::format("Bad ED2K endpoint: {}", text));
    }
    Endpoint endpoint;
    endpoint.host = percentDecode(text.substr(0, colon));
    endpoint.port = parsePort(text.substr(colon + 1));
    return endpoint;
}

std::uint16_t parsePort(std::string_view text) {
    bool digits = !text.empty();
    // Only digits pass, so signs, spaces and hex are rejected before parseNonNegative; "0" and
    // "65536" then fail the range check.
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    auto value = digits ? parseNonNegative(text) : std::nullopt;
    if (!value || *value < 1 || *value > 65535) throw ProtocolError(fmt::format("Bad ED2K port: {}", text));
    return static_cast<std::uint16_t>(*value);
}

std::string parseHash(std::string_view text) {
    // Text that is not exactly 32 characters fails without decoding; the 16-byte result is the
    // form Link and Endpoint hold.
    auto bytes = text.size() == 32 ? fromHex(text) : std::nullopt;
    if (!bytes) throw ProtocolError("Bad ED2K hash.");
    return *bytes;
}

}  // namespace quarn::ed2k
