#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/CommandLine.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace quarn {
namespace {

class MainIntegrationTest : public ::testing::Test {
protected:
    MainIntegrationTest() {
        std::filesystem::create_directories(home / ".config");
        std::filesystem::create_directories(xdg / "quarn");
    }

    // A home and XDG directory of our own, so that no real configuration file is read.
    test::ProgramResult run(const std::vector<std::string>& args,
                            std::optional<std::string> xdgValue = std::nullopt) {
        test::ProgramRun how;
        how.env = {{"HOME", home.string()}, {"XDG_CONFIG_HOME", xdgValue}};
        how.workingDirectory = dir.path();
        return test::runProgram(TOVRELL_BINARY, args, how);
    }

    test::TempDir dir;
    std::filesystem::path home = dir / "home";
    std::filesystem::path xdg = dir / "xdg";
};

TEST_F(MainIntegrationTest, VersionAndHelpEndWithStatusZero) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--version"}, versionText()},
        {{"-v", "--conf-path=/no/such/file"}, versionText()},  // the configuration file is not read
        {{"--help"}, helpText("#basic")},
        {{"-h#http"}, helpText("#http")},
        {{"--help=split"}, helpText("split")},
        {{"--version=false", "--help=#nothing"}, helpText("#nothing")},
        {{"--split=0", "-h"}, helpText("#basic")},  // values are not checked before help
    };
    for (const auto& [args, out] : cases) {
        SCOPED_TRACE(args.front());
        auto result = run(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, out);
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(MainIntegrationTest, NothingToDoPrintsBasicHelpAndEndsWithOne) {
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--version=false"}, {"--quiet"}}) {
        auto result = run(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, helpText("#basic"));
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(MainIntegrationTest, BadInputEndsWithItsMessageAndStatus28) {
    test::writeFile(dir / "bad.conf", "# settings\ncontinue\nmax-tries\n");
    const std::string badConf = (dir / "bad.conf").string();
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--split=0", "x"}, "Invalid value for --split: '0' (expected 1..256)"},
        {{"--no-such-option=1", "x"}, "Unknown option --no-such-option"},
        {{"x", "-y"}, "Unknown option -y"},
        {{"x", "--max-tries"}, "--max-tries requires a value"},
        {{"--conf-path", badConf, "x"}, badConf + ":3: expected name=value"},
        {{"--conf-path=" + (dir / "missing.conf").string(), "x"},
         "Cannot read configuration file " + (dir / "missing.conf").string()},
        // Endless devices are not read to their end.
        {{"--conf-path=/dev/zero", "x"}, "Cannot read configuration file /dev/zero"},
        {{"-i", "/dev/zero"}, "Cannot read input file /dev/zero"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(message);
        auto result = run(args);
        EXPECT_EQ(result.status, 28);
        EXPECT_EQ(result.err, "Exception caught: " + message + "\n");
    }
}

TEST_F(MainIntegrationTest, DefaultConfigurationFileIsFoundAndCanBeSkipped) {
    // A value the file gets wrong shows whether the file was read.
    const std::string error = "Exception caught: Invalid value for --split: '0' (expected 1..256)\n";
    test::writeFile(xdg / "quarn" / "quarn.conf", "split=0\n");
    std::filesystem::create_directories(home / ".config" / "quarn");
    test::writeFile(home / ".config" / "quarn" / "quarn.conf", "split = 0\n");

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::string> xdgValue;
        int status;
    };
    const Case cases[] = {
        {"XDG_CONFIG_HOME", {}, xdg.string(), 28},
        {"HOME when XDG_CONFIG_HOME is relative", {}, "relative", 28},
        {"HOME when XDG_CONFIG_HOME is unset", {}, std::nullopt, 28},
        {"no-conf", {"--no-conf"}, xdg.string(), 1},
        {"last no-conf decides", {"--no-conf", "--no-conf=false"}, xdg.string(), 28},
        {"no-conf false", {"--no-conf=false"}, std::nullopt, 28},
        // Each pair is checked as it is applied, so a later command-line value does not rescue the file.
        {"file value fails before the command line applies", {"--split=2"}, xdg.string(), 28},
        {"missing default file is no error", {}, (dir / "empty").string(), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run(c.args, c.xdgValue);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.status == 28 ? error : "");
    }
}

TEST_F(MainIntegrationTest, DaemonLaunchingProcessEndsWithStatusZero) {
    // The detached copy finds nothing to do and ends by itself.
    auto result = run({"--daemon"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

TEST_F(MainIntegrationTest, LogThatCannotBeOpenedEndsWithStatusOne) {
    test::writeFile(dir / "plain", "");
    auto result = run({"--log=" + (dir / "plain" / "sub" / "t.log").string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.starts_with("Exception caught: ")) << result.err;
    EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace quarn
