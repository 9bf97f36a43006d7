#include "platform/platform.hpp"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace qp::platform {
namespace {

// A semaphore name of this test process alone, its lock file removed on exit.
class NamedMutexTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        name = "\\SEM32\\QuillpostTest\\Mutex" + std::to_string(::getpid());
        ::unlink(NamedMutex::lockFilePath(name).c_str());
    }
    void TearDown() override { ::unlink(NamedMutex::lockFilePath(name).c_str()); }

    std::string name;
};

TEST(SemaphoreNames, MapOntoHostNames)
{
    EXPECT_EQ(NamedMutex::lockFilePath("\\SEM32\\Quillpost\\Log"), "/tmp/SEM32.QUILLPOST.LOG.lock");
    EXPECT_EQ(eventSemaphoreName("\\SEM32\\NEWMAIL"), "/SEM32.NEWMAIL");
    EXPECT_EQ(eventSemaphoreName("\\sem32\\newmail"), "/SEM32.NEWMAIL");
    EXPECT_EQ(eventSemaphoreName("\\SEM32\\Mail/Box"), "/SEM32.MAIL.BOX");
}

TEST_F(NamedMutexTest, OpenCreateAndTheSharedLockFile)
{
    NamedMutex first;
    EXPECT_EQ(first.open(name), kFileNotFound);
    const mode_t savedMask = ::umask(022);
    EXPECT_EQ(first.create(name), kNoError);
    ::umask(savedMask);

    NamedMutex second;
    EXPECT_EQ(second.create(name), kFileExists);
    EXPECT_EQ(second.open(name), kNoError);

    struct stat info {};
    ASSERT_EQ(::lstat(NamedMutex::lockFilePath(name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    EXPECT_EQ(info.st_size, 0);
}

TEST_F(NamedMutexTest, SecondHolderWaitsAndTimesOutUntilReleaseOrClose)
{
    NamedMutex first;
    NamedMutex second;
    ASSERT_EQ(first.create(name), kNoError);
    ASSERT_EQ(second.open(name), kNoError);
    ASSERT_EQ(first.request(0), kNoError);

    const std::uint32_t before = millisecondCounter();
    EXPECT_EQ(second.request(200), kTimeout);
    EXPECT_GE(millisecondCounter() - before, 200u);

    EXPECT_EQ(first.release(), kNoError);
    EXPECT_EQ(first.release(), kNotOwner);
    EXPECT_EQ(second.request(1000), kNoError);
    EXPECT_EQ(first.request(50), kTimeout);

    second.close();   // closing gives the semaphore up even without a release
    EXPECT_EQ(first.request(1000), kNoError);
}

TEST_F(NamedMutexTest, RefusesALockFileThatIsASymbolicLink)
{
    ASSERT_EQ(::symlink("/etc/passwd", NamedMutex::lockFilePath(name).c_str()), 0);
    NamedMutex mutex;
    EXPECT_NE(mutex.open(name), kNoError);
    EXPECT_EQ(mutex.create(name), kFileExists);
}

TEST(PostEventSemaphore, PostsAnExistingSemaphoreAndNeverCreatesOne)
{
    const std::string name = "\\SEM32\\QuillpostTest\\Event" + std::to_string(::getpid());
    const std::string posixName = eventSemaphoreName(name);
    ::sem_unlink(posixName.c_str());
    EXPECT_EQ(postEventSemaphore(name), kFileNotFound);
    sem_t* probe = ::sem_open(posixName.c_str(), 0);
    EXPECT_EQ(probe, SEM_FAILED);

    sem_t* waiter = ::sem_open(posixName.c_str(), O_CREAT | O_EXCL, 0600, 0);
    ASSERT_NE(waiter, SEM_FAILED);
    EXPECT_EQ(postEventSemaphore(name), kNoError);
    int value = -1;
    ASSERT_EQ(::sem_getvalue(waiter, &value), 0);
    EXPECT_EQ(value, 1);
    ::sem_close(waiter);
    ::sem_unlink(posixName.c_str());
}

}  // namespace
}  // namespace qp::platform
