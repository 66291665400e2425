/*
 * Refuses option values from a caller that would name the program's own files: its configuration
 * and state directories, its configuration, log, session and input files, and its executable. Each
 * path is resolved the way the system would reach it, following symbolic links by hand, and
 * compared to bounds built from the global options. checkCallerPaths covers path-typed options,
 * index-out renames and the out name joined to dir; checkCallerDirectory does the same for one dir
 * value.
 */
#include "core/CallerPaths.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/ConfigFile.h"
#include "core/Error.h"
#include "core/OptionTable.h"
#include "core/Options.h"
#include "core/Path.h"
#include "core/Text.h"
#include "http/StateStore.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// Prints the value through printable, so control bytes do not reach the message.
[[noreturn]] void refuseCallerValue(std::string_view name, std::string_view value, std::string_view reason) {
    fail(ErrorCode::BadInput, "Invalid value for --{}: '{}' ({})", name, printable(value), reason);
}

// Absolute, with every symbolic link followed, one that leads nowhere yet
// included: the file the system would reach, whatever way the text spells it.
fs::path callerResolvedPath(std::string_view text) {
    std::error_code ec;
    fs::path path = toPath(text);
    // A relative path is joined to the working directory; if that cannot be read, the path stays
    // relative and the walk below roots it at "/".
    if (path.is_relative()) path = fs::current_path(ec) / path;
    std::deque<fs::path> rest(path.begin(), path.end());
    fs::path done = "/";
    int links = 0;
    while (!rest.empty()) {
        const fs::path part = std::move(rest.front());
        rest.pop_front();
        // Skips the root, empty and "." parts; ".." drops one level of what is resolved so far,
        // after links, not of the spelling.
        if (part.empty() || part == "." || part == "/") continue;
        if (part == "..") {
            done = done.parent_path();
            continue;
        }
        fs::path next = done / part;
        // As many links as the system itself follows in one path.
        if (links < 40 && fs::is_symlink(fs::symlink_status(next, ec))) {
            const fs::path target = fs::read_symlink(next, ec);
            if (!ec) {
                ++links;
                if (target.is_absolute()) done = "/";
                rest.insert(rest.begin(), target.begin(), target.end());
                continue;
            }
        }
        done = std::move(next);
    }
    return done;
}

bool callerPathWithin(const fs::path& path, const fs::path& dir) {
    const fs::path relative = path.lexically_relative(dir);
    // Equal paths give ".", so the directory itself counts as within; a path elsewhere starts with
    // ".." and counts as outside.
    return !relative.empty() && *relative.begin() != "..";
}

struct CallerBound {
    const char* what;
    std::string_view owner;  // the option that names the file, if any
    fs::path path;
    bool directory;
};

std::vector<CallerBound> callerBounds(const Options& global) {
    std::vector<CallerBound> bounds;
    auto add = [&](const char* what, std::string_view owner, const std::string& text, bool directory) {
        // Empty values and "-" name no file, so they add no bound.
        if (text.empty() || text == "-") return;
        bounds.push_back({what, owner, callerResolvedPath(text), directory});
    };
    add("in the configuration directory", "", pathText(toPath(defaultConfigPath()).parent_path()), true);
    const std::string state = global.get("state-dir");
    add("in the state directory", "", state.empty() ? defaultStateDir() : state, true);
    add("the configuration file", "conf-path", global.get("conf-path"), false);
    add("the log file", "log", global.get("log"), false);
    add("the session file", "save-session", global.get("save-session"), false);
    add("the input file", "input-file", global.get("input-file"), false);
    std::error_code ec;
    // The executable's path is read from /proc; where that fails, no bound guards the program
    // itself.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) add("the program itself", "", pathText(self), false);
    return bounds;
}

void checkCallerTarget(std::string_view name, std::string_view value, const fs::path& target,
                       const std::vector<CallerBound>& bounds) {
    for (const CallerBound& bound : bounds) {
        // A directory bound refuses anything inside it, the directory included; a file bound
        // refuses only that exact resolved path.
        if (bound.directory ? !callerPathWithin(target, bound.path) : target != bound.path) continue;
        // Naming again the file the option names already changes nothing.
        if (!bound.directory && bound.owner == name) continue;
        refuseCallerValue(name, value, fmt::format("{} is {}", pathText(target), bound.what));
    }
}

}  // namespace

void refuseControlCharacters(std::string_view name, std::string_view value) {
    const bool control = std::any_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
    const OptionDef* row = findOption(name);
    if (!control || !row) return;
    // The option's own, more precise reason first.
    validateOptionValue(*row, value);
    refuseCallerValue(name, value, "holds a control character");
}

void checkCallerPaths(const Options& layer, const Options& global) {
    const auto& own = layer.values();
    // Builds no bounds at all when the layer sets neither a path option nor index-out.
    if (std::none_of(own.begin(), own.end(), [](const auto& entry) {
            const OptionDef* row = findOption(entry.first);
            return (row && row->type == OptionType::Path) || entry.first == "index-out";
        }))
        return;
    const auto bounds = callerBounds(global);
    for (const auto& [name, value] : own) {
        const OptionDef* row = findOption(name);
        // out is skipped here and checked at the end, joined to dir, since it is relative to it.
        if (!row || row->type != OptionType::Path || name == "out" || value.empty()) continue;
        checkCallerTarget(name, value, callerResolvedPath(value), bounds);
    }
    // Each renamed torrent file is a path inside "dir" like "out".
    if (own.count("index-out")) {
        const std::string dir = layer.get("dir");
        for (const std::string& line : split(layer.get("index-out"), '\n')) {
            const auto cut = line.find('=');
            if (cut == std::string::npos) continue;
            const std::string path = line.substr(cut + 1);
            // Lines without '=' are skipped; the path part must be relative and stay inside, and
            // is then resolved under dir.
            if (!isSafeRelativePath(path))
                refuseCallerValue("index-out", line, "expected a path inside --dir");
            checkCallerTarget("index-out", line, callerResolvedPath(joinPath(dir, path)), bounds);
        }
    }
    const std::string out = layer.get("out");
    const bool ownOut = own.count("out") != 0;
    // Runs only when the layer sets out, or sets dir while an out applies, since a new dir alone
    // moves an inherited out file.
    if (out.empty() || (!ownOut && own.count("dir") == 0)) return;
    if (ownOut && !isSafeRelativePath(out)) refuseCallerValue("out", out, "expected a path inside --dir");
    std::error_code ec;
    // An out that is an existing directory under dir is refused.
    if (ownOut && std::filesystem::is_directory(toPath(joinPath(layer.get("dir"), out)), ec))
        refuseCallerValue("out", out, "names a directory, not a file");
    const std::string dir = layer.get("dir");
    // The error names whichever option this layer set: a dir that moves an inherited out onto the
    // log file is reported against dir.
    checkCallerTarget(ownOut ? "out" : "dir", ownOut ? out : dir, callerResolvedPath(joinPath(dir, out)),
                      bounds);
}

bool isPickedName(const Options& task, const Options& global) {
    const std::string out = task.get("out");
    // True when out is unset or differs from the global one, so an out inherited unchanged from
    // the global options does not count.
    return out.empty() || out != global.get("out");
}

void checkCallerDirectory(std::string_view dir, const Options& global) {
    refuseControlCharacters("dir", dir);
    checkCallerTarget("dir", dir, callerResolvedPath(dir), callerBounds(global));
}

}  // namespace quarn
