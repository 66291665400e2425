#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/Digest.h"
#include "http/StateStore.h"
#include "support/Nginx.h"
#include "support/RandomBytes.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test::Nginx;
using test::NginxConfig;
using test::randomBytes;

// Polls without the usual pause: some moments worth a kill last only a few
// milliseconds (the file exists, nothing is saved yet).
bool waitClosely(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The real program killed with SIGKILL at chosen moments of a throttled
// download from a real nginx, then run again with "-c": the file must end
// byte-identical, never merely "OK".
class KilledDownloadTest : public ::testing::Test {
protected:
    KilledDownloadTest() : nginx(NginxConfig{.limitRate = "512k"}), content(randomBytes(4 * 1024 * 1024)) {
        nginx.addFile("f.bin", content);
        fs::create_directories(dir / "a");
        fs::create_directories(dir / "b");
        expected = fileDigest((nginx.root() / "f.bin").string(), "sha-256");
    }

    std::vector<std::string> arguments(std::vector<std::string> extra) const {
        std::vector<std::string> args = {"--no-conf",
                                         "--state-dir=" + (dir / "state").string(),
                                         "--console-log-level=info",
                                         "--state-save-interval=1",
                                         "-s",
                                         "4",
                                         "-x",
                                         "4"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(nginx.url("/f.bin"));
        return args;
    }

    test::ProgramRun in(const fs::path& cwd) const {
        test::ProgramRun run;
        run.env = {{"HOME", dir.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
        run.workingDirectory = cwd;
        return run;
    }

    std::int64_t savedBytes(const fs::path& file) const {
        StateStore store((dir / "state").string());
        auto row = store.loadResumeByPath(file.string());
        std::int64_t sum = 0;
        if (row) {
            for (const auto& [begin, end] : row->completedRanges) sum += end - begin;
        }
        return sum;
    }

    bool hasRow(const fs::path& file) const {
        return StateStore((dir / "state").string()).loadResumeByPath(file.string()).has_value();
    }

    // A run to be stopped at a moment of its download. Unthrottled, the moment
    // a row holds a megabyte lasts until the download ends a second later, and
    // a busy machine can let that pass unseen.
    static std::vector<std::string> slowed(std::vector<std::string> args) {
        args.push_back("--max-download-limit=512K");
        return args;
    }

    // Starts the program, waits for `moment`, kills it without warning.
    void killAt(const std::vector<std::string>& args, const fs::path& cwd,
                const std::function<bool()>& moment) {
        test::RunningProgram run(TOVRELL_BINARY, slowed(args), in(cwd));
        ASSERT_TRUE(waitClosely(moment)) << "the moment never came";
        run.signal(SIGKILL);
        EXPECT_EQ(run.wait().status, 128 + SIGKILL);
    }

    void expectWhole(const test::ProgramResult& run, const fs::path& file) const {
        EXPECT_EQ(run.status, 0) << run.err << run.out;
        ASSERT_TRUE(fs::exists(file)) << run.out;
        EXPECT_EQ(fileDigest(file.string(), "sha-256"), expected) << run.out;
    }

    test::TempDir dir;
    Nginx nginx;
    std::string content;
    std::string expected;
};

TEST_F(KilledDownloadTest, ContinueAfterAKillAtAnyMomentEndsWithTheRightFile) {
    const fs::path file = dir / "a/f.bin";
    const fs::path partial = dir / "a/f.bin.part";
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::function<bool()> moment;
    };
    const Case cases[] = {
        // The file is stretched to its full length at once; nothing is saved yet.
        {"before the first row", {}, [&] { return fs::exists(file); }},
        {"between rows", {}, [&] { return savedBytes(file) >= 1024 * 1024; }},
        {"during publishing", {"--incomplete-suffix=.part"}, [&] { return fs::exists(file); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "a");
        fs::create_directories(dir / "a");
        auto args = arguments(c.options);
        args.push_back("--dir=" + (dir / "a").string());
        killAt(args, dir.path(), c.moment);
        if (fs::exists(file) && !fs::exists(partial)) {
            EXPECT_TRUE(hasRow(file) || fs::file_size(file) == content.size())
                << "a file on disk without a row must be whole";
        }
        args.push_back("-c");
        expectWhole(test::runProgram(TOVRELL_BINARY, args, in(dir.path())), file);
        EXPECT_FALSE(fs::exists(dir / "a/f.1.bin")) << "continued, not downloaded again under a new name";
    }
}

// The first save comes with the first bytes written, not at the first round
// of saves: a run killed a few seconds after its start resumes there.
TEST_F(KilledDownloadTest, AKillSoonAfterTheStartResumesWhatWasWritten) {
    const fs::path file = dir / "a/f.bin";
    auto args = arguments({"--state-save-interval=60", "--dir=" + (dir / "a").string()});
    std::optional<std::chrono::steady_clock::time_point> seen;
    killAt(args, dir.path(), [&] {
        if (!fs::exists(file)) return false;
        if (!seen) seen = std::chrono::steady_clock::now();
        return std::chrono::steady_clock::now() - *seen > std::chrono::seconds(3);
    });
    EXPECT_GT(savedBytes(file), 0);
    const std::size_t before = nginx.requests().size();
    args.push_back("-c");
    expectWhole(test::runProgram(TOVRELL_BINARY, args, in(dir.path())), file);
    std::int64_t again = 0;
    const auto requests = nginx.requests();
    for (std::size_t i = before; i < requests.size(); ++i) again += requests[i].bytesSent;
    EXPECT_LT(again, static_cast<std::int64_t>(content.size())) << "what was written is not fetched again";
}

// Killed part-way; the server then publishes a new build of the same length,
// and the user fetches it to the name with curl. That file is not the one the
// row was kept for, and the server no longer names the row's version: "-c"
// judges it as a file without a row, whole as it is.
TEST_F(KilledDownloadTest, ContinueTakesTheNewVersionAnotherProgramFetched) {
    const fs::path a = dir / "a";
    const fs::path file = a / "f.bin";
    std::string build = content;
    build.replace(content.size() / 2, content.size() / 2, randomBytes(content.size() / 2, 92));
    struct Case {
        const char* name;
        bool sameInode;  // curl -o over the partial file, or a new file renamed over it
    };
    for (const Case& c : {Case{"curl -o over the partial file", true},
                          Case{"curl's file moved over the partial file", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(a);
        fs::create_directories(a);
        nginx.addFile("f.bin", content);
        auto args = arguments({"--dir=" + a.string()});
        killAt(args, dir.path(), [&] { return savedBytes(file) >= 1024 * 1024; });
        ASSERT_TRUE(hasRow(file));
        // Published as a publisher does it: written beside, renamed over, another time.
        nginx.addFile("f.bin.new", build);
        fs::last_write_time(nginx.root() / "f.bin.new",
                            fs::last_write_time(nginx.root() / "f.bin") + std::chrono::hours(1));
        fs::rename(nginx.root() / "f.bin.new", nginx.root() / "f.bin");
        const fs::path fetched = c.sameInode ? file : a / "f.bin.curl";
        auto curl = test::runProgram("/usr/bin/curl", {"-sS", "-o", fetched.string(), nginx.url("/f.bin")});
        ASSERT_EQ(curl.status, 0) << curl.err;
        if (!c.sameInode) fs::rename(fetched, file);

        args.push_back("-c");
        auto run = test::runProgram(TOVRELL_BINARY, args, in(dir.path()));
        EXPECT_EQ(run.status, 0) << run.err << run.out;
        EXPECT_TRUE(test::readFile(file) == build) << run.out;
        EXPECT_FALSE(fs::exists(a / "f.1.bin")) << "continued, not downloaded again under a new name";
    }
}

// The row must be found however the directory was spelled, and a download of
// the same name elsewhere must leave it alone.
TEST_F(KilledDownloadTest, ContinueFindsTheRowWhateverTheDirectorySpelling) {
    struct Run {
        fs::path cwd;
        std::vector<std::string> options;
    };
    struct Case {
        const char* name;
        Run first;
        std::optional<Run> between;  // a whole download in between
        Run again;
    };
    const fs::path a = dir / "a";
    const Case cases[] = {
        {"default dir, then absolute", {a, {}}, std::nullopt, {dir.path(), {"-d", a.string()}}},
        {"absolute, then relative with dots",
         {dir.path(), {"-d", a.string()}},
         std::nullopt,
         {dir / "b", {"-d", "../b/../a"}}},
        {"same name in another directory meanwhile", {a, {}}, Run{dir / "b", {}}, {a, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(a);
        fs::remove_all(dir / "b");
        fs::create_directories(a);
        fs::create_directories(dir / "b");
        killAt(arguments(c.first.options), c.first.cwd,
               [&] { return savedBytes(a / "f.bin") >= 1024 * 1024; });
        if (c.between) {
            expectWhole(test::runProgram(TOVRELL_BINARY, arguments(c.between->options), in(c.between->cwd)),
                        dir / "b/f.bin");
        }
        auto args = arguments(c.again.options);
        args.push_back("-c");
        auto run = test::runProgram(TOVRELL_BINARY, args, in(c.again.cwd));
        expectWhole(run, a / "f.bin");
        EXPECT_NE(run.out.find("resuming"), std::string::npos) << run.out;
    }
}

// A plain rerun does not touch the partial file, takes a new name and says
// how the partial one is resumed; one that overwrites it is not told to resume.
TEST_F(KilledDownloadTest, PlainRerunNamesThePartialFile) {
    const fs::path a = dir / "a";
    const std::string notice = ": a/f.bin is an unfinished download; run again with -c to resume it";
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* written;
        bool told;
    };
    const Case cases[] = {
        {"plain rerun", {}, "f.1.bin", true},
        {"rerun that overwrites", {"--allow-overwrite=true"}, "f.bin", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(a);
        fs::remove_all(dir / "state");
        killAt(arguments({"-d", a.string()}), dir.path(), [&] { return savedBytes(a / "f.bin") > 0; });
        auto args = arguments({"-d", a.string()});
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto run = test::runProgram(TOVRELL_BINARY, args, in(dir.path()));
        expectWhole(run, a / c.written);
        EXPECT_EQ(run.out.find(notice) != std::string::npos, c.told) << run.out;
        EXPECT_EQ(run.out.find("run again with -c") != std::string::npos, c.told) << run.out;
    }
}

// With "incomplete-suffix" the partial file is NAME.part: "-c" goes on with it
// and publishes NAME, asking nginx only for what it lacks; a plain rerun leaves
// it alone under a new name and says how it is resumed.
TEST_F(KilledDownloadTest, ContinueGoesOnWithTheSuffixedPartialFile) {
    const fs::path a = dir / "a";
    const fs::path file = a / "f.bin";
    const fs::path partial = a / "f.bin.part";
    struct Case {
        const char* name;
        int signal;
        bool plainRerun;  // a whole run without "-c" before the one with it
    };
    const Case cases[] = {
        {"Ctrl-C", SIGINT, false},
        {"kill -9", SIGKILL, false},
        {"kill -9, then a plain rerun", SIGKILL, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(a);
        fs::remove_all(dir / "state");
        fs::create_directories(a);
        auto args = arguments({"--incomplete-suffix=.part", "-d", a.string()});
        {
            test::RunningProgram run(TOVRELL_BINARY, slowed(args), in(dir.path()));
            ASSERT_TRUE(test::waitFor([&] { return run.catches(SIGINT) && savedBytes(file) >= 1024 * 1024; },
                                      std::chrono::seconds(60)));
            run.signal(c.signal);
            EXPECT_EQ(run.wait().status, c.signal == SIGKILL ? 128 + SIGKILL : 0);
        }
        ASSERT_TRUE(fs::exists(partial));
        ASSERT_FALSE(fs::exists(file));
        if (c.plainRerun) {
            const auto before = fs::last_write_time(partial);
            auto plain = test::runProgram(TOVRELL_BINARY, args, in(dir.path()));
            EXPECT_EQ(plain.status, 0) << plain.err << plain.out;
            EXPECT_NE(
                plain.out.find(": a/f.bin.part is an unfinished download; run again with -c to resume it"),
                std::string::npos)
                << plain.out;
            expectWhole(plain, a / "f.1.bin");
            EXPECT_EQ(fs::last_write_time(partial), before) << "the partial file is left alone";
        }
        const std::int64_t saved = savedBytes(file);
        const double since =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        // What nginx sent since: in all, and to every request but the first
        // from byte 0. That one learns that the file is still the one of the
        // partial file and is stopped then; what it brought meanwhile is what
        // a busy machine let through before the program could stop it.
        struct Served {
            std::int64_t all = 0;
            std::int64_t past = 0;
        };
        auto servedSince = [&] {
            Served served;
            bool first = true;
            for (const auto& r : nginx.requests()) {
                if (r.started < since) continue;
                served.all += r.bytesSent;
                if (first && r.range.starts_with("bytes=0-"))
                    first = false;
                else
                    served.past += r.bytesSent;
            }
            return served;
        };
        args.push_back("-c");
        auto run = test::runProgram(TOVRELL_BINARY, args, in(dir.path()));
        expectWhole(run, file);
        EXPECT_NE(run.out.find("resuming a/f.bin.part at"), std::string::npos) << run.out;
        EXPECT_FALSE(fs::exists(partial));
        EXPECT_FALSE(fs::exists(a / (c.plainRerun ? "f.2.bin" : "f.1.bin")))
            << "continued, not downloaded again under a new name";
        const std::int64_t missing = static_cast<std::int64_t>(content.size()) - saved;
        EXPECT_TRUE(test::waitFor([&] { return servedSince().all >= missing; }));
        EXPECT_LE(servedSince().past, missing)
            << "the other requests ask only for what the partial file lacks";
    }
}

// A download that one request covers is written from its first byte on,
// unstretched and without a row until its first save: whatever moment a kill
// comes, a file without a row holds the first bytes of the remote file and no
// more, and "-c" completes it.
TEST_F(KilledDownloadTest, ASmallDownloadWithoutARowHoldsOnlyTheFirstBytes) {
    const fs::path file = dir / "a/f.bin";
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::function<bool()> moment;
        bool rowExpected;
    };
    auto written = [&] { return fs::exists(file) && fs::file_size(file) > 0; };
    const Case cases[] = {
        {"as soon as the file exists",
         {"--state-save-interval=600"},
         [&] { return fs::exists(file); },
         false},
        {"with data before the first save", {"--state-save-interval=600"}, written, false},
        {"past its first save", {}, [&] { return savedBytes(file) > 0; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "a");
        fs::remove_all(dir / "state");
        fs::create_directories(dir / "a");
        auto args = arguments(c.options);
        args.insert(args.begin(), {"-k", "4M", "--dir=" + (dir / "a").string()});
        killAt(args, dir.path(), c.moment);
        ASSERT_TRUE(fs::exists(file));
        EXPECT_EQ(hasRow(file), c.rowExpected);
        if (!hasRow(file)) {
            std::ifstream stream(file, std::ios::binary);
            const std::string held((std::istreambuf_iterator<char>(stream)),
                                   std::istreambuf_iterator<char>());
            ASSERT_LT(held.size(), content.size()) << "a file without a row is never stretched";
            EXPECT_TRUE(held == content.substr(0, held.size())) << "a file without a row holds a prefix";
        }
        args.push_back("-c");
        expectWhole(test::runProgram(TOVRELL_BINARY, args, in(dir.path())), file);
    }
}

// A small download from start to end leaves the resume database untouched.
TEST_F(KilledDownloadTest, ASmallDownloadNeverOpensTheResumeDatabase) {
    nginx.addFile("s.bin", content.substr(0, 64 * 1024));
    const fs::path a = dir / "a";
    auto args = arguments({"--dir=" + a.string()});
    args.back() = nginx.url("/s.bin");
    auto run = test::runProgram(TOVRELL_BINARY, args, in(dir.path()));
    EXPECT_EQ(run.status, 0) << run.err << run.out;
    EXPECT_EQ(fs::file_size(a / "s.bin"), 64u * 1024);
    EXPECT_FALSE(fs::exists(dir / "state/stream/state.db"));
}

}  // namespace
}  // namespace quarn
