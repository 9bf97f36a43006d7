// The mbox dot-lock: its holder text, when a lock left behind is stale, an
// append that finds the lock (or the staged lock) of a dead writer and goes
// on at once, and the name the lock takes beside its mailbox.
#include "delivery/dot_lock.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "platform/ownership.hpp"
#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

// The id of a process that has ended.
std::uint32_t deadPid()
{
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<std::uint32_t>(child);
}

TEST(DotLockTest, TheHolderIsReadInDovecotsForm)
{
    struct Case {
        const char* content;
        bool known;
        std::uint32_t pid;
        const char* host;
    } cases[] = {
        {"4711:mail.example.org", true, 4711, "mail.example.org"},
        {"4711:host\n", true, 4711, "host"},
        {"", false, 0, ""},
        {"4711", false, 0, ""},
        {":host", false, 0, ""},
        {"47a1:host", false, 0, ""},
        {"0:host", false, 0, ""},
        {"4711:", false, 0, ""},
        {"99999999999:host", false, 0, ""},
    };
    for (const Case& c : cases) {
        const LockHolder holder = lockHolderOf(c.content);
        EXPECT_EQ(holder.known, c.known) << c.content;
        EXPECT_EQ(holder.pid, c.pid) << c.content;
        EXPECT_EQ(holder.host, c.host) << c.content;
    }
    EXPECT_EQ(ownLockContent(), std::to_string(::getpid()) + ":" + platform::hostName());
}

TEST(DotLockTest, ALockIsStaleWhenItsHolderOnThisHostIsGoneOrItIsOld)
{
    const std::string here = platform::hostName();
    const auto parent = static_cast<std::uint32_t>(::getppid());
    struct Case {
        const char* name;
        LockHolder holder;
        std::int64_t age;
        bool stale;
    } cases[] = {
        {"dead holder here", {true, deadPid(), here}, 0, true},
        {"live holder here", {true, parent, here}, 10, false},
        {"live holder here, old", {true, parent, here}, 301, true},
        {"another host", {true, deadPid(), here + ".elsewhere"}, 10, false},
        {"another host, old", {true, parent, here + ".elsewhere"}, 301, true},
        {"unreadable", {}, 299, false},
        {"unreadable, old", {}, 301, true},
    };
    for (const Case& c : cases) EXPECT_EQ(lockIsStale(c.holder, c.age), c.stale) << c.name;
}

TEST(DotLockTest, TheLockOfADeadWriterIsTakenOverAtOnce)
{
    TempDir dir;
    const std::string mailbox = dir / "anna";
    const std::string lock = mailbox + ".lock";
    writeFile(lock, std::to_string(deadPid()) + ":" + platform::hostName());
    const auto began = std::chrono::steady_clock::now();
    DotLock taken;
    ASSERT_EQ(taken.take(mailbox), platform::kNoError);
    // No pause of the retries (the shortest is half a second) was needed.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(400));
    EXPECT_EQ(readFile(lock), ownLockContent());
    taken.release();
    EXPECT_FALSE(fileExists(lock));
}

std::set<std::string> entriesOf(const std::string& directory)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// A writer killed after it wrote its lock under the staging name and before
// it renamed it leaves that file: the next writer replaces it, takes the
// lock at once, and leaves nothing behind when it is done.
TEST(DotLockTest, AStagedLockOfAKilledWriterIsReplaced)
{
    TempDir dir;
    const std::string mailbox = dir / "anna";
    writeFile(mailbox, "");
    writeFile(dir / "anna.Staged.lock", std::to_string(deadPid()) + ":" + platform::hostName());
    DotLock taken;
    ASSERT_EQ(taken.take(mailbox), platform::kNoError);
    EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"anna", "anna.lock"}));
    EXPECT_EQ(readFile(mailbox + ".lock"), ownLockContent());
    taken.release();
    EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"anna"});
}

// Readers lock the mailbox by the name they opened: a mailbox that exists
// in another letter case has its lock in that case, and the lock's own name
// is not looked for in other cases.
TEST(DotLockTest, TheLockFollowsTheMailboxsSpellingOnDisk)
{
    TempDir dir;
    writeFile(dir / "Anna", "");
    writeFile(dir / "ANNA.LOCK", "1:elsewhere");   // no lock of this mailbox's name
    DotLock taken;
    ASSERT_EQ(taken.take(dir / "anna"), platform::kNoError);
    EXPECT_EQ(readFile(dir / "Anna.lock"), ownLockContent());
    EXPECT_FALSE(fileExists(dir / "anna.lock"));
    taken.release();
    EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"ANNA.LOCK", "Anna"}));
}

}  // namespace
}  // namespace qp::test
