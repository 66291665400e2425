#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/DownloadClaim.h"
#include "core/OpenBeneath.h"
#include "core/WriterLock.h"
#include "support/LoopDisk.h"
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

// However many files a download claims, it holds no descriptor per file,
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
    // One per lock file at most, whatever the count of files.
    EXPECT_LT(openDescriptors(), before + 64);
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

// A process holds a lock file open only while it holds a claim in it: a
// download of one file costs one descriptor, files made together share
// lock files, and nothing stays open once every claim is let go of.
TEST(DownloadClaimTest, ALockFileIsHeldOnlyWhileAClaimIsInIt) {
    test::TempDir dir;
    struct Case {
        const char* name;
        int files;
        std::size_t most;  // descriptors the claims may hold
    };
    const Case cases[] = {{"a download of one file", 1, 1}, {"a torrent of 40 files made together", 40, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> files;
        for (int i = 0; i < c.files; ++i) {
            files.push_back((dir / (std::to_string(c.files) + "-" + std::to_string(i) + ".bin")).string());
            ::close(openForWriting(files.back()));
        }
        const std::size_t before = openDescriptors();
        {
            DownloadClaim claim;
            for (const std::string& file : files) ASSERT_FALSE(claim.add(file));
            EXPECT_LE(openDescriptors(), before + c.most);
            EXPECT_GE(openDescriptors(), before + 1);
            // Still taken for another process.
            const pid_t child = ::fork();
            if (child == 0) ::_exit(isWrittenElsewhere(files.back()) ? 0 : 1);
            int status = -1;
            ::waitpid(child, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        EXPECT_EQ(openDescriptors(), before);
    }
}

// A process of its own as `uid` running `body`, which stays until end()
// kills it: its claims then go as they go with any process.
struct ProcessAs {
    pid_t pid = -1;
    bool ready = false;

    ProcessAs(uid_t uid, const std::function<bool()>& body) {
        int said[2];
        if (::pipe(said) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(said[0]);
            const bool became =
                uid == ::geteuid() || (::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
                                       ::setresuid(uid, uid, uid) == 0);
            const char answer = became && body() ? 'y' : 'n';
            (void)!::write(said[1], &answer, 1);
            ::close(said[1]);
            for (;;) ::pause();
        }
        ::close(said[1]);
        char answer = 0;
        ready = ::read(said[0], &answer, 1) == 1 && answer == 'y';
        ::close(said[0]);
    }
    ~ProcessAs() { end(); }
    void end() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(std::exchange(pid, -1), nullptr, 0);
    }
};

// The user of the tests below that has an account of its own: a home
// directory the account names, /home/claims, made fresh with the others.
constexpr uid_t kUser = 65533;
const std::string kUsersHome = "/home/claims";

// The status `body` exits with, run in a child process with fresh /dev/shm,
// /tmp, /run and /home of its own (a private mount namespace), where the
// account of `kUser` names its home: 77 when none can be made.
int withFreshSharedDirectories(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0 ||
            ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
            ::mount("tmpfs", "/home", "tmpfs", 0, "mode=0755") != 0)
            ::_exit(77);
        std::string accounts = test::readFile("/etc/passwd");
        accounts += "claims:x:" + std::to_string(kUser) + ":" + std::to_string(kUser) + "::" + kUsersHome +
                    ":/bin/sh\n";
        test::writeFile("/run/passwd", accounts);
        if (::mount("/run/passwd", "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
            ::mkdir(kUsersHome.c_str(), 0755) != 0 || ::chown(kUsersHome.c_str(), kUser, kUser) != 0)
            ::_exit(77);
        ::_exit(body());
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Every name another user could take ahead of a user's claims, made by
// `make`, the old machine-wide claims file among them.
bool makeNamesFirst(uid_t victim, const std::function<bool(const std::string&)>& make) {
    bool all = true;
    for (const std::string& name :
         {std::string("/dev/shm/tovrell-download-claims"), std::string("/tmp/tovrell-download-claims"),
          "/dev/shm/tovrell-claims-" + std::to_string(victim)})
        all = make(name) && all;
    return all;
}

// Another user can neither keep a user's downloads from claiming their
// files nor switch the claims off: not by locking what it can open, nor by
// making the names they use first, as a file only it can open, a
// directory, a pipe or a link.
TEST(DownloadClaimTest, AnotherUserCanNeitherBlockNorSwitchOffAUsersClaims) {
    constexpr uid_t nobody = 65534;
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> make;
    };
    const Case cases[] = {
        {"a read lock over the whole file",
         [](const std::string& name) {
             const int fd = ::open(name.c_str(), O_RDWR | O_CREAT, 0666);
             (void)::fchmod(fd, 0666);
             struct flock lock {};
             lock.l_type = F_RDLCK;
             lock.l_whence = SEEK_SET;
             return fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0;  // fd kept open: the lock stays
         }},
        {"a file only its maker can open",
         [](const std::string& name) {
             const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
             return fd >= 0 && ::close(fd) == 0;
         }},
        {"a directory", [](const std::string& name) { return ::mkdir(name.c_str(), 0777) == 0; }},
        {"a pipe", [](const std::string& name) { return ::mkfifo(name.c_str(), 0666) == 0; }},
        {"a link", [](const std::string& name) { return ::symlink("/dev/null", name.c_str()) == 0; }},
    };
    for (const uid_t victim : {uid_t{0}, kUser}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", the user " + std::to_string(victim));
            const int status = withFreshSharedDirectories([&] {
                // A login session's runtime directory, as the system makes it.
                if (victim != 0) {
                    const std::string runtime = "/run/user/" + std::to_string(victim);
                    if (::mkdir("/run/user", 0755) != 0 || ::mkdir(runtime.c_str(), 0700) != 0 ||
                        ::chown(runtime.c_str(), victim, victim) != 0)
                        return 2;
                    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
                }
                const std::string file = "/tmp/f.bin";
                const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
                if (fd < 0 || ::close(fd) != 0) return 3;
                ProcessAs other(nobody, [&] { return makeNamesFirst(victim, c.make); });
                if (!other.ready) return 4;
                ProcessAs paused(victim, [&] { return !(new DownloadClaim)->add(file); });
                if (!paused.ready) return 10;  // blocked
                ProcessAs rerun(victim, [&] {
                    DownloadClaim claim;
                    return isWrittenElsewhere(file) && claim.add(file) == PathRefusal::WrittenElsewhere;
                });
                if (!rerun.ready) return 11;  // switched off
                paused.end();
                ProcessAs after(victim,
                                [&] { return !isWrittenElsewhere(file) && !DownloadClaim().add(file); });
                return after.ready ? 0 : 12;
            });
            if (status == 77) GTEST_SKIP() << "cannot make a mount namespace with fresh tmpfs mounts";
            EXPECT_NE(status, 10) << "another user's names keep the download from claiming its file";
            EXPECT_NE(status, 11) << "another user's names switch the claims off";
            EXPECT_EQ(status, 0);
        }
    }
}

