/*
 * Checks the XML-RPC layer. decodeRequest turns a methodCall document into a JSON-RPC request with
 * id 0 and its params as a JSON array, and encodeResponse turns a JSON-RPC response back into a
 * methodResponse. The helpers call and param wrap a value in a fixed envelope for method m.
 * failure runs a decode that should throw and returns the message. Table-driven cases cover value
 * types, integer limits, entity and depth limits, and escaping, and one test counts JSON key
 * comparisons to bound the cost of a large struct.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/Error.h"
#include "rpc/XmlRpc.h"

namespace quarn::rpc::xml {
namespace {

// Every decode test uses method m. The params are spliced in raw, so a case can pass malformed
// param markup.
std::string call(const std::string& params) {
    return "<?xml version=\"1.0\"?><methodCall><methodName>m</methodName><params>" + params +
           "</params></methodCall>";
}

std::string param(const std::string& value) {
    return "<param><value>" + value + "</value></param>";
}

// Returns the sentinel "<decoded>" when nothing is thrown, so one EXPECT_EQ covers both a wrong
// message and a missing rejection.
std::string failure(const std::string& document) {
    try {
        decodeRequest(document);
    } catch (const Error& e) {
        // Every rejection must carry ErrorCode::Failed; a different code fails here even when the
        // message matches.
        EXPECT_EQ(e.code, ErrorCode::Failed);
        return e.what();
    }
    return "<decoded>";
}

TEST(XmlRpcTest, DecodesValues) {
    struct Case {
        const char* name;
        std::string value;
        Json expected;
    };
    // A value with no type element decodes as a string, as the struct case shows with "1" and "2".
    // Integers under any of int, i4 or i8 accept a sign, leading zeros and the full signed 64-bit
    // range. base64 text keeps only its non-blank characters and stays a string. Unknown children
    // of data are skipped.
    const Case cases[] = {
        {"bare text is a string", "abc", "abc"},
        {"string keeps blanks", "<string> a </string>", " a "},
        {"int trimmed", "<int> 42 </int>", 42},
        {"i4 is not limited to 32 bits", "<i4>9999999999</i4>", 9999999999LL},
        {"plus sign", "<i8>+7</i8>", 7},
        {"leading zeros", "<int>-007</int>", -7},
        {"smallest 64-bit integer", "<i8>-9223372036854775808</i8>", INT64_MIN},
        {"booleans", "<boolean>1</boolean>", true},
        {"double", "<double>-1.5</double>", -1.5},
        {"base64 without line breaks", "<base64>Zm9v\r\n YmFy\n</base64>", "Zm9vYmFy"},
        {"date unchecked", "<dateTime.iso8601>whenever</dateTime.iso8601>", "whenever"},
        {"nil", "<nil/>", nullptr},
        {"entity references replaced", "<string>a&amp;b&#65;</string>", "a&bA"},
        {"array skips strangers",
         "<array><data><value>x</value><junk/><value><int>1</int></value></data></array>",
         Json::array({"x", 1})},
        {"array without data", "<array/>", Json::array()},
        {"struct, repeated name replaces",
         "<struct><member><name>a</name><value>1</value></member>"
         "<member><name>b</name><value><nil/></value></member>"
         "<member><name>a</name><value>2</value></member></struct>",
         Json::parse(R"({"a":"2","b":null})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each value is the only param, so params must be a one-element array.
        Json request = decodeRequest(call(param(c.value)));
        EXPECT_EQ(request["params"], Json::array({c.expected}));
    }
}

TEST(XmlRpcTest, StructWithManyMembersCostsComparisonsInLineWithTheirNumber) {
    // Builds 40000 distinct names and then repeats name 0 at the end. The repeat must overwrite
    // the first member where it stands, leaving 40000 members with "last" at the front, which also
    // shows that insertion order is kept.
    constexpr std::size_t members = 40000;
    std::string value = "<struct>";
    for (std::size_t i = 0; i < members; ++i)
        value += "<member><name>" + std::to_string(i) + "</name><value>x</value></member>";
    value += "<member><name>0</name><value>last</value></member></struct>";
    const std::string document = call(param(value));
    // A counter read before and after, so only this decode's key comparisons are counted.
    const auto before = jsonKeyComparisons();
    Json request = decodeRequest(document);
    const auto comparisons = jsonKeyComparisons() - before;
    const Json& decoded = request["params"][0];
    EXPECT_EQ(decoded.size(), members);
    EXPECT_EQ(decoded.front(), "last");
    // Four comparisons per member, at most 160000 here. A lookup that scanned every earlier member
    // would need roughly 40000 squared over 2, about 800 million.
    EXPECT_LE(comparisons, 4 * members);
}

TEST(XmlRpcTest, RefusesBadDocuments) {
    // Elements that a call does not use still count towards the depth.
    auto nested = [](int depth) {
        std::string open = "<methodCall><methodName>m</methodName>", close = "</methodCall>";
        for (int i = 1; i < depth; ++i) {
            open += "<x>";
            close = "</x>" + close;
        }
        return open + close;
    };
    struct Case {
        const char* name;
        std::string document;
        std::string message;
    };
    // An integer must be one optional sign and then digits within the signed 64-bit range, so
    // -2^63-1 and 2^64 both fail. A boolean refuses the word true, and a double refuses a leading
    // plus. Any entity declaration in a DOCTYPE is refused with its own message.
    const Case cases[] = {
        {"two signs", call(param("<int>+-1</int>")), "Invalid XML-RPC integer +-1"},
        {"trailing letter", call(param("<int>12a</int>")), "Invalid XML-RPC integer 12a"},
        {"empty integer", call(param("<int></int>")), "Invalid XML-RPC integer "},
        {"lone minus", call(param("<int>-</int>")), "Invalid XML-RPC integer -"},
        {"below 64 bits", call(param("<i8>-9223372036854775809</i8>")),
         "Invalid XML-RPC integer -9223372036854775809"},
        {"above 64 bits", call(param("<i8>18446744073709551616</i8>")),
         "Invalid XML-RPC integer 18446744073709551616"},
        {"boolean word", call(param("<boolean>true</boolean>")), "Invalid XML-RPC boolean true"},
        {"double with plus", call(param("<double>+1</double>")), "Invalid XML-RPC double +1"},
        {"unknown type", call(param("<float>1</float>")), "Unsupported XML-RPC type float"},
        {"bad member", call(param("<struct><member><name>a</name></member></struct>")),
         "Invalid XML-RPC struct member"},
        {"bad param", call("<value>1</value>"), "Invalid XML-RPC param"},
        {"response as root", "<methodResponse/>", "Not an XML-RPC methodCall"},
        {"blank method name", "<methodCall><methodName>  </methodName></methodCall>",
         "XML-RPC methodCall has no methodName"},
        {"no method name", "<methodCall/>", "XML-RPC methodCall has no methodName"},
        {"not XML", "<methodCall>", "Invalid XML-RPC document: no element found"},
        {"billion laughs",
         "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>"
         "<methodCall><methodName>&b;</methodName></methodCall>",
         "XML-RPC documents must not declare entities"},
        {"65 open elements", nested(65), "XML-RPC document is nested too deeply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure(c.document), c.message);
    }
    // Depth 64 decodes and depth 65 is refused, which pins the limit exactly.
    EXPECT_EQ(failure(nested(64)), "<decoded>");
}

// Blanks before the root are accepted, the method name is trimmed, and the text form orders keys
// as jsonrpc, id, method, params.
TEST(XmlRpcTest, DecodedRequestIsAJsonRpcCall) {
    EXPECT_EQ(
        toJsonText(decodeRequest(" <methodCall><methodName> quarn.getVersion </methodName></methodCall>")),
        R"({"jsonrpc":"2.0","id":0,"method":"quarn.getVersion","params":[]})");
}

TEST(XmlRpcTest, EncodesResponses) {
    // Builds a success response carrying the given result.
    auto result = [](Json value) {
        Json r = Json::object();
        r["id"] = 0;
        r["jsonrpc"] = "2.0";
        r["result"] = std::move(value);
        return r;
    };
    const std::string head = "<?xml version=\"1.0\"?><methodResponse><params><param><value>";
    const std::string tail = "</value></param></params></methodResponse>";
    struct Case {
        const char* name;
        Json response;
        bool multicall;
        std::string body;
    };
    // Null encodes as an empty string. Integers in the signed 32-bit range use int, and all others
    // use i8, including values above the signed 64-bit maximum. NaN encodes as 0. Control
    // characters other than tab are dropped, and the invalid byte 0xFF becomes U+FFFD. Struct
    // members keep insertion order.
    const Case cases[] = {
        {"null", result(nullptr), false, "<string></string>"},
        {"int range", result(Json::array({2147483647, -2147483648LL, 2147483648LL, 18446744073709551615ULL})),
         false,
         "<array><data><value><int>2147483647</int></value><value><int>-2147483648</int></value>"
         "<value><i8>2147483648</i8></value><value><i8>18446744073709551615</i8></value></data></array>"},
        {"booleans and doubles", result(Json::array({true, false, 0.5, std::nan("")})), false,
         "<array><data><value><boolean>1</boolean></value><value><boolean>0</boolean></value>"
         "<value><double>0.5</double></value><value><double>0</double></value></data></array>"},
        {"escaping", result("<a href=\"x\">&\x01\t\xFF</a>"), false,
         "<string>&lt;a href=&quot;x&quot;&gt;&amp;\t\xEF\xBF\xBD&lt;/a&gt;</string>"},
        {"struct in order", result(Json::parse(R"({"z":"1","a&":[]})")), false,
         "<struct><member><name>z</name><value><string>1</string></value></member>"
         "<member><name>a&amp;</name><value><array><data></data></array></value></member></struct>"},
        {"multicall entries", result(Json::parse(R"([["ok"],{"code":1,"message":"boom"}])")), true,
         "<array><data><value><array><data><value><string>ok</string></value></data></array></value>"
         "<value><struct><member><name>faultCode</name><value><int>1</int></value></member>"
         "<member><name>faultString</name><value><string>boom</string></value></member></struct></value>"
         "</data></array>"},
        {"objects stay objects outside multicall", result(Json::parse(R"([{"k":"v"}])")), false,
         "<array><data><value><struct><member><name>k</name><value><string>v</string></value></member>"
         "</struct></value></data></array>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encodeResponse(c.response, c.multicall), head + c.body + tail);
    }
    // An error response becomes a fault instead of params, with code and message renamed to
    // faultCode and faultString.
    EXPECT_EQ(encodeResponse(
                  Json::parse(R"({"id":0,"jsonrpc":"2.0","error":{"code":1,"message":"No such method: x"}})"),
                  false),
              "<?xml version=\"1.0\"?><methodResponse><fault><value><struct><member><name>faultCode</name>"
              "<value><int>1</int></value></member><member><name>faultString</name><value><string>No such "
              "method: x</string></value></member></struct></value></fault></methodResponse>");
}

}  // namespace
}  // namespace quarn::rpc::xml
