/*
 * Tests for the Metalink 4 reader and the check that picks out Metalink downloads. `parse` turns
 * document text into entries, each with a name, a size, mirror URLs in a fixed order, one checksum
 * string and a set of piece hashes. A refused document throws `Error` with
 * `ErrorCode::MetalinkError` and a fixed message. `isMetalink` judges a download by its name or
 * its content type. The helpers below build documents, so each case only states the part it tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/Error.h"
#include "http/Metalink.h"

namespace quarn::metalink {
namespace {

// The prolog goes between the XML declaration and the root, which lets a case put a DOCTYPE with
// entity declarations before `<metalink>`.
std::string document(const std::string& body, const std::string& prolog = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + prolog +
           "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">" + body + "</metalink>";
}

// The name is pasted in without escaping, so a case can pass an entity reference such as `&b;` or
// a climbing path straight into the attribute.
std::string file(const std::string& name, const std::string& inner) {
    return "<file name=\"" + name + "\">" + inner + "</file>";
}

// One plain http mirror, used where a file only needs a usable URL so that the document is not
// refused as having no downloadable file.
const std::string url = "<url>http://127.0.0.1/a</url>";

TEST(Metalink, ReadsEveryFileWithMirrorsInPriorityOrder) {
    auto entries =
        parse(document(file("one.iso",
                            "<size>1000</size>"
                            "<url priority=\"2\">http://127.0.0.1/two</url>"
                            "<url>https://127.0.0.1/none</url>"
                            "<url priority=\"1\">http://127.0.0.1/one-a</url>"
                            "<url location=\"de\" priority=\"1\">sftp://127.0.0.1/one-b</url>"
                            "<url priority=\"1\">ftp://127.0.0.1/dropped</url>"
                            "<url priority=\"x\">http://127.0.0.1/bad-priority</url>"
                            "<metaurl mediatype=\"torrent\">http://127.0.0.1/t.torrent</metaurl>") +
                       file("sub/dir/two.bin", "<url> http://127.0.0.1/b </url>")));

    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "one.iso");
    EXPECT_EQ(entries[0].size, 1000);
    // The order is all priority 1 URLs in document order, then priority 2, then URLs with no
    // priority or an unreadable priority (`none`, `bad-priority`), still in document order.
    EXPECT_EQ(entries[0].urls, (std::vector<std::string>{"http://127.0.0.1/one-a", "sftp://127.0.0.1/one-b",
                                                         "http://127.0.0.1/two", "https://127.0.0.1/none",
                                                         "http://127.0.0.1/bad-priority"}));
    EXPECT_EQ(entries[1].name, "sub/dir/two.bin");
    // A file without a `<size>` element reads as -1.
    EXPECT_EQ(entries[1].size, -1);
    EXPECT_EQ(entries[1].urls, std::vector<std::string>{"http://127.0.0.1/b"});
    // With no `<hash>` or `<pieces>`, the checksum string and the piece type are both empty.
    EXPECT_TRUE(entries[1].checksum.empty());
    EXPECT_TRUE(entries[1].pieces.type.empty());
}

TEST(Metalink, ChoosesTheBestKnownChecksum) {
    struct Case {
        const char* name;
        std::string hashes;
        std::string checksum;
    };
    // The upper-case digest shows that digests come out in lower case, as `sha-256=` followed by
    // 64 `a`.
    const std::string sha256(64, 'A');
    // A checksum reads `type=digest`. The type and digest are lower-cased and the digest is
    // trimmed. sha-256 wins over md5, and an unknown type gives no checksum. The first hash of a
    // type wins, and hashes inside `<pieces>` never count.
    const Case cases[] = {
        {"best of two",
         "<hash type=\"md5\">0123456789ABCDEF0123456789abcdef</hash><hash type=\"SHA-256\">" + sha256 +
             "</hash>",
         "sha-256=" + std::string(64, 'a')},
        {"only md5", "<hash type=\"md5\"> 0123456789abcdef0123456789abcdef </hash>",
         "md5=0123456789abcdef0123456789abcdef"},
        {"unknown type", "<hash type=\"sha3-256\">" + sha256 + "</hash>", ""},
        {"first of a type wins", "<hash type=\"sha-1\">aa</hash><hash type=\"sha-1\">bb</hash>", "sha-1=aa"},
        {"pieces hash is not a checksum", "<pieces type=\"sha-1\" length=\"10\"><hash>aa</hash></pieces>",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entries = parse(document(file("f", "<size>10</size>" + c.hashes + url)));
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].checksum, c.checksum);
    }
}

TEST(Metalink, TakesPieceHashesOnlyWhenTheyCoverTheSize) {
    struct Case {
        const char* name;
        std::string inner;
        std::string type;
        std::int64_t length;
        std::vector<std::string> digests;
    };
    // The digest `A1` also shows that piece digests are lower-cased.
    const std::string threeSha1 =
        "<pieces type=\"sha-1\" length=\"4\"><hash>A1</hash><hash>a2</hash><hash>a3</hash></pieces>";
    // Pieces are taken only when the count of hashes equals the size divided by the length,
    // rounded up. Size 10 with length 4 needs 3 pieces (4, 4, 2), so it fits. Size 13 needs 4
    // pieces, so 3 hashes do not fit. sha-256 with length 8 needs 2 pieces for size 10. A better
    // type that does not fit falls back to sha-1. INT64_MAX for both size and length gives exactly
    // one piece.
    const Case cases[] = {
        {"count matches, last piece short", "<size>10</size>" + threeSha1, "sha-1", 4, {"a1", "a2", "a3"}},
        {"too few hashes", "<size>13</size>" + threeSha1, "", 0, {}},
        {"no size", threeSha1, "", 0, {}},
        {"zero length",
         "<size>10</size><pieces type=\"sha-1\" length=\"0\"><hash>a1</hash></pieces>",
         "",
         0,
         {}},
        {"better type preferred",
         "<size>10</size>" + threeSha1 +
             "<pieces type=\"SHA-256\" length=\"8\"><hash>b1</hash><hash>b2</hash></pieces>",
         "sha-256",
         8,
         {"b1", "b2"}},
        {"better type that does not fit is skipped",
         "<size>10</size><pieces type=\"sha-256\" length=\"8\"><hash>b1</hash></pieces>" + threeSha1,
         "sha-1",
         4,
         {"a1", "a2", "a3"}},
        {"largest size, one huge piece",
         "<size>9223372036854775807</size><pieces type=\"sha-1\" "
         "length=\"9223372036854775807\"><hash>a1</hash></pieces>",
         "sha-1",
         INT64_MAX,
         {"a1"}},
        {"unknown type",
         "<size>4</size><pieces type=\"crc32\" length=\"4\"><hash>c1</hash></pieces>",
         "",
         0,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entries = parse(document(file("f", c.inner + url)));
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].pieces.type, c.type);
        EXPECT_EQ(entries[0].pieces.pieceLength, c.length);
        EXPECT_EQ(entries[0].pieces.digests, c.digests);
    }
}

TEST(Metalink, IgnoresForeignElementsAndTheirChildren) {
    auto entries = parse(document(
        "<x:extra xmlns:x=\"urn:example\"><file name=\"hidden\">" + url + "</file></x:extra>" +
        file("f",
             "<x:wrap xmlns:x=\"urn:example\"><url xmlns=\"urn:ietf:params:xml:ns:metalink\">"
             "http://127.0.0.1/inside-foreign</url></x:wrap>"
             "<identity>f</identity><signature mediatype=\"application/pgp-signature\">s</signature>" +
                 url) +
        file("no-http", "<url>ftp://127.0.0.1/x</url><url>magnet:?xt=urn:btih:00</url>")));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "f");
    EXPECT_EQ(entries[0].urls, std::vector<std::string>{"http://127.0.0.1/a"});
}

TEST(Metalink, RefusesBadDocuments) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    // Any entity declaration is refused, whether internal, external or parameter. A name that
    // climbs, starts with `/` or is missing refuses the whole document, even when that file has no
    // URLs. Malformed XML gives the fixed prefix followed by the XML parser's own text. The
    // `unclosed` case cuts the document to 120 characters.
    const Case cases[] = {
        {"no namespace", "<metalink>" + file("f", url) + "</metalink>", "Not a Metalink 4 document"},
        {"other namespace", "<metalink xmlns=\"urn:example\">" + file("f", url) + "</metalink>",
         "Not a Metalink 4 document"},
        {"other root", "<files xmlns=\"urn:ietf:params:xml:ns:metalink\"/>", "Not a Metalink 4 document"},
        {"Metalink 3",
         "<metalink version=\"3.0\" xmlns=\"http://www.metalinker.org/\"><files>" + file("f", url) +
             "</files></metalink>",
         "Metalink 3 documents are not supported"},
        {"entity expansion",
         document(file("&b;", url),
                  "<!DOCTYPE metalink [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"),
         "Metalink documents must not declare entities"},
        {"external entity",
         document(file("&e;", url), "<!DOCTYPE metalink [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"),
         "Metalink documents must not declare entities"},
        {"parameter entity", document(file("f", url), "<!DOCTYPE metalink [<!ENTITY % p \"x\">]>"),
         "Metalink documents must not declare entities"},
        {"climbing name", document(file("../x", url)), "Unsafe Metalink file name ../x"},
        {"climbing inside", document(file("a/../../x", url)), "Unsafe Metalink file name a/../../x"},
        {"absolute name", document(file("/etc/passwd", url)), "Unsafe Metalink file name /etc/passwd"},
        {"no name", document("<file>" + url + "</file>"), "Unsafe Metalink file name "},
        {"unsafe name without urls", document(file("f", url) + file("../y", "")),
         "Unsafe Metalink file name ../y"},
        {"only other schemes", document(file("f", "<url>ftp://127.0.0.1/f</url>")),
         "The Metalink document has no downloadable file"},
        {"no files", document(""), "The Metalink document has no downloadable file"},
        {"mismatched", document("<file name=\"f\">" + url), "Invalid Metalink document: mismatched tag"},
        {"unclosed", document(file("f", url)).substr(0, 120), "Invalid Metalink document: no element found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case must throw. `ADD_FAILURE` records a case that returned entries instead.
        try {
            parse(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.code, ErrorCode::MetalinkError);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(Metalink, RefusesADocumentAboveTheSizeLimitBeforeReadingIt) {
    std::string large = document(file("f", url));
    // The padding is spaces after the root, so the text stays well-formed and its size is 67108865
    // bytes, one byte over 64 MiB. The refusal therefore comes from the size check, before any
    // parsing.
    large.resize(64 * 1024 * 1024 + 1, ' ');
    try {
        parse(large);
        ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.code, ErrorCode::MetalinkError);
        EXPECT_STREQ(e.what(), "The Metalink document is too large");
    }
}

TEST(Metalink, RecognisesDocumentsByNameOrType) {
    struct Case {
        const char* name;
        const char* type;
        bool expected;
    };
    // A name counts when it ends in `.meta4` or `.metalink` in any case, with something before the
    // dot, so `.meta4` alone does not. A type counts when it is `application/metalink4+xml`,
    // ignoring case and any parameters. The Metalink 3 type `application/metalink+xml` does not
    // count.
    const Case cases[] = {
        {"dir/file.meta4", "", true},
        {"FILE.META4", "", true},
        {"a.Metalink", "text/plain", true},
        {"download", "application/metalink4+xml; charset=utf-8", true},
        {"download", "APPLICATION/METALINK4+XML", true},
        {"file.meta4.txt", "", false},
        {".meta4", "", false},
        {"file.meta", "", false},
        {"download", "application/metalink+xml", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.type);
        EXPECT_EQ(isMetalink(c.name, c.type), c.expected);
    }
}

}  // namespace
}  // namespace quarn::metalink
