/*
 * Tests File, which wraps a descriptor for one file, on real files: opening for writing or
 * reading, positional reads and writes, growing by allocation mode, resizing and flushing. Its
 * methods return an error value that is false on success, hence the ASSERT_FALSE calls. Each case
 * uses a fresh TempDir so no file carries over between cases.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/File.h"
#include "support/TempDir.h"

namespace quarn {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

constexpr std::int64_t MiB = 1048576;

// A failed stat counts as a test failure, yet the zeroed struct is still returned.
struct stat statOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st;
}

// open creates the missing parents a/b, and it keeps or empties an existing file according to
// truncate.
TEST(FileTest, OpenCreatesKeepsOrEmpties) {
    struct Case {
        const char* name;
        bool existing;
        bool truncate;
        std::string expected;
    } cases[] = {
        {"keeps content", true, false, "old"},
        {"truncates", true, true, ""},
        {"creates missing", false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto path = dir / "a/b/f.bin";
        if (c.existing) {
            std::filesystem::create_directories(path.parent_path());
            writeFile(path, "old");
        }
        File file;
        ASSERT_FALSE(file.open(path.string(), c.truncate));
        EXPECT_TRUE(file.isOpen());
        file.close();
        EXPECT_EQ(readFile(path), c.expected);
    }
}

TEST(FileTest, OpenFailsWhenParentIsAFile) {
    TempDir dir;
    writeFile(dir / "plain", "x");
    File file;
    // A regular file standing where a parent directory should be makes open return an error and
    // leaves the File closed.
    EXPECT_TRUE(file.open((dir / "plain/f.bin").string(), false));
    EXPECT_FALSE(file.isOpen());
}

TEST(FileTest, DescriptorsAreCloseOnExec) {
    TempDir dir;
    writeFile(dir / "r", "x");
    File writer, reader;
    ASSERT_FALSE(writer.open((dir / "w").string(), false));
    ASSERT_FALSE(reader.openRead((dir / "r").string()));
    int found = 0;
    // Each /proc/self/fd entry links to what that descriptor has open. Only those leading to w or
    // r are counted and checked for FD_CLOEXEC.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (ec || (target != dir / "w" && target != dir / "r")) continue;
        ++found;
        EXPECT_TRUE(::fcntl(std::stoi(entry.path().filename().string()), F_GETFD) & FD_CLOEXEC) << target;
    }
    // The writer's lock keeps a descriptor of its own.
    EXPECT_EQ(found, 3);
}

TEST(FileTest, PositionalWriteAndRead) {
    TempDir dir;
    File file;
    ASSERT_FALSE(file.open((dir / "f").string(), true));
    // Writing at offset 10 first leaves bytes 5 to 9 as a gap that reads back as zeros, which
    // gives the 15-byte expectation.
    ASSERT_FALSE(file.write(10, "world", 5));
    ASSERT_FALSE(file.write(0, "hello", 5));

    char buffer[32];
    std::size_t n = 0;
    ASSERT_FALSE(file.read(0, buffer, sizeof buffer, n));
    EXPECT_EQ(std::string(buffer, n), std::string("hello\0\0\0\0\0world", 15));
    ASSERT_FALSE(file.read(12, buffer, sizeof buffer, n));
    EXPECT_EQ(std::string(buffer, n), "rld");
    // Reading at the end, offset 15, or far beyond it succeeds with zero bytes instead of failing.
    for (std::uint64_t offset : {15, 1000}) {
        ASSERT_FALSE(file.read(offset, buffer, sizeof buffer, n));
        EXPECT_EQ(n, 0u);
    }
}

TEST(FileTest, OpenReadRefusesMissingAndWrites) {
    TempDir dir;
    File file;
    EXPECT_EQ(file.openRead((dir / "missing").string()), std::errc::no_such_file_or_directory);
    writeFile(dir / "f", "data");
    ASSERT_FALSE(file.openRead((dir / "f").string()));
    // A File opened with openRead refuses writes with an error.
    EXPECT_TRUE(file.write(0, "x", 1));
}

TEST(FileTest, AllocateByMode) {
    struct Case {
        const char* name;
        Allocation mode;
        bool allocated;
    } cases[] = {
        {"sparse", Allocation::Sparse, false},
        {"zeroed", Allocation::Zeroed, true},
        {"reserved", Allocation::Reserved, true},
    };
    const std::int64_t length = 10 * MiB;  // two whole zero blocks and a short one
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        File file;
        ASSERT_FALSE(file.open((dir / "f").string(), true));
        ASSERT_FALSE(file.write(0, "head", 4));
        ASSERT_FALSE(file.allocate(length, c.mode));
        auto st = statOf(dir / "f");
        EXPECT_EQ(st.st_size, length);
        // st_blocks counts 512-byte units. The allocated modes must cover all 10 MiB and sparse
        // must stay under 1 MiB, while the content after head reads as zeros in every mode.
        if (c.allocated)
            EXPECT_GE(st.st_blocks * 512, length);
        else
            EXPECT_LT(st.st_blocks * 512, MiB);
        file.close();
        auto content = readFile(dir / "f");
        EXPECT_EQ(content.substr(0, 4), "head");
        EXPECT_EQ(content.find_first_not_of('\0', 4), std::string::npos);
    }
}

TEST(FileTest, AllocateNeverShrinks) {
    for (auto mode : {Allocation::Sparse, Allocation::Zeroed, Allocation::Reserved}) {
        TempDir dir;
        File file;
        ASSERT_FALSE(file.open((dir / "f").string(), true));
        ASSERT_FALSE(file.write(0, "0123456789", 10));
        // Asking for 4 bytes on a 10-byte file leaves it whole in every mode.
        ASSERT_FALSE(file.allocate(4, mode));
        file.close();
        EXPECT_EQ(readFile(dir / "f"), "0123456789");
    }
}

TEST(FileTest, CancelledZeroFillStopsAtBlockAndSucceeds) {
    TempDir dir;
    File file;
    ASSERT_FALSE(file.open((dir / "f").string(), true));
    ASSERT_FALSE(file.write(0, "abc", 3));
    // With cancelled set before the call, the 64 MiB fill still reports success, but the size
    // stays at 3, so no zero block was written.
    file.cancelled = true;
    EXPECT_FALSE(file.allocate(64 * MiB, true));
    EXPECT_EQ(statOf(dir / "f").st_size, 3);
}

TEST(FileTest, ResizeAndFlush) {
    TempDir dir;
    File file;
    ASSERT_FALSE(file.open((dir / "f").string(), true));
    ASSERT_FALSE(file.write(0, "0123456789", 10));
    // Resizing to 4 leaves only 0123 once flushed and read back.
    ASSERT_FALSE(file.resize(4));
    ASSERT_FALSE(file.flush());
    EXPECT_EQ(readFile(dir / "f"), "0123");
}

TEST(FileTest, AllocationForOptionValues) {
    // The option words map exactly: prealloc to Zeroed and falloc to Reserved. Any other text,
    // including a different case, maps to Sparse.
    EXPECT_EQ(allocationFor("prealloc"), Allocation::Zeroed);
    EXPECT_EQ(allocationFor("falloc"), Allocation::Reserved);
    for (const char* value : {"none", "trunc", "PREALLOC", ""})
        EXPECT_EQ(allocationFor(value), Allocation::Sparse);
}

}  // namespace
}  // namespace quarn
