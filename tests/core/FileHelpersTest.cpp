/*
 * Exercises the file helpers on real temporary directories: option-word predicates, existence,
 * size and removal, renames with and without replacing, single and planned multi-file moves,
 * modification times and the free-name search. Most helpers return an error value or message that
 * is false or empty on success, so EXPECT_FALSE marks a success. The moveFiles tests build a
 * MovePlan with ownStep, which records the source's identity when the plan is made. Later changes
 * to the tree then show which files a move will still take, and that a plan that fails leaves
 * every file where it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "core/FileHelpers.h"
#include "support/TempDir.h"

namespace quarn {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;
namespace fs = std::filesystem;

// Gives the string form the helpers take, so tests can build paths with / and pass them as text.
std::string text(const fs::path& path) {
    return path.string();
}

// A move of the file at `from`, known as the download's own by what it is now.
MoveStep ownStep(const fs::path& from, const fs::path& to) {
    MoveStep step{text(from), text(to), {}, {}};
    // When fileIdentityAt yields nothing, the step keeps an empty own list.
    if (auto identity = fileIdentityAt(text(from))) step.own.push_back(*identity);
    return step;
}

// Values match exactly and case-sensitively: only prealloc and falloc ask for preallocation, and
// PREALLOC does not.
TEST(FileHelpersTest, OptionValues) {
    EXPECT_TRUE(wantsPreallocation("prealloc"));
    EXPECT_TRUE(wantsPreallocation("falloc"));
    for (const char* value : {"none", "trunc", "PREALLOC", ""})
        EXPECT_FALSE(wantsPreallocation(value)) << value;
    EXPECT_TRUE(isParenthesesStyle("parentheses"));
    EXPECT_FALSE(isParenthesesStyle("dot"));
    EXPECT_FALSE(isParenthesesStyle("Parentheses"));
}

TEST(FileHelpersTest, ExistenceSizeAndRemoval) {
    TempDir dir;
    writeFile(dir / "f", "12345");
    EXPECT_TRUE(pathExists(text(dir.path())));
    EXPECT_TRUE(pathExists(text(dir / "f")));
    EXPECT_FALSE(pathExists(text(dir / "missing")));
    EXPECT_EQ(fileSize(text(dir / "f")), 5);
    // A missing file gives -1 instead of a size.
    EXPECT_EQ(fileSize(text(dir / "missing")), -1);

    // Removing an already absent file also gives false, so it counts as success. A directory is
    // refused even once it is empty.
    EXPECT_FALSE(removeFile(text(dir / "f")));
    EXPECT_FALSE(pathExists(text(dir / "f")));
    EXPECT_FALSE(removeFile(text(dir / "f")));
    EXPECT_TRUE(removeFile(text(dir.path())));
}

TEST(FileHelpersTest, RenameReplacesOnlyWhenAsked) {
    TempDir dir;
    writeFile(dir / "from", "new");
    writeFile(dir / "to", "old");
    // Without replacing, an existing target makes the rename fail with file_exists and leaves both
    // files unchanged. The two-argument form replaces the target.
    EXPECT_EQ(renameFile(text(dir / "from"), text(dir / "to"), false), std::errc::file_exists);
    EXPECT_EQ(readFile(dir / "from"), "new");
    EXPECT_EQ(readFile(dir / "to"), "old");

    EXPECT_FALSE(renameFile(text(dir / "from"), text(dir / "to")));
    EXPECT_FALSE(pathExists(text(dir / "from")));
    EXPECT_EQ(readFile(dir / "to"), "new");
}

// Eight threads race to rename their own file onto one target without replacing. Exactly one must
// win and the rest must get file_exists, so no other rename may slip between the existence check
// and the rename.
TEST(FileHelpersTest, ConcurrentRenamesWithoutReplaceKeepTheFirst) {
    TempDir dir;
    constexpr int writers = 8;
    for (int i = 0; i < writers; ++i) writeFile(dir / std::to_string(i), std::to_string(i));
    // Atomic because every thread may write them; winner lets the target's content be matched to
    // the thread that succeeded.
    std::atomic<int> winners{0}, winner{-1};
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i) {
        threads.emplace_back([&, i] {
            auto ec = renameFile(text(dir / std::to_string(i)), text(dir / "target"), false);
            if (!ec) {
                ++winners;
                winner = i;
            } else {
                EXPECT_EQ(ec, std::errc::file_exists);
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(winners, 1);
    EXPECT_EQ(readFile(dir / "target"), std::to_string(winner));
    // A losing rename must leave its source file in place with its content.
    for (int i = 0; i < writers; ++i) {
        if (i != winner) {
            EXPECT_EQ(readFile(dir / std::to_string(i)), std::to_string(i));
        }
    }
}

// The missing parent directories x/y of the target are created before the move.
TEST(FileHelpersTest, MoveFileCreatesTargetDirectories) {
    TempDir dir;
    writeFile(dir / "f", "data");
    EXPECT_FALSE(moveFile(text(dir / "f"), text(dir / "x/y/f")));
    EXPECT_EQ(readFile(dir / "x/y/f"), "data");
    EXPECT_FALSE(pathExists(text(dir / "f")));
}

// /dev/shm is a tmpfs where the machine has one; the temporary directory is not.
class CrossDeviceTest : public ::testing::Test {
protected:
    // Skips unless /dev/shm exists, is writable and lies on a different device from the temporary
    // directory, since only then must moveFile copy instead of rename.
    void SetUp() override {
        struct stat shm {
        }, tmp{};
        if (::stat("/dev/shm", &shm) != 0 || ::access("/dev/shm", W_OK) != 0 ||
            ::stat(dir.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
            GTEST_SKIP() << "no second writable file system";
        source = fs::path("/dev/shm") / ("tovrell-move-" + dir.path().filename().string());
        // 3 << 20 is 3145728 bytes of z plus the four bytes of tail, 3145732 in all, so a
        // truncated copy shows in the last bytes. The chmod to 0640 lets the copy be checked for
        // the mode.
        writeFile(source, std::string(3 << 20, 'z') + "tail");
        ::chmod(source.c_str(), 0640);
    }
    void TearDown() override {
        std::error_code ec;
        // source stays empty when SetUp skipped before naming it, so nothing is removed then.
        if (!source.empty()) fs::remove(source, ec);
    }
    TempDir dir;
    fs::path source;
};

TEST_F(CrossDeviceTest, CopiesThenRemovesSource) {
    auto target = dir / "sub/moved";
    // Across devices the file lands in the new sub directory with its 0640 mode, and the source is
    // gone afterwards.
    ASSERT_FALSE(moveFile(text(source), text(target)));
    EXPECT_FALSE(pathExists(text(source)));
    EXPECT_EQ(readFile(target), std::string(3 << 20, 'z') + "tail");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(CrossDeviceTest, NeverCopiesOverAnExistingTarget) {
    writeFile(dir / "taken", "mine");
    // The target is checked before any copying: the move fails with file_exists, the target keeps
    // its content and the source stays.
    EXPECT_EQ(moveFile(text(source), text(dir / "taken")), std::errc::file_exists);
    EXPECT_EQ(readFile(dir / "taken"), "mine");
    EXPECT_TRUE(pathExists(text(source)));
}

TEST(FileHelpersTest, MoveFilesMovesAllAndRemovesEmptiedDirectories) {
    TempDir dir;
    auto old = dir / "dl";
    fs::create_directories(old / "a/b");
    fs::create_directories(dir / "dl2/x");
    fs::create_directories(old / "keep");
    writeFile(old / "a/b/one", "1");
    writeFile(old / "two", "2");
    writeFile(dir / "dl2/x/three", "3");
    writeFile(old / "keep/other", "o");
    MovePlan plan = {ownStep(old / "a/b/one", dir / "new/a/b/one"), ownStep(old / "two", dir / "new/two"),
                     ownStep(dir / "dl2/x/three", dir / "new/three")};

    // An empty string means success. Afterwards the emptied directories a/b and a under dl are
    // removed, while keep remains because it still holds a file outside the plan.
    EXPECT_EQ(moveFiles(plan, text(old), text(dir / "new")), "");
    EXPECT_EQ(readFile(dir / "new/a/b/one"), "1");
    EXPECT_EQ(readFile(dir / "new/two"), "2");
    EXPECT_EQ(readFile(dir / "new/three"), "3");
    EXPECT_FALSE(fs::exists(old / "a"));
    EXPECT_TRUE(fs::exists(old / "keep/other"));
    // A sibling whose name merely begins with the old directory's is not inside it.
    EXPECT_TRUE(fs::exists(dir / "dl2/x"));
}

// Every target is checked before anything moves: dest-two exists, so even the free first pair
// stays put, and the message names the taken target.
TEST(FileHelpersTest, MoveFilesRefusesExistingTargetBeforeMovingAnything) {
    TempDir dir;
    writeFile(dir / "one", "1");
    writeFile(dir / "two", "2");
    writeFile(dir / "dest-two", "theirs");
    MovePlan plan = {ownStep(dir / "one", dir / "dest-one"), ownStep(dir / "two", dir / "dest-two")};
    EXPECT_EQ(moveFiles(plan, text(dir.path()), text(dir.path())),
              text(dir / "dest-two") + " already exists");
    EXPECT_EQ(readFile(dir / "one"), "1");
    EXPECT_FALSE(pathExists(text(dir / "dest-one")));
    EXPECT_EQ(readFile(dir / "dest-two"), "theirs");
}

TEST(FileHelpersTest, MoveFilesRollsBackWhenAPairFails) {
    struct Case {
        const char* name;
        const char* thirdSource;
        const char* thirdTarget;
        // The system's error text that ends the Cannot move message for the failing third pair.
        std::string reason;
    } cases[] = {
        {"missing source", "missing", "new/three", "No such file or directory"},
        // The target did not exist when the plan was checked; it does once the first pair moved.
        {"target taken meanwhile", "three", "new/one", "File exists"},
    };
    // In each case two pairs move before the third fails. Both are then expected back at their
    // sources with nothing left under new, so completed moves are undone on failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir / "one", "1");
        writeFile(dir / "two", "2");
        writeFile(dir / "three", "3");
        MovePlan plan = {ownStep(dir / "one", dir / "new/one"), ownStep(dir / "two", dir / "new/two"),
                         ownStep(dir / c.thirdSource, dir / c.thirdTarget)};
        EXPECT_EQ(moveFiles(plan, text(dir.path()), text(dir / "new")),
                  "Cannot move " + plan[2].from + " to " + plan[2].to + ": " + c.reason);
        EXPECT_EQ(readFile(dir / "one"), "1");
        EXPECT_EQ(readFile(dir / "two"), "2");
        EXPECT_EQ(readFile(dir / "three"), "3");
        EXPECT_FALSE(pathExists(text(dir / "new/one")));
        EXPECT_FALSE(pathExists(text(dir / "new/two")));
    }
}

// A move takes only the download's own files, found through its directory
// as it stands: whatever is swapped in at that directory, below it or at a
// file's name is left where it is, and nothing moves.
TEST(FileHelpersTest, MoveFilesTakesOnlyTheDownloadsOwnFiles) {
    struct Case {
        const char* name;
        const char* file;  // the download's, below dl
        // Done after the plan was made, in the test's directory.
        std::function<void(const fs::path&)> swap;
        std::string reason;  // empty: the move completes
        // false clears the step's recorded identity, as if nothing had been recorded of the file.
        bool recorded = true;
        const char* beside = "";         // a file of the download's that it recorded nothing of, below dl
        bool directoryRecorded = false;  // dl as it was before the swap
    };
    // Renames a directory aside with a .real suffix and puts a symbolic link to the same-named
    // place under others at its path.
    auto linkInPlaceOf = [](const char* dir) {
        return [dir](const fs::path& root) {
            fs::rename(root / dir, root / (std::string(dir) + ".real"));
            fs::create_directory_symlink(root / "others", root / dir);
        };
    };
    // A link at dl to others makes the named file a different one and is refused, and a link below
    // dl is refused outright. A file without a recorded identity moves only beside a recorded
    // sibling or while dl still matches the recorded directory.
    const Case cases[] = {
        {"its directory a link to another holding the same name", "a.bin", linkInPlaceOf("dl"),
         "it is not the file this download wrote"},
        {"a directory below it a link", "sub/a.bin", linkInPlaceOf("dl/sub"),
         "a symbolic link stands below the download directory"},
        {"another file put at its name", "a.bin",
         [](const fs::path& root) {
             // Made before the first is gone, so it cannot take its inode number.
             writeFile(root / "dl/a.bin.new", "not mine");
             // Renaming over a.bin puts a file with a different inode at its name, so the recorded
             // identity no longer matches.
             fs::rename(root / "dl/a.bin.new", root / "dl/a.bin");
         },
         "it is not the file this download wrote"},
        {"its own directory a link, as a user may have it", "a.bin",
         [](const fs::path& root) {
             // dl becomes a link, but it leads to the real directory holding the recorded file, so
             // the move still completes.
             fs::rename(root / "dl", root / "elsewhere");
             fs::create_directory_symlink(root / "elsewhere", root / "dl");
         },
         ""},
        {"a file recorded nothing of, beside its own", "a.bin", [](const fs::path&) {}, "", true, ".parts"},
        {"a file recorded nothing of, alone", "a.bin", [](const fs::path&) {},
         "it is not the file this download wrote", false},
        {"a file recorded nothing of, in the directory recorded", "sub/a.bin", [](const fs::path&) {}, "",
         false, "", true},
        {"a file recorded nothing of, its directory swapped since", "a.bin", linkInPlaceOf("dl"),
         "it is not the file this download wrote", false, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Each case has the real tree dl and a look-alike others holding a file of the same
        // relative name, which a swap can point the path at.
        fs::create_directories(dir / "dl/sub");
        fs::create_directories(dir / "others/sub");
        writeFile(dir / "dl" / c.file, "mine");
        writeFile(dir / "others" / c.file, "theirs");
        MovePlan plan = {ownStep(dir / "dl" / c.file, dir / "new" / c.file)};
        if (!c.recorded) plan[0].own.clear();
        if (c.directoryRecorded) {
            struct stat st {};
            ASSERT_EQ(::stat((dir / "dl").c_str(), &st), 0);
            // Records dl's device and inode as they are before any swap, with the third field set
            // to 0.
            plan[0].directory = {static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                                 0};
        }
        if (*c.beside) {
            writeFile(dir / "dl" / c.beside, "parts");
            // The beside step gets empty own and directory, so nothing is recorded of it.
            plan.push_back({text(dir / "dl" / c.beside), text(dir / "new" / c.beside), {}, {}});
        }
        // The swap runs after the plan is built, standing for a change between planning and
        // moving.
        c.swap(dir.path());
        const std::string result = moveFiles(plan, text(dir / "dl"), text(dir / "new"));
        // Whatever the outcome, the look-alike file under others must never be moved or
        // overwritten.
        EXPECT_EQ(readFile(dir / "others" / c.file), "theirs");
        if (!c.reason.empty()) {
            EXPECT_EQ(result, "Cannot move " + plan[0].from + " to " + plan[0].to + ": " + c.reason);
            EXPECT_FALSE(fs::exists(dir / "new" / c.file));
            // On refusal nothing may reach new, and the checks for a completed move do not apply.
            continue;
        }
        EXPECT_EQ(result, "");
        EXPECT_EQ(readFile(dir / "new" / c.file), "mine");
        if (*c.beside) EXPECT_EQ(readFile(dir / "new" / c.beside), "parts");
    }
}

TEST(FileHelpersTest, SetModificationTime) {
    TempDir dir;
    writeFile(dir / "f", "x");
    // One call sets both the access and modification times, as the stat checks show. A missing
    // file is ignored without an error.
    setModificationTime(text(dir / "f"), 1000000000);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(st.st_atime, 1000000000);
    setModificationTime(text(dir / "missing"), 1);  // ignored
}

TEST(FileHelpersTest, NextFreeName) {
    TempDir dir;
    const std::string d = text(dir.path());
    writeFile(dir / "busy.1.zip", "");
    struct Case {
        std::string path;
        bool parentheses;
        std::function<bool(const std::string&)> taken;
        std::optional<std::string> expected;
    } cases[] = {
        {d + "/file.zip", false, {}, d + "/file.1.zip"},
        {d + "/file.zip", true, {}, d + "/file (1).zip"},
        {d + "/archive.tar.gz", false, {}, d + "/archive.tar.1.gz"},
        {d + "/README", true, {}, d + "/README (1)"},
        {d + "/.hidden", false, {}, d + "/.hidden.1"},
        {"rel.txt", false, {}, "rel.1.txt"},
        {d + "/busy.zip", false, {}, d + "/busy.2.zip"},
        {d + "/f.zip", false, [&](const std::string& p) { return p != d + "/f.3.zip"; }, d + "/f.3.zip"},
        {d + "/f.zip", false, [](const std::string&) { return true; }, std::nullopt},
    };
    // A counter goes before the last extension, as .N or as (N) by style, so archive.tar.gz
    // becomes archive.tar.1.gz. A name with no extension, or only a leading dot, gets it at the
    // end. With no taken function the disk is checked, so an existing busy.1.zip yields
    // busy.2.zip. A taken function that always says yes gives nullopt, so the search is bounded.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(nextFreeName(c.path, c.parentheses, c.taken), c.expected);
    }
}

}  // namespace
}  // namespace quarn
