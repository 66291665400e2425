#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/CommandLine.h"
#include "core/ConfigFile.h"
#include "core/Error.h"
#include "core/Options.h"

namespace quarn {
namespace {

TEST(ConfigFileTest, ParsesLines) {
    struct Case {
        const char* name;
        const char* text;
        OptionPairs pairs;
    };
    const Case cases[] = {
        {"comments, blanks, bare boolean, trimmed pairs",
         "# comment\n\ncontinue\nsplit = 4\nheader=X-A: 1\n",
         {{"continue", "true"}, {"split", "4"}, {"header", "X-A: 1"}}},
        {"CRLF line ends and no final line feed",
         "split=4\r\n  dir=/d  \r\n\tquiet",
         {{"split", "4"}, {"dir", "/d"}, {"quiet", "true"}}},
        {"value may hold '='", "header=A=1", {{"header", "A=1"}}},
        {"empty name is left for the option store", "=x", {{"", "x"}}},
        {"retired and deprecated booleans",
         "always-resume\nbt-force-encryption",
         {{"always-resume", "true"}, {"bt-force-encryption", "true"}}},
        // Told as unknown by the option store, with the name it likely meant.
        {"bare unknown name is left for the option store", "continu", {{"continu", "true"}}},
        {"indented comment", "  # split=4", {}},
        {"empty text", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseConfig(c.text, "quarn.conf"), c.pairs);
    }
}

TEST(ConfigFileTest, BareNameOfValuedOptionFailsWithItsLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"# one\ncontinue\nmax-tries\n", "/home/u/.config/quarn/quarn.conf:3: expected name=value"},
        {"dscp", "/home/u/.config/quarn/quarn.conf:1: expected name=value"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(message);
        try {
            parseConfig(text, "/home/u/.config/quarn/quarn.conf");
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.code, ErrorCode::BadInput);
            EXPECT_STREQ(e.what(), message);
        }
    }
}

TEST(ConfigFileTest, CommandLineGoesOverTheFileAndListsCollectBoth) {
    Options options;
    options.addAll(parseConfig("header=F: 1\nsplit=2\nmax-tries=7\n", "f"));
    options.addAll(parseCommandLine({"--header=C: 1", "-s", "3"}).options);
    EXPECT_EQ(options.get("header"), "F: 1\nC: 1");
    EXPECT_EQ(options.get("split"), "3");
    EXPECT_EQ(options.get("max-tries"), "7");
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ConfigFileTest, DefaultPathFromEnvironment) {
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        const char* path;
    };
    const Case cases[] = {
        {"/xdg", "/home/u", "/xdg/quarn/quarn.conf"},
        {"relative", "/home/u", "/home/u/.config/quarn/quarn.conf"},
        {"", "/home/u", "/home/u/.config/quarn/quarn.conf"},
        {std::nullopt, "/home/u", "/home/u/.config/quarn/quarn.conf"},
        {std::nullopt, std::nullopt, "/.config/quarn/quarn.conf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(defaultConfigPath(), c.path);
    }
}

}  // namespace
}  // namespace quarn
