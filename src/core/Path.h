#pragma once

// Paths travel through the program as UTF-8 text and meet the file system as
// std::filesystem::path. POSIX rules: a path is absolute when it starts with
// '/', and a backslash is an ordinary file-name byte.

#include <filesystem>
#include <string>
#include <string_view>

namespace quarn {

std::filesystem::path toPath(std::string_view text);
std::string pathText(const std::filesystem::path& path);
// `name` alone when it is absolute or `base` is empty, else `base`/`name`.
std::string joinPath(std::string_view base, std::string_view name);
// Lexically normalised text; two downloads writing one file have the same key.
std::string pathKey(std::string_view text);
bool samePath(std::string_view a, std::string_view b);
// `pathKey` of the path made absolute against the working directory: "./f.bin"
// and "/d/f.bin" typed in /d name the same file. Empty for an empty path.
std::string absolutePathKey(std::string_view text);
// How messages and the results table show a path: relative to the working
// directory when under it ("sub/b.bin"), else absolute; the working directory
// itself is ".". Empty for an empty path.
std::string displayPath(std::string_view text);
// A safe, portable file name made from an untrusted one; may be empty.
std::string sanitizeFileName(std::string_view name);
// A relative path a remote party chose (a document's or a torrent's file
// name), made fit to create beneath the download directory: control bytes
// become '_', and so does a leading dot of the top component, so that no
// remote name lands among the user's hidden files there. `dotted`, when
// given, tells whether that dot was replaced.
std::string remoteRelativePath(std::string_view name, bool* dotted = nullptr);
// True when the last component is empty, "." or "..": the text names a
// directory, never a file ("sub/", ".").
bool namesDirectory(std::string_view text);
// Not empty, not absolute and without a ".." component: stays inside its directory.
bool isSafeRelativePath(std::string_view text);

}  // namespace quarn
