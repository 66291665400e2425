/*
 * Turns the argument list into option pairs and URIs, and back again. parseCommandLine reads long
 * and short forms into a CommandLine. formatCommand writes the pairs and URIs as one shell-quoted
 * line that parses back the same way. The option table decides, through findOption and
 * findShortOption, whether a bare name needs a value, and it also drives helpText. versionText
 * reports the version, enabled features and linked library versions.
 */
#include "core/CommandLine.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/crypto.h>
#include <sqlite3.h>

#include <algorithm>
#include <boost/version.hpp>
#include <cctype>
#include <iterator>
#include <libtorrent/version.hpp>

#include "core/Error.h"
#include "core/OptionTable.h"
#include "core/Text.h"
#include "core/Version.h"

namespace quarn {
namespace {

constexpr std::string_view kUsage =
    "Usage: tovrell [OPTIONS] [URI | MAGNET | TORRENT | METALINK | ED2K | HLS/DASH MANIFEST URL]...";

// A name the table knows takes no value only when it is boolean. An unknown name falls back to the
// retired boolean options, so a retired switch written bare does not take the next argument as its
// value.
bool takesNoValue(std::string_view name) {
    const OptionDef* row = findOption(name);
    return row ? row->type == OptionType::Bool : isRetiredBooleanOption(name);
}

// The placeholder shown after a long name in help, as in "--name=size". Choice rows get their
// allowed values from helpText instead.
std::string_view valueHint(const OptionDef& row) {
    switch (row.type) {
        case OptionType::Bool:
            return {};
        case OptionType::Size:
            return "=size";
        case OptionType::Path:
            return "=path";
        default:
            return "=value";
    }
}

// Must hold every tag helpText accepts: a tag missing here is reported as unknown, and the help
// footer prints this list.
constexpr std::string_view kHelpTags[] = {"#basic", "#http",  "#file", "#bittorrent", "#metalink",
                                          "#ed2k",  "#media", "#rpc",  "#advanced",   "#all"};

// A tag matches the row's group without its '#'. Any other keyword matches by substring, so "dir"
// selects every option whose name contains it.
bool selected(const OptionDef& row, std::string_view keyword) {
    if (keyword == "#all") return true;
    if (keyword.starts_with('#')) return row.group == keyword.substr(1);
    return row.name.find(keyword) != std::string_view::npos;
}

// A word stays bare only when it is non-empty and every byte is alphanumeric or one of the listed
// marks. Otherwise it is wrapped in single quotes, each inner quote written as '\'' (close,
// escaped quote, reopen). So it's becomes 'it'\''s', and an empty word becomes ''.
std::string shellWord(std::string_view word) {
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    });
    if (plain) return std::string(word);
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

std::string formatCommand(std::string_view program, const OptionPairs& options,
                          const std::vector<std::string>& uris) {
    std::string text = shellWord(program);
    for (const auto& [name, value] : options) {
        const OptionDef* row = findOption(name);
        const bool secret = row && row->has(OptionFlag::Secret) && !value.empty();
        // The "--name=value" form keeps a value that begins with '-' or holds spaces attached to
        // its option. A secret with an empty value is written empty, since there is nothing to
        // hide.
        text += " " + shellWord("--" + name + "=" + (secret ? std::string("...") : value));
    }
    // parseCommandLine takes every word after "--" as a URI, so a URI such as "-x" is not read as
    // a short option.
    if (std::any_of(uris.begin(), uris.end(), [](const std::string& uri) { return uri.starts_with('-'); }))
        text += " --";
    for (const auto& uri : uris) text += " " + shellWord(uri);
    return text;
}

// i is shared with valueFromNext, which advances it when an option consumes the following
// argument.
CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine result;
    std::size_t i = 0;
    // An option that needs a value and has none in its own argument: "help"
    // stands alone, every other one takes the next argument, whatever it is.
    auto valueFromNext = [&](std::string name, const std::string& shown) {
        if (name == "help")
            result.options.emplace_back(std::move(name), "#basic");
        else if (i + 1 < arguments.size())
            result.options.emplace_back(std::move(name), arguments[++i]);
        else
            fail(ErrorCode::BadInput, "{} requires a value", shown);
    };
    for (; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        if (arg == "--") {
            result.uris.insert(result.uris.end(), arguments.begin() + i + 1, arguments.end());
            break;
        }
        if (arg.starts_with("--")) {
            std::string_view rest = std::string_view(arg).substr(2);
            auto equals = rest.find('=');
            std::string name(rest.substr(0, equals));
            // The text after '=' is taken as written, empty included: "--dir=" sets dir to an
            // empty string.
            if (equals != std::string_view::npos) {
                result.options.emplace_back(std::move(name), std::string(rest.substr(equals + 1)));
            } else if (takesNoValue(name)) {
                result.options.emplace_back(std::move(name), "true");
            } else {
                valueFromNext(name, arg);
            }
            continue;
        }
        // A lone "-" and any word not starting with '-' are URIs.
        if (arg.size() < 2 || arg[0] != '-') {
            result.uris.push_back(arg);
            continue;
        }
        // In a cluster of short letters, each boolean letter adds "true" and the scan goes on. The
        // first letter that takes a value consumes the rest of the argument, or the next argument
        // when nothing follows, and ends the cluster. If x is boolean and y takes a value, "-xy5"
        // gives x=true, y=5.
        for (std::size_t pos = 1; pos < arg.size(); ++pos) {
            char letter = arg[pos];
            const OptionDef* row = findShortOption(letter);
            if (!row) fail(ErrorCode::BadInput, "Unknown option -{}", letter);
            std::string name(row->name);
            if (row->type == OptionType::Bool) {
                // "-c=true" is the long form's spelling on a short letter.
                if (pos + 1 < arg.size() && arg[pos + 1] == '=')
                    fail(ErrorCode::BadInput, "Unknown option {}: -{} takes no value; write -{} or --{}={}",
                         printable(arg), letter, letter, name, printable(arg.substr(pos + 2)));
                result.options.emplace_back(std::move(name), "true");
                continue;
            }
            if (pos + 1 < arg.size())
                result.options.emplace_back(std::move(name), arg.substr(pos + 1));
            else
                valueFromNext(std::move(name), std::string{'-', letter});
            break;
        }
    }
    return result;
}