// The environment of one run of the user: what it is told and what is there.
struct Environment {
    std::optional<std::string> runtime;  // XDG_RUNTIME_DIR
    std::optional<std::string> home;     // HOME
};

void enter(const Environment& environment) {
    for (const auto& [name, value] :
         {std::pair{"XDG_RUNTIME_DIR", environment.runtime}, std::pair{"HOME", environment.home}}) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
}

// The login session's runtime directory of the user, as logind makes it.
bool makeRuntimeDirectory(uid_t uid) {
    const std::string runtime = "/run/user/" + std::to_string(uid);
    return (::mkdir("/run/user", 0755) == 0 || errno == EEXIST) && ::mkdir(runtime.c_str(), 0700) == 0 &&
           ::chown(runtime.c_str(), uid, uid) == 0;
}

// What logind's RemoveIPC does at the user's last logout: the user's
// entries in /dev/shm and its runtime directory go.
bool removeUsersIpc(uid_t uid) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/dev/shm", ec)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) == 0 && st.st_uid == uid) fs::remove_all(entry.path(), ec);
    }
    fs::remove_all("/run/user/" + std::to_string(uid), ec);
    return !ec;
}

// Every run of one user meets the claims of the others, whatever its
// environment tells it and whatever came and went between them: a service
// started at boot and a command in a terminal, `su -` and `runuser`, a
// login after the service started, another user's names made first, a
// full /dev/shm, logind removing the user's IPC objects at logout.
TEST(DownloadClaimTest, EveryRunOfAUserMeetsTheSameClaimsWhateverItsEnvironment) {
    constexpr uid_t nobody = 65534;
    const std::string runtime = "/run/user/" + std::to_string(kUser);
    struct Case {
        const char* name;
        std::function<bool()> before;  // as root, before the run that holds the claim
        Environment holder;
        std::function<bool()> between;  // as root, before the later run
        Environment later;
    };
    auto nothing = [] { return true; };
    auto namesTaken = [] {
        ProcessAs other(nobody, [] {
            return makeNamesFirst(kUser, [](const std::string& name) { return ::mkdir(name.c_str(), 0777) == 0; });
        });
        return other.ready;
    };
    const Case cases[] = {
        {"a service started at boot, then a terminal after the first login",
         namesTaken,
         {std::nullopt, std::nullopt},
         [&] { return makeRuntimeDirectory(kUser); },
         {runtime, kUsersHome}},
        {"a terminal, then a service started without a session",
         [&] { return namesTaken() && makeRuntimeDirectory(kUser); },
         {runtime, kUsersHome},
         nothing,
         {std::nullopt, "/"}},
        {"su - and runuser, which keep root's variables",
         [&] { return namesTaken() && makeRuntimeDirectory(kUser) && makeRuntimeDirectory(0); },
         {runtime, kUsersHome},
         nothing,
         {"/run/user/0", "/root"}},
        {"a full /dev/shm, a service started at boot, then a terminal",
         [] { return ::mount("tmpfs", "/dev/shm", "tmpfs", MS_REMOUNT, "mode=1777,nr_inodes=1") == 0; },
         {std::nullopt, kUsersHome},
         [&] { return makeRuntimeDirectory(kUser); },
         {runtime, kUsersHome}},
        {"logind's RemoveIPC at the last logout while a service runs",
         [&] { return makeRuntimeDirectory(kUser); },
         {std::nullopt, kUsersHome},
         [&] { return removeUsersIpc(kUser) && makeRuntimeDirectory(kUser); },
         {runtime, kUsersHome}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int status = withFreshSharedDirectories([&] {
            const std::string file = "/tmp/f.bin";
            const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0666);
            if (fd < 0 || ::close(fd) != 0 || ::chown(file.c_str(), kUser, kUser) != 0) return 3;
            if (!c.before()) return 4;
            ProcessAs holder(kUser, [&] {
                enter(c.holder);
                return !(new DownloadClaim)->add(file);
            });
            if (!holder.ready) return 10;
            if (!c.between()) return 5;
            ProcessAs later(kUser, [&] {
                enter(c.later);
                DownloadClaim claim;
                return isWrittenElsewhere(file) && claim.add(file) == PathRefusal::WrittenElsewhere;
            });
            if (!later.ready) return 11;
            holder.end();
            ProcessAs after(kUser, [&] {
                enter(c.later);
                return !isWrittenElsewhere(file) && !DownloadClaim().add(file);
            });
            return after.ready ? 0 : 12;
        });
        if (status == 77) GTEST_SKIP() << "cannot make a mount namespace with fresh tmpfs mounts";
        EXPECT_NE(status, 11) << "the later run did not meet the claim";
        EXPECT_EQ(status, 0);
    }
}

