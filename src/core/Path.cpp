/*
 * Converts between UTF-8 path text and std::filesystem::path, compares paths by their lexically
 * normalised text, and rewrites names from outside into ones fit to create. pathKey is the common
 * step: joinPath, samePath, absolutePathKey and displayPath all reach the file system through
 * toPath and pathText, and displayPath starts from the absolutePathKey result. sanitizeFileName
 * and remoteRelativePath work on a copy of their input, while isSafeRelativePath and
 * namesDirectory only inspect text.
 */
#include "core/Path.h"

#include <array>

#include "core/Text.h"

namespace quarn {
namespace {

// Byte lengths used by sanitizeFileName: the whole name, and the longest suffix, dot included,
// that is kept as an extension when the name is cut.
constexpr std::size_t kMaxFileName = 240;
constexpr std::size_t kMaxExtension = 31;

// Bytes of 0x80 and above pass, so multibyte UTF-8 names keep their characters.
bool isReservedByte(unsigned char c) {
    switch (c) {
        case '"':
        case '*':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
            return true;
        default:
            return c < 0x20 || c == 0x7F;
    }
}

// Device names stay reserved on some file systems a download may be copied to.
bool isDeviceName(std::string_view stem) {
    static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
    std::string lower = toLower(stem);
    for (auto name : kPlain) {
        if (lower == name) return true;
    }
    // Matches "com1" to "lpt9" in any case; "com0" and "com10" do not match.
    return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' &&
           lower[3] <= '9';
}

}  // namespace

std::filesystem::path toPath(std::string_view text) {
    return std::filesystem::path(std::string(text));
}

std::string pathText(const std::filesystem::path& path) {
    return path.string();
}

std::string joinPath(std::string_view base, std::string_view name) {
    auto namePath = toPath(name);
    // When base is empty, the name comes back unchanged: joinPath("", "a") is "a".
    if (namePath.is_absolute() || base.empty()) return pathText(namePath);
    return pathText(toPath(base) / namePath);
}

std::string pathKey(std::string_view text) {
    return pathText(toPath(text).lexically_normal());
}

bool samePath(std::string_view a, std::string_view b) {
    return pathKey(a) == pathKey(b);
}

std::string absolutePathKey(std::string_view text) {
    if (text.empty()) return {};
    // Most paths are absolute already; that needs no look-up of the working directory.
    if (text.front() == '/') return pathKey(text);
    std::error_code ec;
    auto absolute = std::filesystem::absolute(toPath(text), ec);
    // When the working directory cannot be read, the normalised relative text is returned, so the
    // result need not start with '/'.
    if (ec) return pathKey(text);
    return pathText(absolute.lexically_normal());
}

std::string displayPath(std::string_view text) {
    std::string absolute = absolutePathKey(text);
    // A relative fallback from absolutePathKey is shown as it is.
    if (absolute.empty() || absolute.front() != '/') return absolute;
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::current_path(ec);
    if (ec) return absolute;
    const std::filesystem::path relative = toPath(absolute).lexically_relative(base.lexically_normal());
    // A path outside the working directory yields a first component "..", so its absolute form is
    // shown instead: "/a/b" seen from "/a/c" would give "../b".
    if (relative.empty() || *relative.begin() == "..") return absolute;
    return pathText(relative);
}

std::string sanitizeFileName(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (isReservedByte(static_cast<unsigned char>(c))) c = '_';
    }
    // Text that is not valid UTF-8 is read as Latin-1 and re-encoded before the length cut, so the
    // cut counts the final bytes.
    if (!isValidUtf8(out)) out = latin1ToUtf8(out);

    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    std::size_t lead = out.find_first_not_of(' ');
    // A name of only dots and spaces, such as "...", is empty by this point and comes back empty.
    if (lead == std::string::npos) return {};
    out.erase(0, lead);

    // Only the part before the first dot is compared: "nul.txt" becomes "_nul.txt".
    if (isDeviceName(std::string_view(out).substr(0, out.find('.')))) out.insert(0, 1, '_');

    if (out.size() > kMaxFileName) {
        std::string extension;
        std::size_t dot = out.rfind('.');
        // With 250 bytes ending in ".tar.gz", the extension is ".gz" and the stem is cut to 237
        // bytes, giving 240.
        if (dot != std::string::npos && out.size() - dot <= kMaxExtension) extension = out.substr(dot);
        std::string stem = out.substr(0, kMaxFileName - extension.size());
        while (!stem.empty() && !isValidUtf8(stem)) stem.pop_back();
        out = stem + extension;
    }
    return out;
}

std::string remoteRelativePath(std::string_view name, bool* dotted) {
    std::string out(name);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '_';
    }
    std::size_t top = out.find_first_not_of('/');
    // Skips leading slashes and one "./": in "/./.git/x" the top component is ".git".
    if (top != std::string::npos && out.compare(top, 2, "./") == 0) top = out.find_first_not_of('/', top + 1);
    // ".." alone stays, for the path checks to refuse; "..ssh" is no hidden entry either.
    const std::size_t end = top == std::string::npos ? top : out.find('/', top);
    const std::string_view first =
        top == std::string::npos ? std::string_view() : std::string_view(out).substr(top, end - top);
    const bool dot = !first.empty() && first.front() == '.' && first != "..";
    // Every leading dot of that component becomes '_': ".git" gives "_git".
    for (std::size_t i = top; dot && i < out.size() && out[i] == '.'; ++i) out[i] = '_';
    if (dotted) *dotted = dot;
    return out;
}

bool namesDirectory(std::string_view text) {
    // Without a slash, npos + 1 wraps to 0 and the whole text is the last component.
    const std::string_view last = text.substr(text.find_last_of('/') + 1);
    return last.empty() || last == "." || last == "..";
}

bool isSafeRelativePath(std::string_view text) {
    if (text.empty()) return false;
    auto path = toPath(text);
    if (path.is_absolute() || path.has_root_name() || path.has_root_directory()) return false;
    for (const auto& part : path) {
        // Rejects "a/../b" too, although it stays inside lexically; "..." is an ordinary name.
        if (part == "..") return false;
    }
    return true;
}

}  // namespace quarn
