#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/OptionTable.h"

namespace quarn {

// Ordered (option name, value) pairs as the command line, a configuration
// file, an input-file entry or an RPC request give them.
using OptionPairs = std::vector<std::pair<std::string, std::string>>;

// One layer of option values over an optional parent layer. Lookups fall back
// to the parents and then to the table default. Carries no lock: the global
// layer and task layers are used on the main / event-loop thread only; hand a
// flatten()ed copy to any other thread.
class Options {
public:
    explicit Options(std::shared_ptr<Options> parent = nullptr) : parent_(std::move(parent)) {}

    const std::shared_ptr<Options>& parent() const { return parent_; }
    // This layer's own values, sorted by name.
    const std::map<std::string, std::string, std::less<>>& values() const { return values_; }

    std::string get(std::string_view name) const;
    bool getBool(std::string_view name) const;
    // Reads sizes with their K/M/G suffix; 0 when the value does not parse.
    std::int64_t getInt(std::string_view name) const;
    double getDouble(std::string_view name) const;
    bool isEmpty(std::string_view name) const;
    bool contains(std::string_view name) const;

    // Translates deprecated names, ignores retired ones, rejects unknown names
    // and validates the value; throws Error BadInput.
    void set(std::string_view name, std::string_view value);
    // Appends to a List option of this layer; set() for everything else.
    void add(std::string_view name, std::string_view value);
    void addAll(const OptionPairs& pairs);
    void erase(std::string_view name);

    std::shared_ptr<Options> flatten() const;

private:
    const std::string* find(std::string_view name) const;

    std::shared_ptr<Options> parent_;
    std::map<std::string, std::string, std::less<>> values_;
};

// The value normalised for storage; throws Error BadInput naming the option.
std::string validateOptionValue(const OptionDef& row, std::string_view value);
// Logs "Option --{} is retired; {}" the first time a name is seen in the process.
void warnRetiredOption(std::string_view name, std::string_view reason);

}  // namespace quarn