// A run holding claims when their directory is removed (a cleaner of the
// cache, or an administrator's rm) or replaced takes them again in the one
// made at its place, and a later run meets them there.
TEST(DownloadClaimTest, ClaimsAreTakenAgainWhenTheirDirectoryIsRemoved) {
    struct Case {
        const char* name;
        uid_t user;
        std::string place;
        bool remade;  // a run made the directory anew before the holder looked
    };
    const Case cases[] = {
        {"the user's claims removed", kUser, kUsersHome + "/.cache/tovrell-claims", false},
        {"the user's cache directory removed and made again by another run", kUser, kUsersHome + "/.cache",
         true},
        {"root's claims removed", 0, "/run/tovrell-claims", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int status = withFreshSharedDirectories([&] {
            const std::string file = "/tmp/f.bin";
            const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0666);
            if (fd < 0 || ::close(fd) != 0 || ::chown(file.c_str(), c.user, c.user) != 0) return 3;
            // The holder takes its claim, then looks at its place when told to, and says when it has.
            int look[2], looked[2];
            if (::pipe(look) != 0 || ::pipe(looked) != 0) return 4;
            ProcessAs holder(c.user, [&] {
                if ((new DownloadClaim)->add(file)) return false;
                std::thread([in = look[0], out = looked[1]] {
                    char said;
                    while (::read(in, &said, 1) == 1) {
                        keepClaimsInPlace();
                        (void)!::write(out, &said, 1);
                    }
                }).detach();
                return true;
            });
            if (!holder.ready) return 10;
            std::error_code ec;
            fs::remove_all(c.place, ec);
            if (ec) return 5;
            if (c.remade) {
                const std::string other = "/tmp/g.bin";
                const int made = ::open(other.c_str(), O_RDWR | O_CREAT, 0666);
                if (made < 0 || ::close(made) != 0) return 6;
                ProcessAs run(c.user, [&] { return !DownloadClaim().add(other); });
                if (!run.ready) return 7;
            }
            char said = 'l';
            if (::write(look[1], &said, 1) != 1 || ::read(looked[0], &said, 1) != 1) return 8;
            ProcessAs later(c.user, [&] { return isWrittenElsewhere(file); });
            const bool met = later.ready;
            return met ? 0 : 11;
        });
        if (status == 77) GTEST_SKIP() << "cannot make a mount namespace with fresh tmpfs mounts";
        EXPECT_NE(status, 11) << "a later run does not meet the claim";
        EXPECT_EQ(status, 0);
    }
}

