/*
 * Translates XML-RPC requests into the JSON-RPC form, and JSON-RPC replies back into XML-RPC.
 * decodeRequest feeds the whole document to expat in one call. The callbacks build a tree of Node
 * objects through Builder, which records only the first failure and stops the parser, since no
 * exception may cross expat. parseValue then turns the tree into a JSON-RPC 2.0 request, rejecting
 * malformed input with an Error. encodeResponse goes the other way, writing results through
 * encodeValue and errors as a fault struct from encodeFault.
 */
#include "rpc/XmlRpc.h"

#include <expat.h>
#include <fmt/format.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>

#include "core/Error.h"
#include "core/Text.h"

namespace quarn::rpc::xml {
namespace {

// At most 64 elements may be open at once; a 65th nested start tag fails the parse, which also
// bounds the recursion depth of parseValue.
constexpr std::size_t maxOpenElements = 64;

[[noreturn]] void reject(std::string message) {
    throw Error(ErrorCode::Failed, std::move(message));
}

// What the expat callbacks fill. No exception may leave a callback, so every
// failure is recorded here and stops the parser.
struct Builder {
    XML_Parser parser = nullptr;
    std::unique_ptr<Node> root;
    std::string error;
    std::vector<Node*> open;

    // Keeps only the first message, so the reported reason is the one that stopped the parser;
    // XML_FALSE makes the stop final rather than resumable.
    void fail(std::string message) {
        if (!error.empty()) return;
        error = std::move(message);
        XML_StopParser(parser, XML_FALSE);
    }
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char**) {
    auto& b = *static_cast<Builder*>(data);
    if (!b.error.empty()) return;
    if (b.open.size() >= maxOpenElements) return b.fail("XML-RPC document is nested too deeply");
    try {
        auto node = std::make_unique<Node>();
        node->name = name;
        // The raw pointer stays valid after the unique_ptr is moved into the tree, because moving
        // the owner does not move the Node itself.
        Node* raw = node.get();
        // The first element becomes the root; every later one is attached under the innermost
        // element still open.
        if (b.open.empty())
            b.root = std::move(node);
        else
            b.open.back()->children.push_back(std::move(node));
        b.open.push_back(raw);
    } catch (const std::bad_alloc&) {
        b.fail("Out of memory");
    }
}

void XMLCALL onEnd(void* data, const XML_Char*) {
    auto& b = *static_cast<Builder*>(data);
    if (!b.error.empty() || b.open.empty()) return;
    b.open.pop_back();
}

void XMLCALL onText(void* data, const XML_Char* text, int length) {
    auto& b = *static_cast<Builder*>(data);
    if (!b.error.empty() || b.open.empty()) return;
    try {
        // Expat can split one run of text over several calls, so text is appended, not assigned;
        // blanks between child elements also land on the enclosing element.
        b.open.back()->text.append(text, static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
        b.fail("Out of memory");
    }
}

// Entities are how a small document grows into an enormous one, and
// XML-RPC has no use for them.
void XMLCALL onEntityDeclaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                 const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Builder*>(data)->fail("XML-RPC documents must not declare entities");
}

std::optional<std::int64_t> parseXmlInteger(std::string_view text) {
    // After trim(), one leading sign is allowed and then digits only; "", "+" and "12a" all give
    // nullopt.
    text = trim(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying so the magnitude never wraps: with digit d it must be at most
        // (2^64-1-d)/10.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    constexpr auto maxMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // A negative value may reach one past INT64_MAX: "-9223372036854775808" has magnitude
        // 2^63, and 0 - magnitude in unsigned arithmetic is again 2^63, which converts to
        // INT64_MIN.
        if (magnitude > maxMagnitude + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude > maxMagnitude) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::string withoutBlanks(const std::string& text) {
    std::string result;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') result += c;
    return result;
}

}  // namespace

// Returns the first child with that name, or nullptr when there is none.
const Node* Node::child(std::string_view childName) const {
    for (const auto& c : children)
        if (c->name == childName) return c.get();
    return nullptr;
}

Json parseValue(const Node& value) {
    // A value with no typed child element is a string, taken as its raw text without trimming.
    if (value.children.empty()) return value.text;
    // Only the first child decides the type; any further children are ignored.
    const Node& typed = *value.children.front();
    const std::string& type = typed.name;
    // All three integer tags parse into a 64-bit integer, so an i4 holding a value above 2^31-1 is
    // still accepted.
    if (type == "int" || type == "i4" || type == "i8") {
        auto number = parseXmlInteger(typed.text);
        if (!number) reject(fmt::format("Invalid XML-RPC integer {}", typed.text));
        return *number;
    }
    if (type == "boolean") {
        auto text = trim(typed.text);
        // Only "0" or "1" are accepted after trimming; "true" is rejected.
        if (text != "0" && text != "1") reject(fmt::format("Invalid XML-RPC boolean {}", typed.text));
        return text == "1";
    }
    if (type == "double") {
        auto number = parseDouble(trim(typed.text));
        if (!number) reject(fmt::format("Invalid XML-RPC double {}", typed.text));
        return *number;
    }
    // Strings keep their whitespace, and dateTime.iso8601 passes through as text without any check
    // of its format.
    if (type == "string" || type == "dateTime.iso8601") return typed.text;
    if (type == "base64") return withoutBlanks(typed.text);
    if (type == "nil") return nullptr;
    if (type == "array") {
        Json array = Json::array();
        // A missing data element gives an empty array, and children of data other than value are
        // skipped.
        if (const Node* data = typed.child("data"))
            for (const auto& element : data->children)
                if (element->name == "value") array.push_back(parseValue(*element));
        return array;
    }
    if (type == "struct") {
        JsonObjectBuilder object;
        for (const auto& member : typed.children) {
            const Node* name = member->child("name");
            const Node* memberValue = member->child("value");
            // Every child of struct must be a member holding both name and value; one bad member
            // rejects the whole request.
            if (member->name != "member" || !name || !memberValue) reject("Invalid XML-RPC struct member");
            object[name->text] = parseValue(*memberValue);
        }
        return std::move(object.object());
    }
    reject(fmt::format("Unsupported XML-RPC type {}", type));
}

Json decodeRequest(std::string_view text) {
    Builder builder;
    // The parser is released with XML_ParserFree on every path, including the throws below; a null
    // parser means expat could not allocate one.
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
        XML_ParserCreate("UTF-8"), &XML_ParserFree);
    if (!parser) throw std::bad_alloc();
    builder.parser = parser.get();
    XML_SetUserData(parser.get(), &builder);
    XML_SetElementHandler(parser.get(), onStart, onEnd);
    XML_SetCharacterDataHandler(parser.get(), onText);
    XML_SetEntityDeclHandler(parser.get(), onEntityDeclaration);
    // XML_Parse takes its length as int, so longer text cannot be passed in one call.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) reject("XML-RPC document is too large");

    // XML_TRUE marks this as the final chunk, so the whole document must be in text.
    bool parsed =
        XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
    // Checked before expat's own status: when Builder::fail stopped the parse, expat only reports
    // an abort, while the recorded message says why.
    if (!builder.error.empty()) reject(builder.error);
    if (!parsed)
        reject(fmt::format("Invalid XML-RPC document: {}", XML_ErrorString(XML_GetErrorCode(parser.get()))));
    if (!builder.root || builder.root->name != "methodCall") reject("Not an XML-RPC methodCall");

    const Node* methodName = builder.root->child("methodName");
    // The name is trimmed, and a missing or blank methodName is rejected.
    std::string name = methodName ? std::string(trim(methodName->text)) : std::string();
    if (name.empty()) reject("XML-RPC methodCall has no methodName");

    Json params = Json::array();
    // Without params the request gets an empty array; each child of params must be a param holding
    // a value.
    if (const Node* list = builder.root->child("params")) {
        for (const auto& param : list->children) {
            const Node* value = param->child("value");
            if (param->name != "param" || !value) reject("Invalid XML-RPC param");
            params.push_back(parseValue(*value));
        }
    }
    Json request = Json::object();
    request["jsonrpc"] = "2.0";
    // XML-RPC carries no id, so every decoded request gets id 0.
    request["id"] = 0;
    request["method"] = std::move(name);
    request["params"] = std::move(params);
    return request;
}

void escape(std::string_view text, std::string& out) {
    std::string clean;
    // Invalid UTF-8 is replaced by its sanitized form first; clean is declared outside the branch
    // because text views it for the rest of the function.
    if (!isValidUtf8(text)) {
        clean = sanitizeUtf8(text);
        text = clean;
    }
    for (char c : text) {
        switch (c) {
            case '"':
                out += "&quot;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                // XML 1.0 cannot carry these at all, not even as references.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
                out += c;
        }
    }
}

void encodeValue(const Json& value, std::string& out) {
    out += "<value>";
    switch (value.type()) {
        case Json::value_t::null:
            // JSON null is written as an empty string, not as nil.
            out += "<string></string>";
            break;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "<boolean>1</boolean>" : "<boolean>0</boolean>";
            break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: {
            // Values in the 32-bit range go out as int and larger ones as i8: 42 becomes
            // <int>42</int>, 3000000000 becomes <i8>3000000000</i8>.
            bool fits =
                value.is_number_unsigned()
                    ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT32_MAX)
                    : value.get<std::int64_t>() >= INT32_MIN && value.get<std::int64_t>() <= INT32_MAX;
            std::string digits = value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                                            : std::to_string(value.get<std::int64_t>());
            out += fits ? "<int>" + digits + "</int>" : "<i8>" + digits + "</i8>";
            break;
        }
        case Json::value_t::number_float: {
            double number = value.get<double>();
            // NaN and infinities have no XML-RPC form and are written as 0.
            out += "<double>" + (std::isfinite(number) ? fmt::format("{}", number) : std::string("0")) +
                   "</double>";
            break;
        }
        case Json::value_t::string:
            out += "<string>";
            escape(value.get_ref<const std::string&>(), out);
            out += "</string>";
            break;
        case Json::value_t::array:
            out += "<array><data>";
            for (const auto& element : value) encodeValue(element, out);
            out += "</data></array>";
            break;
        case Json::value_t::object:
            out += "<struct>";
            // Member names go through escape just like string values.
            for (const auto& [name, member] : value.items()) {
                out += "<member><name>";
                escape(name, out);
                out += "</name>";
                encodeValue(member, out);
                out += "</member>";
            }
            out += "</struct>";
            break;
        // Any other JSON type, such as binary, is written as an empty string.
        default:
            out += "<string></string>";
            break;
    }
    out += "</value>";
}

Json encodeFault(const Json& error) {
    Json fault = Json::object();
    auto code = error.is_object() ? error.find("code") : error.end();
    auto message = error.is_object() ? error.find("message") : error.end();
    // An absent or non-integer code becomes faultCode 1 and an absent or non-string message an
    // empty faultString; both apply when error is not an object.
    fault["faultCode"] = code != error.end() && code->is_number_integer() ? code->get<std::int64_t>() : 1;
    fault["faultString"] = message != error.end() && message->is_string() ? message->get<std::string>() : "";
    return fault;
}

std::string encodeResponse(const Json& response, bool multicall) {
    std::string out = "<?xml version=\"1.0\"?><methodResponse>";
    // Success means an object without "error"; a missing result becomes null, which encodeValue
    // writes as an empty string. The const operator[] is only reached after contains() has
    // confirmed the key.
    if (response.is_object() && !response.contains("error")) {
        Json value = response.contains("result") ? response["result"] : Json();
        // In a multicall result, each entry that is an object is rewritten as a
        // faultCode/faultString struct; other entries are left as they are.
        if (multicall && value.is_array())
            for (auto& entry : value)
                if (entry.is_object()) entry = encodeFault(entry);
        out += "<params><param>";
        encodeValue(value, out);
        out += "</param></params>";
    } else {
        out += "<fault>";
        // A response that is not an object, or that carries "error", becomes a fault; a non-object
        // response gives faultCode 1 with an empty faultString.
        encodeValue(encodeFault(response.is_object() ? response["error"] : Json()), out);
        out += "</fault>";
    }
    out += "</methodResponse>";
    return out;
}

}  // namespace quarn::rpc::xml
