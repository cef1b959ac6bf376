// The shared open: creation, exclusive creation, truncation, append and the
// whole-file lock against this process and another one.
#include <cstring>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kivo_test.h"
#include "vnl/run_program.h"

using namespace kivo_test;

// Checks the shared open against real files: what it creates, when it refuses, and how its
// whole-file lock meets other holders. The fixture gives each test a fresh path, and the tests
// read back modes, contents and errno after each step. Two helpers bring in a second process
// through Python: other_process_locks tries for a lock once and reports the outcome, while
// LockHolder keeps one for as long as the object lives. Both use POSIX record locks, so the lock
// taken by sopen has to conflict with that kind.
extern char **environ;

namespace {

// Asks another process for a POSIX lock (fcntl.lockf) on the file; true when granted.
bool other_process_locks(const std::string &path) {
    // LOCK_NB makes a conflict fail at once instead of waiting, and the script then exits with 3.
    // The file is opened 'r+' because an exclusive lockf needs a descriptor open for writing.
    const char *argv[] = {"/usr/bin/python3", "-c",
                          "import fcntl,sys\n"
                          "f=open(sys.argv[1],'r+')\n"
                          "try:\n fcntl.lockf(f, fcntl.LOCK_EX|fcntl.LOCK_NB)\nexcept OSError:\n sys.exit(3)\n",
                          path.c_str(), nullptr};
    run_request req;
    req.argv = argv;
    req.timeout_ms = 20000;
    run_result res;
    EXPECT_EQ(run_program(req, &res), 0);
    return res.exit_status == 0;
}

// Another process that holds a lockf lock until its standard input closes.
struct LockHolder {
    pid_t pid = -1;
    int in = -1;
    // Returns after the child has reported its lock, so a test can rely on the conflict from the
    // next statement on.
    explicit LockHolder(const std::string &path) {
        int toChild[2], fromChild[2];
        EXPECT_EQ(pipe(toChild), 0);
        EXPECT_EQ(pipe(fromChild), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
        // The child must not keep the write end of its own input. With that copy open,
        // sys.stdin.read() would never see the end of input when the destructor closes the
        // parent's end.
        posix_spawn_file_actions_addclose(&fa, toChild[1]);
        posix_spawn_file_actions_addclose(&fa, fromChild[0]);
        // The alarm ends the holder after 30 seconds if nobody closes its input. The flush is
        // needed because Python buffers output to a pipe, and the parent waits for that line.
        const char *argv[] = {"/usr/bin/python3", "-c",
                              "import fcntl,sys,signal\n"
                              "signal.alarm(30)\n"
                              "f=open(sys.argv[1],'r+')\n"
                              "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                              "print('locked', flush=True)\n"
                              "sys.stdin.read()\n",
                              path.c_str(), nullptr};
        EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char **>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(toChild[0]);
        // With the parent's copy of the write end closed, a child that dies early gives read a 0
        // instead of blocking it forever.
        close(fromChild[1]);
        in = toChild[1];
        // The line may arrive in more than one read.
        char line[16] = {};
        std::size_t got = 0;
        // One byte of the zeroed buffer is never filled, so strchr and the comparison below find a
        // terminated string.
        while (got < sizeof line - 1 && !std::strchr(line, '\n')) {
            ssize_t n = read(fromChild[0], line + got, sizeof line - 1 - got);
            if (n <= 0) break;
            got += std::size_t(n);
        }
        EXPECT_STREQ(line, "locked\n");
        close(fromChild[0]);
    }
    ~LockHolder() {
        // End of input lets the script finish, and its exit releases the lock. Waiting for the
        // exit means the file is free once the destructor returns.
        close(in);
        int status = 0;
        waitpid(pid, &status, 0);
    }
};

class KivoSharedOpen : public ::testing::Test {
protected:
    void SetUp() override { path_ = vnl_test::root() + "/shared." + std::to_string(++serial_); }
    std::string path_;
    // Shared by all tests of the fixture, so the count goes on from test to test and no path is
    // used twice in a run.
    static inline int serial_ = 0;
};

}  // namespace

TEST_F(KivoSharedOpen, CreatesAlwaysAndHonoursExclusiveCreation) {
    int fd = sopen(path_.c_str(), KIVO_O_RDWR, KIVO_LOCK_NONE, 0600);
    ASSERT_GE(fd, 0);  // created although 0x100 was not given
    EXPECT_EQ(file_mode(path_), 0600u);
    close(fd);
    // Cleared first so that a value left by an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(sopen(path_.c_str(), KIVO_O_RDWR | KIVO_O_CREAT | KIVO_O_EXCL, KIVO_LOCK_WRITE, 0664), -1);
    EXPECT_EQ(errno, EEXIST);
    std::string fresh = path_ + ".new";
    // The mode passed here is 0600 and the mode expected is 0664, which shows that the creation
    // flag overrides the argument.
    fd = sopen(fresh.c_str(), KIVO_O_RDWR | KIVO_O_CREAT | KIVO_O_TRUNC | KIVO_O_EXCL, KIVO_LOCK_WRITE, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(file_mode(fresh), 0664u);  // 0x100 sets 0664
    close(fd);
    errno = 0;
    // Creation covers the file itself; missing parent directories are not made.
    EXPECT_EQ(sopen((path_ + ".d/missing/x").c_str(), KIVO_O_CREAT, KIVO_LOCK_NONE, 0664), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(KivoSharedOpen, TruncatesAndAppendsOnRequest) {
    write_file(path_, "0123456789");
    int fd = sopen(path_.c_str(), KIVO_O_RDWR | KIVO_O_APPEND, KIVO_LOCK_WRITE, 0664);
    ASSERT_GE(fd, 0);
    // Append mode moves to the end before each write, so this seek has no effect on where "ab"
    // lands: 10 characters become 12.
    lseek(fd, 0, SEEK_SET);
    ASSERT_EQ(write(fd, "ab", 2), 2);
    close(fd);
    EXPECT_EQ(read_file(path_), "0123456789ab");
    fd = sopen(path_.c_str(), KIVO_O_RDWR | KIVO_O_TRUNC, KIVO_LOCK_WRITE, 0664);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(read_file(path_), "");
}

// An ordinary POSIX record lock belongs to the process and would let the same process in twice, so
// this test asks for more than such a lock gives.
TEST_F(KivoSharedOpen, LockExcludesASecondDescriptorOfThisProcess) {
    write_file(path_, "keep");
    int first = sopen(path_.c_str(), KIVO_O_RDWR, KIVO_LOCK_WRITE, 0664);
    ASSERT_GE(first, 0);
    errno = 0;
    EXPECT_EQ(sopen(path_.c_str(), KIVO_O_RDWR, KIVO_LOCK_WRITE, 0664), -1);
    // POSIX allows either error for a lock conflict.
    EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << errno;
    // A refused open with truncation leaves the holder's contents alone.
    EXPECT_EQ(sopen(path_.c_str(), KIVO_O_RDWR | KIVO_O_TRUNC, KIVO_LOCK_WRITE, 0664), -1);
    // The text survives only if truncation waits until the lock is granted; a plain open with
    // O_TRUNC would have emptied the file already.
    EXPECT_EQ(read_file(path_), "keep");
    // Without a lock type the open is not refused.
    int plain = sopen(path_.c_str(), KIVO_O_RDWR, KIVO_LOCK_NONE, 0664);
    EXPECT_GE(plain, 0);
    close(plain);
    close(first);
    int second = sopen(path_.c_str(), KIVO_O_RDWR, KIVO_LOCK_WRITE, 0664);
    EXPECT_GE(second, 0);
    close(second);
}

TEST_F(KivoSharedOpen, LockConflictsWithAnotherProcessBothWays) {
    write_file(path_, "x");
    {
        int fd = sopen(path_.c_str(), KIVO_O_RDWR, KIVO_LOCK_WRITE, 0664);
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(other_process_locks(path_));
        close(fd);
    }
    // The same request now succeeds, so the refusal above came from the lock and closing the
    // descriptor released it.
    EXPECT_TRUE(other_process_locks(path_));
    {
        LockHolder holder(path_);
        EXPECT_EQ(sopen(path_.c_str(), KIVO_O_RDWR, KIVO_LOCK_WRITE, 0664), -1);
    }
    int fd = sopen(path_.c_str(), KIVO_O_RDWR, KIVO_LOCK_WRITE, 0664);
    EXPECT_GE(fd, 0);
    close(fd);
}