// A file this run has just made exclusively is its own, whatever claim
// its inode number carries: a paused download elsewhere whose file was
// deleted still holds the claim it took, and file systems hand the number
// to the next new file.
TEST(DownloadClaimTest, AClaimLeftOnADeletedFilesInodeNeverTakesANewFile) {
    test::TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> mkfs;
    };
    const Case cases[] = {{"with birth times", {}}, {"without birth times", {"-I", "128"}}};
    int disks = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path mounted = dir / ("disk" + std::to_string(disks));
        test::LoopDisk disk(dir / ("disk" + std::to_string(disks++) + ".img"), mounted, c.mkfs, "", "16M");
        if (!disk.refused().empty()) GTEST_SKIP() << disk.refused();
        const fs::path file = mounted / "f00.bin";
        ::close(openForWriting(file));
        struct stat was {};
        ASSERT_EQ(::stat(file.c_str(), &was), 0);
        OtherHolder paused([&file] { return !(new DownloadClaim)->add(file.string()); });
        fs::remove(file);
        WriterLock lock;
        BeneathMode how;
        how.flags = O_RDWR | O_CREAT | O_EXCL;
        how.lock = &lock;
        int fd = -1;
        const std::error_code made = openBeneath(mounted.string(), "f00.bin", how, fd);
        struct stat now {};
        ASSERT_EQ(::stat(file.c_str(), &now), 0);
        if (now.st_ino != was.st_ino) {
            paused.end();
            GTEST_SKIP() << "the file system gave the new file another inode number";
        }
        EXPECT_FALSE(made) << made.message();
        EXPECT_TRUE(lock.held());
        // Its own claim too: another run of the user's finds it taken while it is open.
        DownloadClaim claim;
        EXPECT_FALSE(claim.add(file.string()));
        if (fd >= 0) ::close(fd);
        lock.release();
        claim.release();
        paused.end();
        fs::remove(file);
    }
}

}  // namespace
}  // namespace quarn
