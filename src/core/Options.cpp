/*
 * Validates and stores option values in layered Options objects. set() first maps deprecated names
 * onto their replacements, drops retired ones and rejects unknown names, offering the nearest real
 * name when one stands out. It then normalises the value by the table row's type through
 * validateOptionValue. Lookups walk from this layer through its parents to the table default, and
 * flatten() folds the whole chain into one parentless layer. Retirement warnings are remembered in
 * a mutex-guarded process-wide set, so each name warns once.
 */
#include "core/Options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/Digest.h"
#include "core/Error.h"
#include "core/Log.h"
#include "core/OptionTable.h"
#include "core/Path.h"
#include "core/Text.h"

namespace quarn {
namespace {

// Edits (insertions, deletions, substitutions, swaps of neighbours) that turn `a` into `b`.
std::size_t editDistance(std::string_view a, std::string_view b) {
    // d[i][j] holds the edits turning the first i characters of `a` into the first j of `b`; row
    // and column 0 cost pure insertions or deletions.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            // A swap of two neighbours counts as one edit, so "silt" against "slit" gives 1, not
            // 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The one option a typo most likely meant: at most two edits away (one for
// short names), and no other option as near.
std::optional<std::string_view> nearestOptionName(std::string_view name) {
    // Longer names are not compared at all, which bounds the size of each table built per row.
    if (name.empty() || name.size() > 64) return std::nullopt;
    // A name of four characters or fewer, such as "spit", is suggested only one edit away.
    const std::size_t limit = name.size() <= 4 ? 1 : 2;
    std::optional<std::string_view> best;
    // Starting one past the limit means only a row within the limit can become `best`.
    std::size_t bestDistance = limit + 1;
    bool tie = false;
    for (const OptionDef& row : optionTable()) {
        const std::size_t distance = editDistance(name, row.name);
        if (distance < bestDistance) {
            best = row.name;
            bestDistance = distance;
            tie = false;
        } else if (distance == bestDistance) {
            // An equal distance marks a tie; a later strictly nearer row clears it again.
            tie = true;
        }
    }
    // Two options equally near give no suggestion rather than a guess.
    if (tie) return std::nullopt;
    return best;
}

// Never returns: fail raises the BadInput error; the value goes through printable before it
// reaches the message.
[[noreturn]] void invalid(const OptionDef& row, std::string_view value, std::string_view reason) {
    fail(ErrorCode::BadInput, "Invalid value for --{}: '{}' ({})", row.name, printable(value), reason);
}

// Bytes that would cut a value short in the C interfaces it reaches, or
// start a header line of its own on the wire.
void refuseControlBytes(const OptionDef& row, std::string_view value) {
    // The NUL check holds for every option type, ahead of any type-specific validation.
    if (value.find('\0') != std::string_view::npos) invalid(row, value, "holds a NUL byte");
    std::string_view name = row.name;
    if ((name == "user-agent" || name == "referer") && value.find_first_of("\r\n") != std::string_view::npos)
        invalid(row, value, "holds a line break");
    // Every CR must be directly followed by LF: "a\r\nb" passes, while "a\rb" or a trailing "\r"
    // is refused.
    if (name == "header") {
        // Line feeds separate headers; a CR may only end one.
        for (auto cr = value.find('\r'); cr != std::string_view::npos; cr = value.find('\r', cr + 1))
            if (cr + 1 == value.size() || value[cr + 1] != '\n')
                invalid(row, value, "holds a CR inside a header");
    }
}

std::string validateInteger(const OptionDef& row, std::string_view value) {
    std::string_view text = trim(value);
    // One leading minus is allowed; "-", "--5" and "+5" all fail the digit test, and a value out
    // of int64 range fails from_chars.
    std::string_view digits = text.substr(!text.empty() && text[0] == '-' ? 1 : 0);
    std::int64_t number = 0;
    bool allDigits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (!allDigits || ec != std::errc() || end != text.data() + text.size())
        invalid(row, value, "not an integer");
    if (number < row.minimum || number > row.maximum)
        invalid(row, value, fmt::format("expected {}..{}", row.minimum, row.maximum));
    // Stored in canonical form: " 007 " becomes "7".
    return std::to_string(number);
}

// Splits `choices` on '|'; on the last piece `bar` is npos, so substr takes the rest. With choices
// "a|b", "b" matches on the second pass.
bool isChoice(const OptionDef& row, std::string_view value) {
    std::string_view rest = row.choices;
    while (true) {
        auto bar = rest.find('|');
        if (rest.substr(0, bar) == value) return true;
        if (bar == std::string_view::npos) return false;
        rest.remove_prefix(bar + 1);
    }
}

// Guards the function-local static set below, which every thread calling warnRetiredOption shares.
std::mutex warnedMutex;
std::set<std::string, std::less<>>& warnedNames() {
    static std::set<std::string, std::less<>> names;
    return names;
}

}  // namespace

std::string validateOptionValue(const OptionDef& row, std::string_view value) {
    refuseControlBytes(row, value);
    switch (row.type) {
        case OptionType::Bool:
            if (value != "true" && value != "false") invalid(row, value, "expected true or false");
            return std::string(value);
        case OptionType::Integer:
            return validateInteger(row, value);
        case OptionType::Size: {
            // The value is stored as a plain decimal byte count, so every later read sees digits
            // only.
            auto size = parseSize(value);
            if (!size || *size < row.minimum || *size > row.maximum)
                invalid(row, value, "expected a size such as 1M");
            return std::to_string(*size);
        }
        case OptionType::Number: {
            // The trimmed text is stored; an empty value is allowed and skips the number check.
            std::string_view text = trim(value);
            if (!text.empty()) {
                auto number = parseDouble(text);
                // NaN compares false with everything, so test for "not below 0" literally.
                if (!number || !(*number >= 0)) invalid(row, value, "expected a non-negative number");
            }
            return std::string(text);
        }
        case OptionType::String:
            // Characters that a file name on common file systems cannot hold are refused in the
            // suffix.
            if (row.name == "incomplete-suffix" &&
                value.find_first_of("/\\:*?\"<>|") != std::string_view::npos)
                invalid(row, value, "expected a file name suffix such as .part");
            // A value that can never match would fail the download only after all of it came.
            if (row.name == "checksum")
                if (auto problem = checksumValueProblem(value)) invalid(row, value, *problem);
            return std::string(value);
        case OptionType::Path:
            // A file name is wanted: "." or "sub/" would fail only once data came.
            if (row.name == "out" && !value.empty() && namesDirectory(value))
                invalid(row, value, "names a directory, not a file");
            return std::string(value);
        case OptionType::List:
            return std::string(value);
        case OptionType::Choice:
            if (!isChoice(row, value)) invalid(row, value, fmt::format("expected {}", row.choices));
            return std::string(value);
    }
    // Reached only for a type value outside the enum's listed cases.
    return std::string(value);
}

void warnRetiredOption(std::string_view name, std::string_view reason) {
    std::lock_guard lock(warnedMutex);
    // emplace reports true only on first insertion, so a name seen again logs nothing.
    if (warnedNames().emplace(name).second) log::warn("Option --{} is retired; {}", name, reason);
}

const std::string* Options::find(std::string_view name) const {
    // Nearest layer first, so a task layer's value shadows its parent's.
    for (const Options* layer = this; layer; layer = layer->parent_.get()) {
        auto it = layer->values_.find(name);
        if (it != layer->values_.end()) return &it->second;
    }
    return nullptr;
}

std::string Options::get(std::string_view name) const {
    if (const std::string* value = find(name)) return *value;
    // The table default applies only to known names; an unknown name gives an empty string.
    if (const OptionDef* row = findOption(name)) return std::string(row->defaultValue);
    return {};
}

bool Options::getBool(std::string_view name) const {
    return get(name) == "true";
}

std::int64_t Options::getInt(std::string_view name) const {
    // Size suffixes are read through parseSize; an unparsable or empty value yields 0.
    return parseSize(get(name)).value_or(0);
}

double Options::getDouble(std::string_view name) const {
    return parseDouble(get(name)).value_or(0.0);
}

bool Options::isEmpty(std::string_view name) const {
    return get(name).empty();
}

bool Options::contains(std::string_view name) const {
    // Unlike get(), looks at this layer alone, not at its parents.
    return values_.find(name) != values_.end();
}

void Options::set(std::string_view name, std::string_view value) {
    if (name == "bt-require-crypto" || name == "bt-force-encryption") {
        warnRetiredOption(name, "use --bt-encryption");
        // Any value but exactly "false" sets encryption to required; "false" sets nothing at all.
        if (value != "false") set("bt-encryption", "required");
        return;
    }
    if (name == "auto-save-interval") {
        warnRetiredOption(name, "use --state-save-interval");
        set("state-save-interval", value);
        return;
    }
    if (name == "stream-max-connections") {
        warnRetiredOption(name, "use --split and --max-connection-per-server");
        set("split", value);
        set("max-connection-per-server", value);
        return;
    }
    if (isRetiredOption(name)) {
        warnRetiredOption(name, "ignored");
        return;
    }
    const OptionDef* row = findOption(name);
    if (!row) {
        if (auto near = nearestOptionName(name))
            fail(ErrorCode::BadInput, "Unknown option --{}; did you mean --{}?", name, *near);
        fail(ErrorCode::BadInput, "Unknown option --{}", name);
    }

    // Only the first port is kept: "6881-6889" and "6881,6882" both become "6881".
    if (name == "listen-port") value = value.substr(0, value.find_first_of("-,"));
    if ((name == "log-level" || name == "console-log-level")) {
        if (value == "trace")
            value = "debug";
        else if (value == "warning")
            value = "warn";
    }
    // Validation throws before anything is stored, so a refused value leaves the previous one in
    // place.
    std::string normalised = validateOptionValue(*row, value);
    auto it = values_.find(name);
    if (it != values_.end())
        it->second = std::move(normalised);
    else
        values_.emplace(std::string(name), std::move(normalised));
}

void Options::add(std::string_view name, std::string_view value) {
    const OptionDef* row = findOption(name);
    // Everything but a List row, including unknown, retired and deprecated names, takes set()'s
    // path.
    if (!row || row->type != OptionType::List) return set(name, value);
    // List values get only the control-byte check, never type validation.
    refuseControlBytes(*row, value);
    // operator[] creates the entry when missing; adding "a" then "b" stores "a\nb".
    std::string& text = values_[std::string(name)];
    if (!text.empty()) text += '\n';
    text += value;
}

void Options::addAll(const OptionPairs& pairs) {
    for (const auto& [name, value] : pairs) add(name, value);
}

void Options::erase(std::string_view name) {
    auto it = values_.find(name);
    if (it != values_.end()) values_.erase(it);
}

std::shared_ptr<Options> Options::flatten() const {
    // The root-most layer is copied first and each nearer layer overwrites it, so the result
    // matches get() for every stored name and has no parent.
    auto flat = parent_ ? parent_->flatten() : std::make_shared<Options>();
    for (const auto& [name, value] : values_) flat->values_[name] = value;
    return flat;
}

}  // namespace quarn
