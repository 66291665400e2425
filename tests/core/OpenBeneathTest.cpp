/*
 * Exercises openBeneath, moveBeneath, renameIn, checkDirectoriesBeneath, checkPlacementBeneath and
 * KeptDirectory, which open, make directories, move or rename below a given directory. They refuse
 * paths that reach the program's configuration or state directories, leave the directory, pass a
 * symbolic link, or hit linked files. The fixture points HOME into a temporary directory and
 * clears the XDG variables, so the guarded directories lie inside it, and restores the environment
 * afterwards. Results are compared with PathRefusal values or errno-style codes, and then the
 * guarded files on disk are checked to be unchanged.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/OpenBeneath.h"
#include "support/TempDir.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// HOME and XDG_* point into a temporary directory: its .config/quarn is the
// guarded configuration directory and its .local/state/tovrell the state one.
class OpenBeneathTest : public ::testing::Test {
protected:
    // The current values are saved before anything is changed, so TearDown can tell a variable
    // that was unset from one that was set to an empty string.
    void SetUp() override {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_STATE_HOME");
        // The guarded directories are made here, and the configuration file gets known content.
        // Later tests compare its bytes to detect any write that got through.
        fs::create_directories(config);
        fs::create_directories(state);
        fs::create_directories(downloads);
        test::writeFile(config / "quarn.conf", "on-download-complete=/bin/true\n");
    }
    // Each variable is put back as it was: set again if it had a value, and removed if it had
    // none.
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    // An empty dir means the downloads directory. "BODY" is written only when no error came back,
    // so readFile can prove where a permitted open landed. Any descriptor handed back is closed
    // even when an error is returned, so refused cases leak nothing.
    std::error_code open(const std::string& relative, BeneathMode how, const fs::path& dir = {}) {
        int fd = -1;
        auto ec = openBeneath(dir.empty() ? downloads.string() : dir.string(), relative, how, fd);
        if (fd >= 0) {
            if (!ec) ::write(fd, "BODY", 4);
            ::close(fd);
        }
        return ec;
    }

    test::TempDir home;
    fs::path config = home / ".config/quarn";
    fs::path state = home / ".local/state/tovrell";
    fs::path downloads = home / "downloads";

private:
    // Each entry pairs a variable name with its value before the test; nullopt means the variable
    // was unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Read-write with creation, the usual mode for a file being downloaded. Cases add O_TRUNC or
// O_APPEND to it.
constexpr int kWrite = O_RDWR | O_CREAT;

TEST_F(OpenBeneathTest, OpensBelowTheDownloadDirectoryCreatingDirectories) {
    // A false error_code means success. The missing directories a and b are made on the way.
    EXPECT_FALSE(open("a/b/file.bin", {kWrite}));
    EXPECT_EQ(test::readFile(downloads / "a/b/file.bin"), "BODY");
    // A download directory that is itself a link, as the user named it, is followed.
    fs::create_directory_symlink(downloads, home / "linked");
    // The download directory given by the caller is itself a link here, and it is followed rather
    // than refused.
    EXPECT_FALSE(open("via-link.bin", {kWrite}, home / "linked"));
    EXPECT_EQ(test::readFile(downloads / "via-link.bin"), "BODY");
}

// Sets up links into the configuration, plus a hard-linked pair of ordinary files, so each kind of
// path to a file the program must not touch is tried.
TEST_F(OpenBeneathTest, RefusesWhatLeadsToTheProgramsOwnFiles) {
    fs::create_directory_symlink(config, downloads / "lnk");
    fs::create_symlink(config / "quarn.conf", downloads / "picked.conf");
    fs::create_hard_link(config / "quarn.conf", downloads / "hard.conf");
    test::writeFile(downloads / "mine.bin", "MINE");
    fs::create_hard_link(downloads / "mine.bin", downloads / "second.bin");
    fs::create_directories(downloads / "sub");
    struct Case {
        const char* name;
        std::string dir;
        std::string relative;
        BeneathMode how;
        std::error_code expected;
    };
    // Cases marked "typed name" pass false as the third mode field. Identical paths then give
    // file_exists for a picked name but ProtectedFile for a typed one. "Picked" and "typed" are
    // the cases' own terms.
    const Case cases[] = {
        {"a link below the download directory",
         downloads.string(),
         "lnk/quarn.conf",
         {kWrite},
         PathRefusal::SymbolicLink},
        {"a dotted path into the configuration",
         home.path().string(),
         ".config/quarn/quarn.conf",
         {kWrite | O_TRUNC},
         PathRefusal::ProtectedDirectory},
        {"the configuration directory as download directory",
         config.string(),
         "quarn.conf",
         {kWrite | O_APPEND},
         PathRefusal::ProtectedDirectory},
        {"a download directory swapped for a link",
         (home / ".config").string(),
         "quarn/new.conf",
         {kWrite},
         PathRefusal::ProtectedDirectory},
        {"the state directory",
         (home / ".local/state").string(),
         "tovrell/planted.txt",
         {kWrite},
         PathRefusal::ProtectedDirectory},
        {"a link at a picked name",
         downloads.string(),
         "picked.conf",
         {kWrite | O_TRUNC},
         std::make_error_code(std::errc::file_exists)},
        {"a link at a typed name",
         downloads.string(),
         "picked.conf",
         {kWrite | O_TRUNC, 0666, false},
         PathRefusal::ProtectedFile},
        {"a hard link at a picked name",
         downloads.string(),
         "second.bin",
         {kWrite | O_APPEND},
         std::make_error_code(std::errc::file_exists)},
        {"a hard link at a typed name",
         downloads.string(),
         "hard.conf",
         {kWrite | O_TRUNC, 0666, false},
         PathRefusal::ProtectedFile},
        {"a parent component", downloads.string(), "../escape.bin", {kWrite}, PathRefusal::LeavesDirectory},
        {"a directory", downloads.string(), "sub", {kWrite}, PathRefusal::NotRegular},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open(c.relative, c.how, c.dir), c.expected);
    }
    // After all the refusals the configuration keeps its content, nothing was created in the
    // guarded or parent directories, and mine.bin was not appended through its hard link
    // second.bin.
    EXPECT_EQ(test::readFile(config / "quarn.conf"), "on-download-complete=/bin/true\n");
    EXPECT_FALSE(fs::exists(config / "new.conf"));
    EXPECT_FALSE(fs::exists(state / "planted.txt"));
    EXPECT_FALSE(fs::exists(home / "escape.bin"));
    EXPECT_EQ(test::readFile(downloads / "mine.bin"), "MINE");
}

// Before the program has made its directories, what would make them (or
// stand where they are to be made) is refused by its parent and name; other
// directories on the way there may still be made.
TEST_F(OpenBeneathTest, DirectoriesNotMadeYetAreJudgedWhereTheyWouldBeMade) {
    // With the configuration and state directories gone, refusals must rest on where those
    // directories would be made, not on what is on disk.
    fs::remove_all(config);
    fs::remove_all(home / ".local");
    struct Case {
        const char* name;
        fs::path dir;
        std::string relative;
        std::error_code expected;
    };
    // "a file in its place" refuses even a plain file named quarn directly in .config. "quarnish"
    // passes, showing that names are compared as whole components and not by prefix.
    const Case cases[] = {
        {"the configuration directory", home / ".config", "quarn/quarn.conf",
         PathRefusal::ProtectedDirectory},
        {"a file in its place", home / ".config", "quarn", PathRefusal::ProtectedDirectory},
        {"the state directory, its parents missing too", home.path(), ".local/state/tovrell/stream/state.db",
         PathRefusal::ProtectedDirectory},
        {"a file on the way to it", home / ".local/state", "tovrell", PathRefusal::ProtectedDirectory},
        {"a directory beside it", home.path(), ".local/share/app/file.bin", {}},
        {"a name that only begins the same", home / ".config", "quarnish/file.bin", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open(c.relative, {kWrite}, c.dir), c.expected);
    }
    // None of the refused opens made the protected directories as a side effect.
    EXPECT_FALSE(fs::exists(config));
    EXPECT_FALSE(fs::exists(state));
    // With false as the third argument, a path naming the future configuration directory is still
    // refused.
    EXPECT_EQ(checkDirectoriesBeneath((home / ".config").string(), "quarn/sub", false),
              make_error_code(PathRefusal::ProtectedDirectory));

    // A rename in an opened directory onto the name is refused the same way.
    int fd = -1;
    Directory at;
    // The open in .config succeeds because quarn.part is not a protected name. The Directory it
    // fills stays usable for renameIn after the descriptor is closed.
    ASSERT_FALSE(openBeneath((home / ".config").string(), "quarn.part", {kWrite}, fd, &at));
    ::close(fd);
    // The rename is refused because its target is the name where the configuration directory would
    // be made, and nothing appears there.
    EXPECT_EQ(renameIn(at, "quarn.part", "quarn", false, true),
              make_error_code(PathRefusal::ProtectedDirectory));
    EXPECT_FALSE(fs::exists(config));
}

// A move is judged as the open that makes its file would be, through
// directories not there yet, before anything is made; it makes the
// directories and renames through the descriptors it holds.
TEST_F(OpenBeneathTest, MovesAreJudgedThroughDirectoriesNotMadeYet) {
    // Both homes are removed so every move has to pass through directories that do not exist yet.
    fs::remove_all(home / ".config");
    fs::remove_all(home / ".local");
    struct Case {
        const char* name;
        fs::path dir;
        std::string relative;
        std::error_code expected;
        fs::path notMade;
    };
    // notMade names a path that must still be absent after a refusal. This shows the check ran
    // before any directory was made. Successful cases leave it empty.
    const Case cases[] = {
        {"into a configuration home not made yet", home / ".config", "quarn/quarn.conf",
         PathRefusal::ProtectedDirectory, home / ".config"},
        {"a path through it", home.path(), ".config/quarn/quarn.conf", PathRefusal::ProtectedDirectory,
         home / ".config"},
        {"a new nested directory", home / "new/a", "b/file.bin", {}, {}},
        {"beside the state directory", home / ".local/share/x", "file.bin", {}, {}},
        {"another program's configuration", home / ".config/mpv", "mpv.conf", {}, {}},
        {"a file named like the configuration directory", home / ".config", "quarn",
         PathRefusal::ProtectedDirectory, config},
        {"a file where the configuration file goes", home.path(), ".config/quarn/quarn.conf",
         PathRefusal::ProtectedDirectory, config},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The source is rewritten on each pass because a successful move takes it away.
        test::writeFile(downloads / "source", "MOVED");
        EXPECT_EQ(moveBeneath((downloads / "source").string(), c.dir.string(), c.relative), c.expected);
        // A refused move leaves the source where it was and makes nothing. A permitted one
        // delivers the same bytes to the destination.
        if (c.expected) {
            EXPECT_TRUE(fs::exists(downloads / "source"));
            EXPECT_FALSE(fs::exists(c.notMade));
        } else {
            EXPECT_EQ(test::readFile(c.dir / c.relative), "MOVED");
        }
    }
}

// A configuration home that is a link to a directory not made yet guards
// where that directory will be made.
TEST_F(OpenBeneathTest, ALinkedConfigurationHomeGuardsItsTargetBeforeItIsMade) {
    fs::remove_all(home / ".config");
    // XDG_CONFIG_HOME points at cfg, a link to the directory dots, which does not exist, so the
    // guarded directory would be dots/quarn.
    fs::create_directory_symlink(home / "dots", home / "cfg");
    ::setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
    // The target does not exist yet, but it is still guarded, both when reached through dots as
    // the download directory and when reached through home.
    EXPECT_EQ(open("quarn/quarn.conf", {kWrite}, home / "dots"), PathRefusal::ProtectedDirectory);
    EXPECT_EQ(open("dots/quarn", {kWrite}, home.path()), PathRefusal::ProtectedDirectory);
    EXPECT_EQ(checkPlacementBeneath((home / "dots/quarn").string(), "quarn.conf"),
              PathRefusal::ProtectedDirectory);
    // None of the refused calls made the configuration directory under the link target.
    EXPECT_FALSE(fs::exists(home / "dots/quarn"));
    // A sibling under the same not-yet-made target is allowed, so only the quarn component is
    // guarded.
    EXPECT_FALSE(open("dots/other/file.bin", {kWrite}, home.path()));
}

TEST_F(OpenBeneathTest, ChecksTheDirectoriesAnotherLibraryWillOpen) {
    fs::create_directory_symlink(home / ".config", downloads / "cfg");
    // With true as the third argument, the missing directories are made, and they exist
    // afterwards.
    EXPECT_EQ(checkDirectoriesBeneath(downloads.string(), "top/inner", true), std::error_code{});
    EXPECT_TRUE(fs::is_directory(downloads / "top/inner"));
    // The link component cfg is refused as SymbolicLink before its target is looked at.
    EXPECT_EQ(checkDirectoriesBeneath(downloads.string(), "cfg/quarn", false), PathRefusal::SymbolicLink);
    EXPECT_EQ(checkDirectoriesBeneath(home.path().string(), ".config/quarn", false),
              PathRefusal::ProtectedDirectory);
    // An empty relative path judges the base directory itself. It lies inside the configuration
    // directory, so it is refused even with making enabled, and deeper is never made.
    EXPECT_EQ(checkDirectoriesBeneath((config / "deeper").string(), "", true),
              PathRefusal::ProtectedDirectory);
    EXPECT_FALSE(fs::exists(config / "deeper"));
}

// The rename that finishes a file happens in the directory it was opened in,
// whatever was swapped for a link since, and judges what stands at the final name.
TEST_F(OpenBeneathTest, RenamesInTheDirectoryOnceOpened) {
    fs::create_directories(downloads / "sub");
    int fd = -1;
    Directory opened;
    // opened keeps the sub directory as it was opened. The later swap of its name must not change
    // where renameIn acts.
    ASSERT_FALSE(openBeneath(downloads.string(), "sub/file.part", {kWrite}, fd, &opened));
    ::close(fd);
    // sub is moved aside and a link to the configuration takes its name. The rename below must
    // still act in the moved directory.
    fs::rename(downloads / "sub", downloads / "moved");
    fs::create_directory_symlink(config, downloads / "sub");
    EXPECT_FALSE(renameIn(opened, "file.part", "file.bin", false, true));
    EXPECT_TRUE(fs::exists(downloads / "moved" / "file.bin"));

    test::writeFile(downloads / "moved" / "next.part", "NEXT");
    fs::create_symlink(config / "quarn.conf", downloads / "moved" / "linked.conf");
    test::writeFile(downloads / "moved" / "taken.bin", "TAKEN");
    struct Case {
        const char* name;
        const char* to;
        bool replace;
        bool picked;
        std::error_code expected;
    };
    // The cases share one source, next.part. The first three are refused and leave it in place, so
    // the last can still rename it. Reordering the cases would break this. The last case replaces
    // the link entry itself rather than writing through it.
    const Case cases[] = {
        {"a link at a picked name", "linked.conf", true, true, std::make_error_code(std::errc::file_exists)},
        {"a file kept without overwriting", "taken.bin", false, true,
         std::make_error_code(std::errc::file_exists)},
        {"a name leaving the directory", "../escape.bin", true, true, PathRefusal::LeavesDirectory},
        {"a link at a typed name is replaced as a name", "linked.conf", true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(renameIn(opened, "next.part", c.to, c.replace, c.picked), c.expected);
    }
    // taken.bin kept its content, linked.conf is now a plain file holding NEXT, and the
    // configuration directory still has only its one original file.
    EXPECT_EQ(test::readFile(downloads / "moved" / "taken.bin"), "TAKEN");
    EXPECT_EQ(test::readFile(downloads / "moved" / "linked.conf"), "NEXT");
    EXPECT_FALSE(fs::is_symlink(downloads / "moved" / "linked.conf"));
    EXPECT_EQ(test::readFile(config / "quarn.conf"), "on-download-complete=/bin/true\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(config), fs::directory_iterator()), 1);
}

// What the program's own paths are is remembered between opens; whatever
// changes where they lie afterwards (made, written anew, a directory on the
// way replaced, a link on the way pointed elsewhere) is judged by the next
// open as it stands then.
TEST_F(OpenBeneathTest, OwnPathsChangedSinceAnEarlierOpenAreJudgedAsTheyStandNow) {
    // Each case has a home of its own below the test's, where everything starts afresh.
    fs::path base;
    const std::string conf = "on-download-complete=/bin/true\n";
    // Makes the directory and writes the known configuration there. It is reused for each case's
    // home and for the extra homes in the fourth case.
    auto writeConfig = [&](const fs::path& at) {
        fs::create_directories(at);
        test::writeFile(at / "quarn.conf", conf);
    };
    struct Case {
        const char* name;
        // before may be empty and is called only when set. change is called on every case.
        std::function<void()> before;  // before the first open
        std::function<void()> change;  // between the two opens
        std::string dir;               // below the case's home
        std::string relative;
        BeneathMode how;
        std::error_code expected;
    };
    const Case cases[] = {
        {"the configuration file written anew, then hard-linked below the download directory",
         {},
         [&] {
             // Writing anew and renaming gives the configuration file a new identity. The later
             // hard link to it must still be refused, so the first open's view of the file cannot
             // be the one in use.
             test::writeFile(config / "quarn.conf.new", conf);
             fs::rename(config / "quarn.conf.new", config / "quarn.conf");
             fs::create_hard_link(config / "quarn.conf", downloads / "typed.conf");
         },
         "downloads",
         "typed.conf",
         {kWrite | O_TRUNC, 0666, false},
         PathRefusal::ProtectedFile},
        {"the state directory made, then reached through a link",
         [&] { fs::remove_all(state); },
         [&] {
             // The state directory is absent at the first open and made only afterwards, then
             // reached through a link from inside the case's home.
             fs::create_directories(state);
             fs::create_directory_symlink(state, base / "elsewhere");
         },
         "elsewhere",
         "planted.txt",
         {kWrite},
         PathRefusal::ProtectedDirectory},
        {"a directory above the configuration replaced by another",
         {},
         [&] {
             // The configuration's parent is renamed aside and a fresh one is made at the old
             // path, so the guarded directory now lies somewhere new.
             fs::rename(base / ".config", base / ".config-old");
             writeConfig(config);
             fs::create_directory_symlink(config, base / "elsewhere");
         },
         "elsewhere",
         "planted.txt",
         {kWrite},
         PathRefusal::ProtectedDirectory},
        {"a link on the way to the configuration pointed at another directory",
         [&] {
             // Both candidate configurations are made up front, and XDG_CONFIG_HOME points through
             // the link, first at first/quarn. Repointing the link later must make second/quarn
             // the guarded one.
             writeConfig(base / "first/quarn");
             writeConfig(base / "second/quarn");
             fs::create_directory_symlink(base / "first", base / "linked");
             ::setenv("XDG_CONFIG_HOME", (base / "linked").c_str(), 1);
         },
         [&] {
             fs::remove(base / "linked");
             fs::create_directory_symlink(base / "second", base / "linked");
         },
         "second/quarn",
         "planted.txt",
         {kWrite},
         PathRefusal::ProtectedDirectory},
    };
    // Each case gets its own numbered home, case1, case2 and so on, so what one case leaves behind
    // cannot affect the next.
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // HOME is moved to the new home, and XDG_CONFIG_HOME is cleared, because the fourth case
        // sets it. TearDown still restores the values from before the test.
        base = home / ("case" + std::to_string(++number));
        ::setenv("HOME", base.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        // The fixture's paths are rebound, so open() without a dir now uses this case's downloads
        // directory.
        config = base / ".config/quarn";
        state = base / ".local/state/tovrell";
        downloads = base / "downloads";
        writeConfig(config);
        fs::create_directories(state);
        fs::create_directories(downloads);
        if (c.before) c.before();
        // The first open happens before the change, so the second open is the one that has to
        // judge the changed paths.
        ASSERT_FALSE(open("first.bin", {kWrite}));
        c.change();
        EXPECT_EQ(open(c.relative, c.how, base / c.dir), c.expected);
        EXPECT_FALSE(fs::exists(base / c.dir / "planted.txt"));
        // Every quarn.conf anywhere below the case's home is checked, including the .config-old
        // copy and both candidate directories, so no write reached any of them.
        for (const auto& entry : fs::recursive_directory_iterator(base))
            if (entry.path().filename() == "quarn.conf")
                EXPECT_EQ(test::readFile(entry.path()), conf) << entry.path();
    }
}

// A save directory kept open for many files: each open still judges every
// name below it as it stands at that moment.
TEST(KeptDirectoryTest, JudgesEveryNameBelowAtEachOpen) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;  // between the two opens of out/sub/...
        std::error_code expected;
        // An empty value means second.bin must not exist anywhere below the test's directory.
        fs::path lands;  // where the second file is, relative to the test's directory
    };
    // A component below the kept directory that became a link is refused. One that was moved away,
    // replaced or removed is judged anew and made again. The kept directory itself is not looked
    // up again, so files keep landing in it under its new name.
    const Case cases[] = {
        {"nothing changed", [](const fs::path&) {}, {}, "out/sub/second.bin"},
        {"the directory swapped for a link",
         [](const fs::path& top) {
             fs::rename(top / "out/sub", top / "out/claimed");
             fs::create_directory_symlink(top / "outside", top / "out/sub");
         },
         PathRefusal::SymbolicLink,
         {}},
        {"the directory moved away and another made at its name",
         [](const fs::path& top) {
             fs::rename(top / "out/sub", top / "outside/moved");
             fs::create_directory(top / "out/sub");
         },
         {},
         "out/sub/second.bin"},
        {"the directory removed",
         [](const fs::path& top) { fs::remove_all(top / "out/sub"); },
         {},
         "out/sub/second.bin"},
        {"the save directory itself swapped for a link: it was judged when first opened",
         [](const fs::path& top) {
             fs::rename(top / "out", top / "kept");
             fs::create_directory_symlink(top / "outside", top / "out");
         },
         {},
         "kept/sub/second.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh temporary tree, with an outside directory as the target of the
        // swaps.
        test::TempDir top;
        fs::create_directories(top / "outside");
        KeptDirectory out((top / "out").string());
        int fd = -1;
        // The first open must succeed, so that sub exists before the change is made.
        ASSERT_FALSE(out.open("sub/first.bin", {kWrite}, fd));
        ::close(fd);
        c.change(top.path());
        const auto ec = out.open("sub/second.bin", {kWrite}, fd);
        // Any descriptor is closed before the verdict is checked, including one that came with an
        // error.
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(ec, c.expected);
        std::vector<std::string> found;
        // The whole tree is searched, outside included, so a file landing through a link would be
        // found.
        for (const auto& entry : fs::recursive_directory_iterator(top.path()))
            if (entry.path().filename() == "second.bin")
                found.push_back(fs::relative(entry.path(), top.path()).string());
        EXPECT_EQ(found,
                  c.lands.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.lands.string()});
    }
}

// Looking at a file without opening it gives the verdict a read-only open would.
TEST_F(OpenBeneathTest, KeptDirectoryLooksAtAFileAsAReadWouldJudgeIt) {
    test::writeFile(downloads / "plain.bin", "PLAIN");
    test::writeFile(downloads / "linked.bin", "LINKED");
    fs::create_hard_link(downloads / "linked.bin", downloads / "second.bin");
    fs::create_symlink(config / "quarn.conf", downloads / "to-conf");
    fs::create_hard_link(config / "quarn.conf", downloads / "hard.conf");
    fs::create_directories(downloads / "sub");
    fs::create_directory_symlink(config, downloads / "cfg");
    struct Case {
        const char* name;
        std::string relative;
        BeneathMode how;
        std::error_code expected;
    };
    // A read mode that makes no directories. readLinked also accepts hard-linked files, and typed
    // marks the name as typed instead of picked.
    BeneathMode read{O_RDONLY};
    read.makeDirectories = false;
    BeneathMode readLinked = read;
    readLinked.hardLinksReadable = true;
    BeneathMode typed = read;
    typed.picked = false;
    // A missing file gives the system's ENOENT, since nothing is created. A hard-linked file gives
    // file_exists under read but opens under readLinked.
    const Case cases[] = {
        {"a plain file", "plain.bin", read, {}},
        {"a missing file", "none.bin", read, std::error_code(ENOENT, std::system_category())},
        {"a hard-linked file at a picked name", "second.bin", read,
         std::make_error_code(std::errc::file_exists)},
        {"a hard-linked file that may be read", "second.bin", readLinked, {}},
        {"a link at a picked name", "to-conf", read, std::make_error_code(std::errc::file_exists)},
        {"a link at a typed name to the configuration", "to-conf", typed, PathRefusal::ProtectedFile},
        {"the configuration's hard link at a typed name", "hard.conf", typed, PathRefusal::ProtectedFile},
        {"a directory", "sub", read, PathRefusal::NotRegular},
        {"a link on the way", "cfg/quarn.conf", read, PathRefusal::SymbolicLink},
    };
    // One KeptDirectory serves all the cases, and every stat and open goes through it.
    KeptDirectory kept(downloads.string());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st {};
        // stat judges the path without opening it. The open that follows must return the very same
        // verdict.
        const auto looked = kept.stat(c.relative, c.how, st);
        EXPECT_EQ(looked, c.expected);
        int fd = -1;
        EXPECT_EQ(kept.open(c.relative, c.how, fd), looked);
        if (fd >= 0) ::close(fd);
        // When the look succeeded, the stat result describes the file itself, so its size matches
        // what the filesystem reports.
        if (!looked) EXPECT_EQ(st.st_size, static_cast<off_t>(fs::file_size(downloads / c.relative)));
    }
}

}  // namespace
}  // namespace quarn