std::string versionText() {
    std::string text = fmt::format("{} version {}\n", kProgramName, kVersion);
    text +=
        "\n"
        "This program is free software; you can redistribute it and/or modify\n"
        "it under the terms of the GNU General Public License as published by\n"
        "the Free Software Foundation; either version 2 of the License, or\n"
        "(at your option) any later version.\n"
        "\n";
    text += fmt::format("Enabled Features: {}\n", fmt::join(enabledFeatures(), ", "));
    // BOOST_VERSION packs three parts into one number. 108300 gives 108300/100000 = 1,
    // 108300/100%1000 = 83 and 108300%100 = 0, shown as 1.83.0.
    text += fmt::format("Libraries: libcurl/{} {} SQLite/{} Boost/{}.{}.{} libtorrent/{}\n",
                        curl_version_info(CURLVERSION_NOW)->version, OpenSSL_version(OPENSSL_VERSION),
                        sqlite3_libversion(), BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000,
                        BOOST_VERSION % 100, lt::version());
    return text;
}

std::string helpText(std::string_view keyword) {
    std::string text = std::string(kUsage) + "\n\n";
    bool any = false;
    for (const auto& row : optionTable()) {
        if (!selected(row, keyword)) continue;
        any = true;
        // Rows keep the table's order. Rows without a short letter are indented so their long
        // names line up with "-c, --name".
        if (row.shortName)
            text += fmt::format(" -{}, --{}", row.shortName, row.name);
        else
            text += fmt::format("     --{}", row.name);
        if (row.type == OptionType::Choice)
            text += fmt::format("={}", row.choices);
        else
            text += valueHint(row);
        text += fmt::format("\n        {}\n", row.help);
        if (!row.defaultValue.empty()) text += fmt::format("        Default: {}\n", row.defaultValue);
    }
    // An empty list would read as "there is nothing to say"; a tag that
    // selects nothing shows the list of tags, which says enough.
    if (!any && !keyword.starts_with('#'))
        text += fmt::format(
            "No option name contains \"{}\"; choose a tag below (--help=#all lists every option).\n",
            keyword);
    // An unknown tag selects nothing and gets this notice; the tag list follows in every case.
    if (keyword.starts_with('#') &&
        std::find(std::begin(kHelpTags), std::end(kHelpTags), keyword) == std::end(kHelpTags))
        text += fmt::format("Unknown tag {}; choose a tag below (--help=#all lists every option).\n",
                            printable(keyword));
    text += fmt::format("\nTags: {}\n", fmt::join(kHelpTags, " "));
    return text;
}

}  // namespace quarn
