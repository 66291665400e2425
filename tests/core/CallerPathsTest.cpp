/*
 * Tests checkCallerPaths, checkCallerDirectory and refuseControlCharacters. The fixture points
 * XDG_CONFIG_HOME into a temporary directory, creates state and download directories plus two
 * directory links, and fills a shared global Options with dir, state-dir, log and save-session.
 * Each case layers its own pairs over those globals and expects either no throw or a BadInput
 * Error whose message holds a given fragment. The control-character test needs no fixture and only
 * checks the message for each option name.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/CallerPaths.h"
#include "core/Error.h"
#include "core/Options.h"
#include "support/TempDir.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// A service's global options and its configuration directory in a
// temporary directory, with links into both kinds of directory it keeps.
class CallerPathsTest : public ::testing::Test {
protected:
    // Saves any existing XDG_CONFIG_HOME before overriding it so the destructor can put it back;
    // the cases then treat dir/config/quarn as the configuration directory.
    CallerPathsTest() {
        const char* old = std::getenv("XDG_CONFIG_HOME");
        if (old) savedConfigHome = old;
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        fs::create_directories(dir / "state");
        fs::create_directories(dir / "dl");
        // Not made yet: the link leads where a download would create it.
        fs::create_directory_symlink(dir / "config" / "quarn", dir / "to-config");
        // A relative target, resolved against the link's own directory, so the "to-state/sub" case
        // only refuses if the relative link is followed to dir/state.
        fs::create_directory_symlink("state", dir / "to-state");
        global->set("dir", (dir / "dl").string());
        global->set("state-dir", (dir / "state").string());
        global->set("log", (dir / "run.log").string());
        global->set("save-session", (dir / "session.txt").string());
    }
    // Restores the variable, or unsets it when nothing was saved, so later tests see the
    // environment they started with.
    ~CallerPathsTest() override {
        if (savedConfigHome.empty())
            ::unsetenv("XDG_CONFIG_HOME");
        else
            ::setenv("XDG_CONFIG_HOME", savedConfigHome.c_str(), 1);
    }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    test::TempDir dir;
    std::string savedConfigHome;
    // Shared so each case's Options layer falls back to these globals for any option the case does
    // not set.
    std::shared_ptr<Options> global = std::make_shared<Options>();
};

TEST_F(CallerPathsTest, PathsStayOutOfTheProgramsOwnPlaces) {
    struct Case {
        const char* name;
        OptionPairs pairs;
        const char* refusal;  // nullptr: allowed
    };
    // The running executable's own path, read from /proc, for the case in which ca-certificate
    // names the program's file.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // "a/../../x.bin" normalises to "../x.bin" and so leaves dir just as the plain case does; the
    // "to-config" link is refused although its target does not exist yet.
    const Case cases[] = {
        {"a file in a sub-directory", {{"out", "a/b.bin"}}, nullptr},
        {"a directory of the caller's choice", {{"dir", path("elsewhere")}, {"out", "x.bin"}}, nullptr},
        {"out that climbs out of dir",
         {{"out", "../x.bin"}},
         "Invalid value for --out: '../x.bin' (expected a path inside --dir)"},
        {"out that climbs out further down", {{"out", "a/../../x.bin"}}, "--out: 'a/../../x.bin'"},
        {"absolute out", {{"out", "/tmp/x.bin"}}, "--out: '/tmp/x.bin' (expected a path inside --dir)"},
        {"dir in the configuration directory",
         {{"dir", path("config/quarn")}, {"out", "quarn.conf"}},
         "is in the configuration directory"},
        {"out into the configuration directory",
         {{"dir", path("config")}, {"out", "quarn/quarn.conf"}},
         "Invalid value for --out: 'quarn/quarn.conf'"},
        {"a link to a configuration directory not made yet",
         {{"dir", path("to-config")}},
         "Invalid value for --dir"},
        {"a relative link into the state directory",
         {{"dir", path("to-state/sub")}},
         "is in the state directory"},
        {"a dotted way into the state directory",
         {{"dir", path("dl/../state")}},
         "is in the state directory"},
        {"cookies over the session file",
         {{"save-cookies", path("session.txt")}},
         "Invalid value for --save-cookies"},
        {"a cookie file read from the configuration directory",
         {{"load-cookies", path("config/quarn/cookies.txt")}},
         "is in the configuration directory"},
        {"the session file over the log", {{"save-session", path("run.log")}}, "is the log file"},
        {"the log where it already is", {{"log", path("run.log")}}, nullptr},
        {"out onto the session file",
         {{"dir", dir.path().string()}, {"out", "session.txt"}},
         "is the session file"},
        {"a certificate path that is the program", {{"ca-certificate", self}}, "is the program itself"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh layer per case keeps one case's settings from leaking into the next.
        Options layer(global);
        for (const auto& [name, value] : c.pairs) layer.set(name, value);
        try {
            // The case's layer is the caller's options and the globals are the program's own; both
            // are needed to tell whose files a path would hit.
            checkCallerPaths(layer, *global);
            EXPECT_EQ(c.refusal, nullptr) << "allowed";
        } catch (const Error& e) {
            // An unexpected refusal stops the test here with the error text, rather than going on
            // to the remaining cases.
            ASSERT_NE(c.refusal, nullptr) << e.what();
            EXPECT_EQ(e.code, ErrorCode::BadInput);
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
    }
    // A directory below the link to the not-yet-made configuration directory is refused, while an
    // unused name in the temp directory passes.
    EXPECT_THROW(checkCallerDirectory(path("to-config/sub"), *global), Error) << "a move there";
    EXPECT_NO_THROW(checkCallerDirectory(path("moved"), *global));
}

TEST(CallerValuesTest, ControlCharactersAreRefusedInTheOptionsWords) {
    struct Case {
        const char* name;
        std::string value;
        const char* refusal;  // nullptr: allowed
    };
    // Each refused value holds a byte below 0x20 or DEL; "é" shows that bytes above 0x7f pass. The
    // dir value's newline would start a second " name=value" line in the shape of an input file
    // entry.
    const Case cases[] = {
        {"dir", "/srv/dl\n on-download-complete=/tmp/x", "(holds a control character)"},
        {"out", "a\tb.bin", "Invalid value for --out: 'a\\tb.bin' (holds a control character)"},
        {"header", "X-A: 1\r\nX-B: 2", "(holds a control character)"},
        {"media-input", "{\x7f}", "(holds a control character)"},
        // The option's own reason comes first.
        {"user-agent", "x\r\ny", "(holds a line break)"},
        {"out", std::string("a\0b", 3), "(holds a NUL byte)"},
        {"dir", "/srv/dl é", nullptr},
        // Unknown names are refused later, as unknown.
        {"no-such-option", "\n", nullptr},
    };
    // Only the message is checked here, not the error code.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            refuseControlCharacters(c.name, c.value);
            EXPECT_EQ(c.refusal, nullptr) << "allowed";
        } catch (const Error& e) {
            ASSERT_NE(c.refusal, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace quarn
