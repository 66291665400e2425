/*
 * Checks setUpLogging's sinks and levels. StdoutCapture points descriptor 1 at a file so console
 * output can be read back. Each test sets LogSettings, installs logging, writes one line per level
 * and flushes. TearDown then puts back a logger with a null sink at Error, so no test keeps a file
 * open or prints into the next one. The cases cover console-only thresholds and colour, the "-"
 * path, separate file and console levels, size rotation with close-on-exec descriptors, and the
 * level names LevelFlag writes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/null_sink.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "core/Log.h"
#include "core/LogSetup.h"
#include "support/TempDir.h"

namespace quarn {
namespace {

// Points standard output at a file while it lives.
class StdoutCapture {
public:
    // Flushing first keeps anything already buffered out of the capture file. dup saves the real
    // descriptor 1, dup2 puts the file in its place, and the extra descriptor is closed because fd
    // 1 now holds the file.
    explicit StdoutCapture(const std::filesystem::path& path) : path_(path) {
        std::fflush(stdout);
        saved_ = dup(1);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        close(fd);
    }
    ~StdoutCapture() { restore(); }
    // Restores before reading, so the flush inside restore has put everything into the file first.
    std::string finish() {
        restore();
        return test::readFile(path_);
    }

private:
    // saved_ below 0 means already restored, so finish followed by the destructor puts descriptor
    // 1 back only once.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }
    std::filesystem::path path_;
    int saved_ = -1;
};

class LogSetupTest : public ::testing::Test {
protected:
    // Also called inside the rotation loop, so that the installed logger lets go of its file
    // before the temporary directory is removed.
    void TearDown() override {
        log::detail::install(
            std::make_shared<spdlog::logger>("quarn", std::make_shared<spdlog::sinks::null_sink_mt>()),
            static_cast<int>(log::Level::Error));
    }

    // Five messages, one per level from debug to error. The flush makes sure their text reaches
    // standard output or the file before the capture is read.
    void writeAllLevels() {
        log::debug("a debug line");
        log::info("an info line");
        log::notice("a notice line {}", 7);
        log::warn("a warn line");
        log::error("an error line");
        log::flush();
    }

    test::TempDir dir;
};

// Whether every descriptor of this process open on a file under `dir` is
// close-on-exec; a hook command must not inherit the log file.
bool descriptorsUnderAreCloseOnExec(const std::filesystem::path& dir, int& seen) {
    // Reads each entry under /proc/self/fd as a link to its target. rfind(..., 0) == 0 keeps only
    // targets starting with dir. seen counts those, and any that fcntl cannot read or that lack
    // FD_CLOEXEC make the result false.
    seen = 0;
    bool all = true;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (ec || target.string().rfind(dir.string(), 0) != 0) continue;
        ++seen;
        int flags = fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
        if (flags < 0 || !(flags & FD_CLOEXEC)) all = false;
    }
    return all;
}

// The console format has month/day and seconds with no year. The file format below has the full
// date and milliseconds, which is how the tests tell which pattern a sink used.
const std::regex kConsoleLine(R"(\d\d/\d\d \d\d:\d\d:\d\d \[notice\] a notice line 7\n)");
const std::regex kFileLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[debug\] a debug line\n)");

TEST_F(LogSetupTest, ConsoleAloneAtItsLevelWithoutColourOffATerminal) {
    LogSettings settings;
    settings.consoleLevel = log::Level::Notice;
    settings.fileLevel = log::Level::Debug;  // no file: does not lower the threshold
    // Colour is asked for, but standard output here is a file, so no escape byte may appear.
    settings.color = true;
    StdoutCapture capture(dir / "stdout");
    setUpLogging(settings);
    // With no file sink, fileLevel Debug does not lower the threshold, which stays at Notice.
    EXPECT_EQ(log::detail::threshold.load(), static_cast<int>(log::Level::Notice));
    writeAllLevels();
    std::string out = capture.finish();

    EXPECT_EQ(out.find("info"), std::string::npos);
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(out, match, kConsoleLine)) << out;
    EXPECT_NE(out.find("[warn] a warn line\n"), std::string::npos);
    EXPECT_NE(out.find("[error] an error line\n"), std::string::npos);
}

TEST_F(LogSetupTest, DashWritesTheFilePatternToStdoutAtTheFileLevel) {
    LogSettings settings;
    settings.path = "-";
    settings.fileLevel = log::Level::Debug;
    settings.consoleLevel = log::Level::Error;  // "quiet" does not limit the "-" sink
    StdoutCapture capture(dir / "stdout");
    setUpLogging(settings);
    writeAllLevels();
    std::string out = capture.finish();

    ASSERT_TRUE(std::regex_search(out, kFileLine)) << out;
    EXPECT_NE(out.find(" [info] an info line\n"), std::string::npos);
    // One sink only: each message once.
    EXPECT_EQ(out.find("an error line"), out.rfind("an error line"));
}

TEST_F(LogSetupTest, FileAndConsoleKeepTheirOwnLevels) {
    LogSettings settings;
    // The log file is made, its directory is not.
    std::filesystem::create_directories(dir / "logs");
    settings.path = (dir / "logs" / "tovrell.log").string();
    settings.fileLevel = log::Level::Error;
    settings.consoleLevel = log::Level::Debug;
    // 1 MiB is far above what five lines write, so this test sees no rotation.
    settings.maxSize = 1 << 20;
    settings.maxFiles = 4;
    StdoutCapture capture(dir / "stdout");
    setUpLogging(settings);
    writeAllLevels();
    std::string out = capture.finish();
    std::string file = test::readFile(dir / "logs" / "tovrell.log");

    EXPECT_NE(out.find("[debug] a debug line\n"), std::string::npos);
    EXPECT_EQ(file.find("debug"), std::string::npos);
    EXPECT_TRUE(std::regex_match(
        file, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[error\] an error line\n)")))
        << file;
}

TEST_F(LogSetupTest, RotationKeepsTheActiveFileAndOneFewerRotated) {
    // 200 lines of over 50 bytes each is several times the 1024-byte limit. The directory must end
    // with maxFiles files, each of at most 1024 bytes: the active file plus maxFiles-1 rotated
    // ones. The last line is in the active file.
    for (int maxFiles : {1, 4}) {
        SCOPED_TRACE(maxFiles);
        test::TempDir logs;
        LogSettings settings;
        settings.path = (logs / "t.log").string();
        settings.maxSize = 1024;
        settings.maxFiles = maxFiles;
        settings.consoleLevel = log::Level::Error;
        settings.fileLevel = log::Level::Notice;
        setUpLogging(settings);
        for (int i = 0; i < 200; ++i) log::notice("line {} of a log that has to rotate several times", i);
        log::flush();

        int files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(logs.path())) {
            ++files;
            EXPECT_LE(entry.file_size(), 1024u) << entry.path();
        }
        EXPECT_EQ(files, maxFiles);
        EXPECT_NE(test::readFile(logs / "t.log").find("line 199 of"), std::string::npos);
        int open = 0;
        EXPECT_TRUE(descriptorsUnderAreCloseOnExec(logs.path(), open));
        // Only the active file stays open, and it is close-on-exec.
        EXPECT_EQ(open, 1);
        TearDown();  // let go of the files before the directory goes
    }
}

TEST_F(LogSetupTest, LevelFlagNamesTheProgramLevels) {
    // spdlog level values as ints: the flag must write "debug" for 0, "notice" for 2, and "error"
    // for 4 and everything above.
    const std::pair<int, const char*> cases[] = {
        {0, "debug"}, {2, "notice"}, {4, "error"}, {5, "error"}, {6, "error"}};
    for (const auto& [level, name] : cases) {
        SCOPED_TRACE(level);
        spdlog::details::log_msg msg("quarn", static_cast<spdlog::level::level_enum>(level), "text");
        spdlog::memory_buf_t out;
        std::tm time{};
        log::LevelFlag flag;
        // Formats through a clone, as a pattern formatter would call it. The time is zeroed, and
        // only the message's level is checked in the output.
        flag.clone()->format(msg, time, out);
        EXPECT_EQ(std::string(out.data(), out.size()), name);
    }
}

}  // namespace
}  // namespace quarn
