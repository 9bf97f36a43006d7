/*
 * Exercises the log file functions and named event semaphores against the real host system. The
 * log tests share a private directory and check how openLogFile creates, appends and refuses, and
 * how lockWholeFile behaves between separate opens and between processes. The semaphore tests
 * check the mapping from backslash names to POSIX names, then post to a semaphore that the test
 * itself creates and reads back.
 */
#include "platform/platform.hpp"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace qp::platform {
namespace {

// Letters are upper-cased, the leading backslash becomes the slash that starts a POSIX name, and
// later separators of either kind become dots, as a POSIX name should hold no further slash.
TEST(SemaphoreNames, MapOntoHostNames)
{
    EXPECT_EQ(eventSemaphoreName("\\SEM32\\NEWMAIL"), "/SEM32.NEWMAIL");
    EXPECT_EQ(eventSemaphoreName("\\sem32\\newmail"), "/SEM32.NEWMAIL");
    EXPECT_EQ(eventSemaphoreName("\\SEM32\\Mail/Box"), "/SEM32.MAIL.BOX");
}

// A private directory for the log file of one test.
class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array and
        // is copied into dir only afterwards.
        char pattern[] = "/tmp/quillpost-logfile-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        log = dir + "/quillpost.log";
    }
    void TearDown() override { (void)std::system(("rm -rf '" + dir + "'").c_str()); }

    std::string dir;
    std::string log;
};

TEST_F(LogFileTest, CreatedPrivateAndAppendedToUnderEveryUmask)
{
    for (const mode_t mask : {mode_t{000}, mode_t{022}}) {
        SCOPED_TRACE(mask);
        ::unlink(log.c_str());
        // The umask belongs to the whole process, so it is put back right after the open and
        // before an assertion can leave the test. Mask 000 removes no bits, so a creation mode
        // wider than 0600 would show up here.
        const mode_t saved = ::umask(mask);
        File file;
        const ErrorCode opened = openLogFile(log, file);
        ::umask(saved);
        ASSERT_EQ(opened, kNoError);
        struct stat info {};
        ASSERT_EQ(::stat(log.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        ASSERT_EQ(file.writeAll("one\r\n", 5), kNoError);
        ASSERT_EQ(file.close(), kNoError);

        // A second writer lands behind the first even from a stale offset.
        File second;
        ASSERT_EQ(openLogFile(log, second), kNoError);
        ASSERT_EQ(second.writeAll("two\r\n", 5), kNoError);
        ASSERT_EQ(second.close(), kNoError);
        ASSERT_EQ(::stat(log.c_str(), &info), 0);
        // Two writes of five bytes each: a size of 5 would mean that the second open truncated the
        // file or wrote over the first line.
        EXPECT_EQ(info.st_size, 10);
    }
}

TEST_F(LogFileTest, LinksFifosAndDevicesAreNeverOpened)
{
    const std::string outside = dir + "/outside";
    {
        const int fd = ::open(outside.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    struct Case {
        const char* name;
        // Each function puts one kind of object at the log path and returns 0 on success. The path
        // is unlinked before each pass, since symlink and mkfifo fail on a name that exists.
        std::function<int()> plant;
    } cases[] = {
        {"link to a file", [&] { return ::symlink(outside.c_str(), log.c_str()); }},
        {"dangling link", [&] { return ::symlink((dir + "/nowhere").c_str(), log.c_str()); }},
        {"fifo", [&] { return ::mkfifo(log.c_str(), 0600); }},
        {"device link", [&] { return ::symlink("/dev/null", log.c_str()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(log.c_str());
        ASSERT_EQ(c.plant(), 0);
        File file;
        EXPECT_EQ(openLogFile(log, file), kAccessDenied);
        EXPECT_FALSE(file.isOpen());
    }
    struct stat info {};
    ASSERT_EQ(::stat(outside.c_str(), &info), 0);
    // Refusing the link is not enough: its target must not have been written to, and the dangling
    // link must not have caused its target to be created.
    EXPECT_EQ(info.st_size, 0);
    EXPECT_FALSE(::access((dir + "/nowhere").c_str(), F_OK) == 0);
    File device;
    EXPECT_EQ(openLogFile("/dev/null", device), kAccessDenied);
}

TEST_F(LogFileTest, WholeFileLockWaitsTimesOutAndGoesWithTheFile)
{
    File first;
    File second;
    ASSERT_EQ(openLogFile(log, first), kNoError);
    ASSERT_EQ(openLogFile(log, second), kNoError);
    // Both files are opened separately in this process, and the lock still conflicts between them,
    // so it belongs to the open file and not to the process.
    ASSERT_EQ(lockWholeFile(first, 0), kNoError);

    const std::uint32_t before = millisecondCounter();
    EXPECT_EQ(lockWholeFile(second, 200), kTimeout);
    // The unsigned difference stays right even if the millisecond counter wraps between the two
    // readings.
    EXPECT_GE(millisecondCounter() - before, 200u);

    // The lock of another process's description: the same lock space.
    const pid_t child = ::fork();
    // The child reports through its exit status: 0 for the expected timeout, 1 for any other lock
    // result, 2 when the log cannot be opened. It leaves with _exit so that it skips the fixture's
    // TearDown, which would delete the directory the parent still uses.
    if (child == 0) {
        File third;
        if (openLogFile(log, third) != kNoError) ::_exit(2);
        ::_exit(lockWholeFile(third, 0) == kTimeout ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    ASSERT_EQ(first.close(), kNoError);   // closing gives the lock up
    EXPECT_EQ(lockWholeFile(second, 1000), kNoError);
}

TEST(PostEventSemaphore, PostsAnExistingSemaphoreAndNeverCreatesOne)
{
    // The process id in the name keeps test runs going on at the same time apart.
    const std::string name = "\\SEM32\\QuillpostTest\\Event" + std::to_string(::getpid());
    const std::string posixName = eventSemaphoreName(name);
    ::sem_unlink(posixName.c_str());
    EXPECT_EQ(postEventSemaphore(name), kFileNotFound);
    // Without O_CREAT, sem_open succeeds only for an existing name, so SEM_FAILED proves that the
    // failed post created nothing.
    sem_t* probe = ::sem_open(posixName.c_str(), 0);
    EXPECT_EQ(probe, SEM_FAILED);

    sem_t* waiter = ::sem_open(posixName.c_str(), O_CREAT | O_EXCL, 0600, 0);
    ASSERT_NE(waiter, SEM_FAILED);
    EXPECT_EQ(postEventSemaphore(name), kNoError);
    int value = -1;
    ASSERT_EQ(::sem_getvalue(waiter, &value), 0);
    // The semaphore starts at 0, so a value of 1 means exactly one post reached it.
    EXPECT_EQ(value, 1);
    ::sem_close(waiter);
    ::sem_unlink(posixName.c_str());
}

}  // namespace
}  // namespace qp::platform
