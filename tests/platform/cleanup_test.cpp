// The clean-up registry: what an early end (the fatal path or a termination
// signal) undoes, and what it leaves alone.
#include "platform/platform.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"

namespace qp::platform {
namespace {

using test::TempDir;
using test::fileExists;
using test::readFile;
using test::writeFile;

// Runs `body` in a child process and returns its wait status.
template <typename Body>
int inChild(Body body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return status;
}

TEST(Cleanup, AFileJustCreatedIsRemovedWhereItWasCreated)
{
    // The registration right after a creation uses the path the file was
    // created under, also when the directory was named in another case.
    TempDir dir;
    test::makeDirectory(dir / "Spool");
    writeFile(dir / "Spool/77", "twin");
    OpenMode asSpelled{Access::writeOnly, Share::denyWrite};
    asSpelled.nameAsSpelled = true;
    File created;
    ASSERT_EQ(openFile(dir / "SPOOL/7", OpenAction::createNew, asSpelled, created), kNoError);
    ASSERT_GE(addRemovalOnFailure(dir / "SPOOL/7"), 0);
    // A later registration of another name is looked up as usual.
    ASSERT_GE(addRemovalOnFailure(dir / "SPOOL/77"), 0);
    keepOnFailure(dir / "spool/77");
    runCleanup();
    EXPECT_EQ(test::listDirectory(dir / "Spool"), (std::vector<std::string>{"77"}));
}

TEST(Cleanup, RemovesAndTruncatesOnceAndForgetsWhatWasHandedOver)
{
    TempDir dir;
    writeFile(dir / "working", "w");
    writeFile(dir / "kept", "k");
    writeFile(dir / "dropped", "d");
    writeFile(dir / "mailbox", "before");
    File mailbox;
    ASSERT_EQ(openFile(dir / "mailbox", OpenAction::openExisting, OpenMode{Access::writeOnly, Share::denyWrite, true},
                       mailbox),
              kNoError);
    ASSERT_GE(addRemovalOnFailure(dir / "working"), 0);
    ASSERT_GE(addRemovalOnFailure(dir / "kept"), 0);
    const int dropped = addRemovalOnFailure(dir / "dropped");
    ASSERT_GE(dropped, 0);
    ASSERT_GE(addTruncationOnFailure(mailbox, 6), 0);
    ASSERT_EQ(mailbox.writeAll(" partial", 8), kNoError);
    keepOnFailure(dir / "kept");
    dropCleanup(dropped);

    runCleanup();
    EXPECT_FALSE(fileExists(dir / "working"));
    EXPECT_EQ(readFile(dir / "kept"), "k");
    EXPECT_EQ(readFile(dir / "dropped"), "d");
    EXPECT_EQ(readFile(dir / "mailbox"), "before");

    // Carried out once: a second run touches nothing new.
    writeFile(dir / "working", "someone else's");
    ASSERT_EQ(mailbox.writeAll(" later", 6), kNoError);
    runCleanup();
    EXPECT_EQ(readFile(dir / "working"), "someone else's");
    EXPECT_EQ(readFile(dir / "mailbox"), "before later");
}

TEST(Cleanup, DeletingAFileForgetsItsRemoval)
{
    // The name of a deleted file may soon be another process's file.
    TempDir dir;
    writeFile(dir / "123", "mine");
    ASSERT_GE(addRemovalOnFailure(dir / "123"), 0);
    ASSERT_EQ(deleteFile(dir / "123"), kNoError);
    writeFile(dir / "123", "another run's");
    runCleanup();
    EXPECT_EQ(readFile(dir / "123"), "another run's");
}

TEST(Cleanup, AFullTableRegistersNothingAndSlotsComeBack)
{
    TempDir dir;
    std::vector<int> slots;
    for (int i = 0; i < kCleanupSlots; ++i) {
        const int slot = addRemovalOnFailure(dir / std::to_string(i));
        ASSERT_GE(slot, 0);
        slots.push_back(slot);
    }
    EXPECT_EQ(addRemovalOnFailure(dir / "one too many"), -1);
    dropCleanup(slots.back());
    dropCleanup(slots.back());   // twice is harmless
    EXPECT_GE(addRemovalOnFailure(dir / "fits again"), 0);
    dropCleanup(-1);
    dropCleanup(kCleanupSlots);
    runCleanup();
    for (int i = 0; i < kCleanupSlots; ++i) EXPECT_GE(addRemovalOnFailure(dir / std::to_string(i)), 0);
    runCleanup();
}

TEST(Cleanup, TerminationSignalsCleanUpAndEndTheProcessByTheSignal)
{
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP, SIGXFSZ}) {
        SCOPED_TRACE(signalNumber);
        TempDir dir;
        writeFile(dir / "working", "w");
        writeFile(dir / "message", "given by the caller");
        const int status = inChild([&] {
            installTerminationHandlers();
            (void)addRemovalOnFailure(dir / "working");
            ::raise(signalNumber);
            ::_exit(0);   // not reached
        });
        EXPECT_TRUE(WIFSIGNALED(status)) << status;
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), signalNumber);
        }
        EXPECT_FALSE(fileExists(dir / "working"));
        EXPECT_EQ(readFile(dir / "message"), "given by the caller");
    }
}

TEST(Cleanup, HeldSignalsWaitUntilTheStepIsComplete)
{
    // A signal that arrives between creating a file and registering it is
    // handled only once both are done, so the file is still removed.
    TempDir dir;
    const int status = inChild([&] {
        installTerminationHandlers();
        {
            const TerminationSignalsHeld held;
            ::raise(SIGTERM);
            writeFile(dir / "made", "x");
            writeFile(dir / "step", "reached");
            (void)addRemovalOnFailure(dir / "made");
        }
        ::_exit(0);   // not reached
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(readFile(dir / "step"), "reached");
    EXPECT_FALSE(fileExists(dir / "made"));
}

TEST(Cleanup, HeldSignalsWaitForTheOutermostGuardWithOrWithoutHandlers)
{
    // With the handlers installed a guard holds the signal back itself; without
    // them it blocks the signal, which then ends the process by its default
    // action. Either way nothing cuts the guarded steps, nested guards included.
    for (const bool handlers : {true, false}) {
        SCOPED_TRACE(handlers);
        TempDir dir;
        const int status = inChild([&] {
            if (handlers) installTerminationHandlers();
            {
                const TerminationSignalsHeld outer;
                {
                    const TerminationSignalsHeld inner;
                    ::raise(SIGINT);
                    writeFile(dir / "inner", "done");
                }
                writeFile(dir / "outer", "done");
                (void)addRemovalOnFailure(dir / "outer");
            }
            writeFile(dir / "after", "reached");
            ::_exit(0);
        });
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
        EXPECT_TRUE(fileExists(dir / "inner"));
        EXPECT_FALSE(fileExists(dir / "outer")) << "a registration installs the handlers that carry it out";
        EXPECT_FALSE(fileExists(dir / "after"));
    }
}

}  // namespace
}  // namespace qp::platform
