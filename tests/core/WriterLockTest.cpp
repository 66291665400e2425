#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/DownloadClaim.h"
#include "core/OpenBeneath.h"
#include "core/WriterLock.h"
#include "support/TempDir.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

int openForWriting(const fs::path& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
}

// Another process holding a lock on the file, taken by `take` in it, until
// the test calls end(). What `take` opens stays open until then.
struct OtherHolder {
    pid_t pid = -1;
    int release = -1;

    explicit OtherHolder(const std::function<bool()>& take) {
        int ready[2], hold[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(hold), 0);
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            const char said = take() ? 'y' : 'n';
            (void)!::write(ready[1], &said, 1);
            char end;
            (void)!::read(hold[0], &end, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        char said = 0;
        EXPECT_EQ(::read(ready[0], &said, 1), 1);
        EXPECT_EQ(said, 'y');
        ::close(ready[0]);
        release = hold[1];
    }
    void end() {
        ::close(release);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

// A download of another process writing the file.
struct OtherWriter : OtherHolder {
    explicit OtherWriter(const fs::path& path)
        : OtherHolder([&path] {
              const int fd = openForWriting(path);
              // Held until the process ends.
              return fd >= 0 && !(new WriterLock)->acquire(fd);
          }) {}
};

TEST(WriterLockTest, AFileAnotherProcessWritesIsTakenUntilThatProcessLetsGo) {
    test::TempDir dir;
    const fs::path file = dir / "f.bin";
    OtherWriter other(file);
    EXPECT_TRUE(isWrittenElsewhere(file.string()));
    const int fd = openForWriting(file);
    WriterLock lock;
    EXPECT_EQ(lock.acquire(fd), make_error_code(PathRefusal::WrittenElsewhere));
    // Taken, as a file already there is.
    EXPECT_EQ(lock.acquire(fd), std::errc::file_exists);
    EXPECT_FALSE(lock.held());
    other.end();
    EXPECT_FALSE(isWrittenElsewhere(file.string()));
    EXPECT_FALSE(lock.acquire(fd));
    ::close(fd);
}

// Another program's lock of its own kind on the file.
struct OtherLock : OtherHolder {
    OtherLock(const fs::path& path, int command, short type, off_t length)
        : OtherHolder([&] {
              const int fd = openForWriting(path);
              struct flock lock {};
              lock.l_type = type;
              lock.l_whence = SEEK_SET;
              lock.l_len = length;
              return fd >= 0 && ::fcntl(fd, command, &lock) == 0;
          }) {}
};

// A lock of another kind than a download's is another program's, and is
// named as such.
TEST(WriterLockTest, ALockOfAnotherProgramIsToldApartFromADownloads) {
    test::TempDir dir;
    struct Case {
        const char* name;
        int command;  // F_SETLK: a process's own lock; F_OFD_SETLK: an open file's
        short type;
        off_t length;  // 0: to the end
        bool withPid;
        std::string reason;
    };
    const Case cases[] = {
        {"another download", F_OFD_SETLK, F_WRLCK, 0, false, "is written by another running download"},
        {"a reader's lock", F_OFD_SETLK, F_RDLCK, 0, false, "is locked by another program"},
        {"a lock of a range", F_OFD_SETLK, F_WRLCK, 10, false, "is locked by another program"},
        {"a process's read lock", F_SETLK, F_RDLCK, 0, true, "is locked by another program (process "},
        {"a process's write lock", F_SETLK, F_WRLCK, 0, true, "is locked by another program (process "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / (std::string(c.name) + ".bin");
        OtherLock other(file, c.command, c.type, c.length);
        const std::string reason = c.reason + (c.withPid ? std::to_string(other.pid) + ")" : "");
        EXPECT_EQ(writtenElsewhereReason(file.string()), reason);
        EXPECT_TRUE(isWrittenElsewhere(file.string()));
        other.end();
        EXPECT_EQ(writtenElsewhereReason(file.string()), "");
    }
}

TEST(WriterLockTest, ReopeningsInOneProcessShareTheLock) {
    test::TempDir dir;
    const fs::path file = dir / "f.bin";
    const int first = openForWriting(file);
    const int second = openForWriting(file);
    WriterLock a, b;
    ASSERT_FALSE(a.acquire(first));
    EXPECT_FALSE(b.acquire(second));
    // Our own file is no other process's.
    EXPECT_FALSE(isWrittenElsewhere(file.string()));
    WriterLock kept = a.share();
    a.release();
    b.release();
    ::close(first);
    ::close(second);
    // The shared hold keeps it from another process after every opening closed.
    pid_t child = ::fork();
    if (child == 0) {
        // Asked directly: the child's copy of this process's memory knows the file as its own.
        const int fd = openForWriting(file);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        ::_exit(::fcntl(fd, F_OFD_SETLK, &lock) < 0 && errno == EAGAIN ? 0 : 1);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    kept.release();
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// A download of another process that claimed the file and holds no
// descriptor of it (paused): the file is that download's until the process
// lets go or is killed.
TEST(DownloadClaimTest, AFileAnotherProcessClaimsIsTakenUntilThatProcessEnds) {
    test::TempDir dir;
    const fs::path file = dir / "f.bin";
    ::close(openForWriting(file));
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "let go");
        OtherHolder other([&file] { return !(new DownloadClaim)->add(file.string()); });
        EXPECT_EQ(writtenElsewhereReason(file.string()), "is written by another running download");
        EXPECT_EQ(lockHolderOf(file.string()), LockHolder::AnotherDownload);
        const int fd = openForWriting(file);
        WriterLock lock;
        EXPECT_EQ(lock.acquire(fd), make_error_code(PathRefusal::WrittenElsewhere));
        DownloadClaim claim;
        EXPECT_EQ(claim.add(file.string()), make_error_code(PathRefusal::WrittenElsewhere));
        if (killed) ::kill(other.pid, SIGKILL);
        other.end();
        EXPECT_EQ(writtenElsewhereReason(file.string()), "");
        EXPECT_FALSE(lock.acquire(fd));
        EXPECT_FALSE(claim.add(file.string()));
        ::close(fd);
    }
}

// However many files a download claims, it holds no descriptor for them,
// and the claims of this process's downloads never count against each other.
TEST(DownloadClaimTest, ClaimsCostNoDescriptorPerFile) {
    test::TempDir dir;
    std::vector<std::string> files;
    for (int i = 0; i < 3000; ++i) {
        files.push_back((dir / ("f" + std::to_string(i) + ".bin")).string());
        ::close(openForWriting(files.back()));
    }
    DownloadClaim first, second;
    ASSERT_FALSE(first.add(files[0]));
    const std::size_t before = openDescriptors();
    for (const std::string& file : files) ASSERT_FALSE(first.add(file));
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_FALSE(second.add(files[0]));
    EXPECT_FALSE(isWrittenElsewhere(files[0]));
    // Another process finds every one of them taken, and one let go by only one holder still taken.
    first.release();
    auto takenElsewhere = [&](std::size_t from, std::size_t to) {
        pid_t child = ::fork();
        if (child == 0) {
            for (std::size_t i = from; i < to; ++i)
                if (!isWrittenElsewhere(files[i])) ::_exit(1);
            ::_exit(0);
        }
        int status = -1;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    EXPECT_TRUE(takenElsewhere(0, 1));
    EXPECT_FALSE(takenElsewhere(1, 2));
    DownloadClaim all;
    for (const std::string& file : files) ASSERT_FALSE(all.add(file));
    EXPECT_TRUE(takenElsewhere(0, files.size()));
    all.release();
    second.release();
    EXPECT_FALSE(takenElsewhere(0, 1));
}

}  // namespace
}  // namespace quarn
