/*
 * Exercises opening, sharing, locking, reading, copying and deleting on real files, with a
 * temporary directory for each test. The OpenMode constants supply the access and sharing pairs
 * that the tests hand to openFile, whose returned code is then compared with the one expected.
 * Competing lock holders are played by a second File, by a raw descriptor in the same process or
 * by a forked child. Caller spellings and injected write faults are not bound to a File, so the
 * tests that set them also withdraw them before they end.
 */
#include "platform/platform.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"

namespace qp::platform {
namespace {

// Denies nothing itself, yet is refused beside a holder that denies writing, because it asks for
// write access.
constexpr OpenMode kDefault {Access::readWrite, Share::denyNone};
// Gets in beside the holders of the sharing table, even kSoleOwner, since it neither writes nor
// denies anything.
constexpr OpenMode kReader {Access::readOnly, Share::denyNone};
constexpr OpenMode kAppender {Access::writeOnly, Share::denyNone};
constexpr OpenMode kExclusiveWriter {Access::writeOnly, Share::denyWrite};
// Coexists with kReader in either order in spite of its name; what it keeps out are opens that
// write.
constexpr OpenMode kSoleOwner {Access::readWrite, Share::denyReadWrite};
constexpr OpenMode kExclusiveReader {Access::readOnly, Share::denyWrite};

// Collects from the current position to the end of the file, which shows as a successful read of
// zero bytes. A failed read ends the loop too and returns what came so far, so a caller notices
// the error only by the missing text.
std::string readAll(File& file)
{
    std::string all;
    // Smaller than texts such as "hello", which therefore takes at least two reads, so the joining
    // of pieces is tested as well.
    char buffer[4];
    for (;;) {
        std::size_t got = 0;
        if (file.read(buffer, sizeof buffer, got) != kNoError || got == 0) return all;
        all.append(buffer, got);
    }
}

TEST(OpenFile, FindsNamesInAnotherCaseAndCreatesInTheResolvedParent)
{
    test::TempDir dir;
    test::makeDirectory(dir / "Spool");
    test::writeFile(dir / "Spool/msg.txt", "hello");

    File file;
    // Backslashes work as separators here, and both components differ in case from the disk:
    // SPOOL\MSG.TXT has to reach Spool/msg.txt.
    ASSERT_EQ(openFile(dir.path() + "\\SPOOL\\MSG.TXT", OpenAction::openExisting, kReader, file), kNoError);
    EXPECT_EQ(readAll(file), "hello");
    EXPECT_EQ(file.close(), kNoError);

    File created;
    ASSERT_EQ(openFile(dir / "spool/New.Msg", OpenAction::createNew, kSoleOwner, created), kNoError);
    EXPECT_EQ(created.close(), kNoError);
    // The new file keeps the spelling it was given, while its directory part went to the existing
    // Spool instead of making a second one.
    EXPECT_EQ(test::listDirectory(dir / "Spool"), (std::vector<std::string>{"New.Msg", "msg.txt"}));
}

TEST(OpenFile, ReportsWhatIsMissingAndWhatIsInTheWay)
{
    test::TempDir dir;
    test::writeFile(dir / "file.txt", "x");
    test::makeDirectory(dir / "sub");
    struct Case {
        const char* name;
        std::string path;
        OpenAction action;
        ErrorCode expected;
    };
    // The parent decides between the two codes for missing things: none.txt in an existing
    // directory gives kFileNotFound, whereas nodir/none.txt gives kPathNotFound, with or without a
    // request to create. FILE.TXT counts as existing because file.txt differs from it only in
    // case.
    const Case cases[] = {
        {"missing file", dir / "none.txt", OpenAction::openExisting, kFileNotFound},
        {"missing directory", dir / "nodir/none.txt", OpenAction::openExisting, kPathNotFound},
        {"create in missing directory", dir / "nodir/new.txt", OpenAction::createNew, kPathNotFound},
        {"file used as directory", dir / "file.txt/x", OpenAction::openExisting, kPathNotFound},
        {"create existing", dir / "FILE.TXT", OpenAction::createNew, kFileExists},
        {"a directory", dir / "sub", OpenAction::openExisting, kAccessDenied},
    };
    for (const Case& c : cases) {
        File file;
        EXPECT_EQ(openFile(c.path, c.action, kDefault, file), c.expected) << c.name;
        // A refused open must leave the File closed, or a caller could go on to use a descriptor
        // it was told it did not get.
        EXPECT_FALSE(file.isOpen()) << c.name;
    }
    // The failed openExisting must not have made the file on its way.
    EXPECT_FALSE(test::fileExists(dir / "none.txt"));
}

TEST(OpenFile, NeverTruncatesAndAppendsAtTheEnd)
{
    test::TempDir dir;
    const std::string path = dir / "log.txt";
    File file;
    ASSERT_EQ(openFile(path, OpenAction::openOrCreate, kAppender, file), kNoError);
    std::size_t written = 0;
    ASSERT_EQ(file.write("abc", 3, written), kNoError);
    EXPECT_EQ(written, 3u);
    ASSERT_EQ(file.close(), kNoError);

    ASSERT_EQ(openFile(path, OpenAction::openOrCreate, kAppender, file), kNoError);
    // kAppender names only access and sharing, so moving to the end is the caller's step; 3 old
    // bytes plus 2 new ones then give the size of 5.
    ASSERT_EQ(file.seekToEnd(), kNoError);
    ASSERT_EQ(file.write("de", 2, written), kNoError);
    std::uint64_t size = 0;
    ASSERT_EQ(file.size(size), kNoError);
    EXPECT_EQ(size, 5u);
    ASSERT_EQ(file.close(), kNoError);
    EXPECT_EQ(test::readFile(path), "abcde");
}

TEST(OpenFile, SharingModesExcludeConflictingOpens)
{
    struct Case {
        const char* name;
        OpenMode held;
        OpenMode second;
        ErrorCode expected;
    };
    // A pair conflicts when one side denies writing and the other one writes, whichever came
    // first: kAppender followed by kExclusiveWriter clashes, kReader followed by kExclusiveWriter
    // does not. Both orders are listed because a denial also has to notice opens made before it.
    const Case cases[] = {
        {"deny-write blocks a read-write open", kExclusiveWriter, kDefault, kSharingViolation},
        {"deny-write blocks a write-only open", kExclusiveWriter, kAppender, kSharingViolation},
        {"deny-write blocks another deny-write", kExclusiveWriter, kExclusiveWriter, kSharingViolation},
        {"deny-write lets a reader in", kExclusiveWriter, kReader, kNoError},
        {"deny-read-write blocks a read-write open", kSoleOwner, kDefault, kSharingViolation},
        {"deny-read-write blocks a writer", kSoleOwner, kAppender, kSharingViolation},
        {"deny-read-write lets a plain reader in", kSoleOwner, kReader, kNoError},
        {"a read-write open blocks deny-read-write", kDefault, kSoleOwner, kSharingViolation},
        {"a plain reader does not block deny-read-write", kReader, kSoleOwner, kNoError},
        {"a reader allows deny-write", kReader, kExclusiveWriter, kNoError},
        {"a writer blocks deny-write", kAppender, kExclusiveWriter, kSharingViolation},
        {"writers that deny nothing share", kDefault, kAppender, kNoError},
        {"readers share", kReader, kReader, kNoError},
    };
    test::TempDir dir;
    const std::string path = dir / "mailbox";
    test::writeFile(path, "");
    for (const Case& c : cases) {
        File held;
        ASSERT_EQ(openFile(path, OpenAction::openExisting, c.held, held), kNoError) << c.name;
        File second;
        EXPECT_EQ(openFile(path, OpenAction::openExisting, c.second, second), c.expected) << c.name;
        // In the cases that expect kNoError, second is open at this point. Emptying it leaves held
        // as the only holder, so the reopen below depends on held.close() alone.
        second = File();
        // Closing the holder releases its lock: the second open now succeeds.
        EXPECT_EQ(held.close(), kNoError) << c.name;
        EXPECT_EQ(openFile(path, OpenAction::openExisting, c.second, second), kNoError) << c.name;
    }
}

TEST(OpenFile, ExcludesOtherProgramsThatLockTheWholeFile)
{
    test::TempDir dir;
    const std::string path = dir / "mailbox";
    test::writeFile(path, "");
    const int foreign = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(foreign, 0);
    // The zeroed fields matter: start 0 with length 0 covers the whole file however far it grows,
    // and the F_OFD commands require l_pid to be 0.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // Such a lock belongs to the open file description and not to the process, so it conflicts
    // with another description even within one process. That lets the test play the other program
    // itself.
    ASSERT_EQ(::fcntl(foreign, F_OFD_SETLK, &lock), 0);

    File file;
    EXPECT_EQ(openFile(path, OpenAction::openExisting, kExclusiveWriter, file), kSharingViolation);
    // A mode that denies nothing is kept out as well, since the foreign write lock excludes more
    // than the modes that deny something.
    EXPECT_EQ(openFile(path, OpenAction::openExisting, kDefault, file), kSharingViolation);
    ::close(foreign);
    // foreign was the only descriptor of its description, so closing it released the lock.
    EXPECT_EQ(openFile(path, OpenAction::openExisting, kExclusiveWriter, file), kNoError);
}

// An open allowed to wait for a lock held elsewhere gets the file once the
// holder lets go, blocked on the lock rather than failing; one whose holder
// keeps the lock past the wait fails as an open that never waits does. The
// timer used for the wait leaves the process's SIGALRM disposition as it
// was.
TEST(OpenFile, MayWaitForALockHeldElsewhereWithinItsLimit)
{
    test::TempDir dir;
    const std::string path = dir / "mailbox";
    test::writeFile(path, "");
    // The holder has to be a separate process, because the parent is blocked inside openFile while
    // the lock must be let go.
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    // The child leaves through _exit, which skips the destructors and exit handlers it inherited
    // from the test run.
    if (holder == 0) {
        const int fd = ::open(path.c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &lock) != 0) ::_exit(1);
        // Tells the parent that the lock is in place. The parent polls for this file, so its first
        // open cannot run ahead of the lock.
        test::writeFile(dir / "held", "");
        ::usleep(300 * 1000);
        // Written before the exit that drops the lock. Once the patient open has succeeded this
        // file must exist, which shows that the open really waited for the release.
        test::writeFile(dir / "releasing", "");
        ::_exit(0);
    }
    while (!test::fileExists(dir / "held")) ::usleep(1000);

    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGALRM, nullptr, &before), 0);
    OpenMode briefly = kExclusiveWriter;
    // 50 ms ends well within the 300 ms for which the child sleeps on its lock, so this wait is
    // meant to run out.
    briefly.lockWaitMs = 50;
    File file;
    EXPECT_EQ(openFile(path, OpenAction::openExisting, briefly, file), kSharingViolation);
    OpenMode patient = kExclusiveWriter;
    // Only has to outlast the rest of the child's 300 ms; ten seconds leave room for a slow host
    // without making the test slower, as the open returns once it has the lock.
    patient.lockWaitMs = 10000;
    EXPECT_EQ(openFile(path, OpenAction::openExisting, patient, file), kNoError);
    EXPECT_TRUE(test::fileExists(dir / "releasing"));
    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGALRM, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(DeleteFileAndCreateDirectory, ResolveCaseAndReportErrors)
{
    test::TempDir dir;
    test::writeFile(dir / "Old.msg", "x");
    EXPECT_EQ(deleteFile(dir / "OLD.MSG"), kNoError);
    EXPECT_FALSE(test::fileExists(dir / "Old.msg"));
    EXPECT_EQ(deleteFile(dir / "OLD.MSG"), kFileNotFound);
    EXPECT_EQ(deleteFile(dir / "none/OLD.MSG"), kPathNotFound);

    EXPECT_EQ(createDirectory(dir / "Anna"), kNoError);
    // ANNA is taken because Anna is there. The listing below confirms that no second directory
    // differing only in case appeared.
    EXPECT_EQ(createDirectory(dir / "ANNA"), kFileExists);
    EXPECT_EQ(createDirectory(dir / "none/ANNA"), kPathNotFound);
    EXPECT_EQ(test::listDirectory(dir.path()), std::vector<std::string> {"Anna"});
}

TEST(OpenStandardInput, ReadsTheProcessInputWithoutClosingIt)
{
    test::TempDir dir;
    test::writeFile(dir / "input", "message");
    const test::StandardInputFrom fileInput(dir / "input");
    {
        File in;
        ASSERT_EQ(openStandardInput(in), kNoError);
        EXPECT_EQ(readAll(in), "message");
        EXPECT_EQ(in.close(), kNoError);
    }
    // F_GETFD gives -1 for a descriptor that is not open, so this shows that descriptor 0 survived
    // both the explicit close and the destructor of the File.
    EXPECT_NE(::fcntl(0, F_GETFD), -1);
}

TEST(OpenFile, OnlyRegularFilesOpenAndNothingWaits)
{
    // A FIFO with nobody at the other end would block a plain open (and a
    // read from it for ever); devices would be read or written without end.
    test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The link checks that the kind of the target counts, even though the name itself lies in an
    // ordinary directory.
    ASSERT_EQ(::symlink("/dev/zero", (dir / "zero-link").c_str()), 0);
    for (const std::string& name : {dir / "fifo", dir / "zero-link", std::string("/dev/zero"), std::string("/dev/urandom")}) {
        for (const OpenMode mode : {kReader, kDefault, kAppender, kExclusiveWriter, kExclusiveReader}) {
            SCOPED_TRACE(name);
            File file;
            EXPECT_EQ(openFile(name, OpenAction::openExisting, mode, file), kAccessDenied);
            EXPECT_FALSE(file.isOpen());
            EXPECT_EQ(openFile(name, OpenAction::openOrCreate, mode, file), kAccessDenied);
        }
    }
    // A regular file opened the same way reads, writes and copies as usual:
    // the non-blocking flag the open keeps changes nothing for it.
    test::writeFile(dir / "plain", "abc");
    File file;
    ASSERT_EQ(openFile(dir / "plain", OpenAction::openExisting, kDefault, file), kNoError);
    // Reading to the end leaves the position at 3, so the write below adds to the text instead of
    // replacing it and makes the 5 bytes copied later.
    EXPECT_EQ(readAll(file), "abc");
    ASSERT_EQ(file.writeAll("de", 2), kNoError);
    File copy;
    ASSERT_EQ(openFile(dir / "copy", OpenAction::createNew, kExclusiveWriter, copy), kNoError);
    File from;
    // This works while file still has the source open for writing, as neither of the two modes
    // denies anything.
    ASSERT_EQ(openFile(dir / "plain", OpenAction::openExisting, kReader, from), kNoError);
    char buffer[8];
    CopyProgress progress;
    ASSERT_EQ(copyFileData(from, copy, buffer, sizeof buffer, progress), kNoError);
    EXPECT_EQ(progress.copied, 5u);
    EXPECT_EQ(copy.close(), kNoError);
    EXPECT_EQ(test::readFile(dir / "copy"), "abcde");
}

TEST(OpenFile, AFileThatIsNoRegularFileIsRefusedEvenWhenItsLockIsTaken)
{
    // The lock on the descriptor comes before the look at the kind of file;
    // a FIFO whose lock another holder has is still refused as no file.
    test::TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // O_RDWR with O_NONBLOCK opens the FIFO at once without a peer, and it gives the write access
    // that an F_WRLCK lock needs.
    const int holder = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &lock), 0);
    for (const OpenMode mode : {kDefault, kExclusiveWriter, kSoleOwner}) {
        File file;
        // kSharingViolation would suggest a file that is merely busy, and a caller might keep
        // retrying something that will not open.
        EXPECT_EQ(openFile(fifo, OpenAction::openExisting, mode, file), kAccessDenied);
    }
    ::close(holder);
}

TEST(OpenFile, TheOpensLookAtTheFileGivesItsSizeAndOwner)
{
    test::TempDir dir;
    test::writeFile(dir / "box", "12345");
    std::uint64_t size = 0;
    // Starts at 1 so that a run as root, whose id is 0, also shows whether the call stored the
    // owner.
    std::uint32_t owner = 1;
    File file;
    ASSERT_EQ(openFile(dir / "box", OpenAction::openExisting, kExclusiveWriter, file), kNoError);
    ASSERT_TRUE(file.openedState(size, owner));
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(owner, ::geteuid());
    EXPECT_EQ(file.close(), kNoError);
    // Closing forgets the state, so a File never describes a file it no longer holds.
    EXPECT_FALSE(file.openedState(size, owner));
    // No such look: a file the open made, a lock held by a second description.
    ASSERT_EQ(openFile(dir / "new", OpenAction::createNew, kDefault, file), kNoError);
    EXPECT_FALSE(file.openedState(size, owner));
    ASSERT_EQ(openFile(dir / "box", OpenAction::openExisting, kAppender, file), kNoError);
    EXPECT_FALSE(file.openedState(size, owner));
    // The size can still be had this way: this overload also reports the end position, 5 for
    // "12345".
    ASSERT_EQ(file.seekToEnd(size), kNoError);
    EXPECT_EQ(size, 5u);
}

TEST(OpenFile, NameAsSpelledCreatesBesideACaseTwin)
{
    // A made-up name is created as spelled inside the resolved directory;
    // the ordinary open would take the twin for the file.
    test::TempDir dir;
    test::makeDirectory(dir / "Spool");
    test::writeFile(dir / "Spool/123.MSG", "other");
    OpenMode asSpelled = kExclusiveWriter;
    asSpelled.nameAsSpelled = true;
    File file;
    EXPECT_EQ(openFile(dir / "SPOOL/123.MSG", OpenAction::createNew, kExclusiveWriter, file), kFileExists);
    ASSERT_EQ(openFile(dir / "SPOOL/123.msg", OpenAction::createNew, asSpelled, file), kNoError);
    EXPECT_TRUE(test::fileExists(dir / "Spool/123.msg"));
    EXPECT_EQ(test::readFile(dir / "Spool/123.MSG"), "other");
    // The mode gives up the lookup by case but not the exclusiveness of createNew: 123.msg itself
    // exists by now, so a second attempt is refused.
    EXPECT_EQ(openFile(dir / "SPOOL/123.msg", OpenAction::createNew, asSpelled, file), kFileExists);
    EXPECT_EQ(openFile(dir / "nowhere/1.msg", OpenAction::createNew, asSpelled, file), kPathNotFound);
}

TEST(OpenFile, NamesMissingAsWrittenStillFindTheirCaseTwin)
{
    // Names are tried as written before any lookup; one missing so must
    // still reach the twin, never create a second file beside it.
    test::TempDir dir;
    test::makeDirectory(dir / "Mail");
    test::writeFile(dir / "Mail/anna", "box");
    test::writeFile(dir / "Mail/Log.TXT", "log\r\n");
    File file;
    ASSERT_EQ(openFile(dir / "MAIL/ANNA", OpenAction::openOrCreate, kAppender, file), kNoError);
    ASSERT_EQ(file.seekToEnd(), kNoError);
    ASSERT_EQ(file.writeAll("+", 1), kNoError);
    EXPECT_EQ(file.close(), kNoError);
    // No seek follows here, unlike after openFile above, yet the new line must land behind the old
    // text, as the content check below shows.
    ASSERT_EQ(openLogFile(dir / "mail/log.txt", file), kNoError);
    ASSERT_EQ(file.writeAll("line\r\n", 6), kNoError);
    EXPECT_EQ(file.close(), kNoError);
    EXPECT_EQ(test::listDirectory(dir / "Mail"), (std::vector<std::string>{"Log.TXT", "anna"}));
    EXPECT_EQ(test::readFile(dir / "Mail/anna"), "box+");
    EXPECT_EQ(test::readFile(dir / "Mail/Log.TXT"), "log\r\nline\r\n");

    // A name missing in every case is created as given, in the resolved parent.
    ASSERT_EQ(openLogFile(dir / "MAIL/new.log", file), kNoError);
    EXPECT_EQ(file.close(), kNoError);
    ASSERT_EQ(openFile(dir / "mail/Bert", OpenAction::openOrCreate, kAppender, file), kNoError);
    EXPECT_EQ(file.close(), kNoError);
    EXPECT_EQ(test::listDirectory(dir / "Mail"), (std::vector<std::string>{"Bert", "Log.TXT", "anna", "new.log"}));

    // Deleting and flushing reach the twin too.
    EXPECT_EQ(syncDirectory(dir / "MAIL"), kNoError);
    EXPECT_EQ(deleteFile(dir / "MAIL/BERT"), kNoError);
    EXPECT_EQ(deleteFile(dir / "MAIL/BERT"), kFileNotFound);
    EXPECT_EQ(deleteFile(dir / "nowhere/BERT"), kPathNotFound);
    EXPECT_EQ(syncDirectory(dir / "nowhere"), kFileNotFound);   // its parent exists
    EXPECT_EQ(test::listDirectory(dir / "Mail"), (std::vector<std::string>{"Log.TXT", "anna", "new.log"}));
}

TEST(OpenFile, CallerSpellingWinsOverTheNameAsWritten)
{
    // A recorded caller spelling stands for the shown name even where a
    // file of exactly the shown name exists.
    test::TempDir dir;
    test::writeFile(dir / "msg.txt", "typed");
    test::writeFile(dir / "MSG.TXT", "shown");
    // The first argument is the shown name, the second the spelling that stands for it. Until
    // dropCallerSpelling, opening or deleting MSG.TXT acts on msg.txt.
    useCallerSpelling(dir.path() + "/MSG.TXT", dir.path() + "/msg.txt");
    File file;
    ASSERT_EQ(openFile(dir / "MSG.TXT", OpenAction::openExisting, kReader, file), kNoError);
    EXPECT_EQ(readAll(file), "typed");
    EXPECT_EQ(file.close(), kNoError);
    EXPECT_EQ(deleteFile(dir / "MSG.TXT"), kNoError);
    // Deleting follows the same record as opening: the typed file goes, and the one that bears
    // exactly the given name stays.
    EXPECT_FALSE(test::fileExists(dir / "msg.txt"));
    EXPECT_TRUE(test::fileExists(dir / "MSG.TXT"));
    dropCallerSpelling(dir.path() + "/MSG.TXT");
}

TEST(IoFaults, FailTheNthWriteOfOneFileOnly)
{
    test::TempDir dir;
    File target;
    File other;
    ASSERT_EQ(openFile(dir / "target.MSG", OpenAction::createNew, kDefault, target), kNoError);
    ASSERT_EQ(openFile(dir / "other.txt", OpenAction::createNew, kDefault, other), kNoError);
    // setIoFaults receives the address of this object, so it has to live until
    // setIoFaults(nullptr) withdraws it.
    IoFaults faults;
    // Counts from 1 and only over files whose path ends in writePathSuffix. In the order o1, t1,
    // o2, t2 the fourth write overall is the target's second, and that one fails.
    faults.failWriteAt = 2;
    faults.writeError = kAccessDenied;
    // Makes the fault strike once, so t3 succeeds after the failure of t2.
    faults.failLaterWrites = false;
    faults.writePathSuffix = "target.MSG";
    setIoFaults(&faults);
    EXPECT_EQ(other.writeAll("o1", 2), kNoError);
    EXPECT_EQ(target.writeAll("t1", 2), kNoError);
    EXPECT_EQ(other.writeAll("o2", 2), kNoError);
    EXPECT_EQ(target.writeAll("t2", 2), kAccessDenied);   // its second write, with the code given
    EXPECT_EQ(target.writeAll("t3", 2), kNoError);
    setIoFaults(nullptr);
    // The failed write left no bytes and did not move the position, so t3 follows t1 directly.
    EXPECT_EQ(test::readFile(dir / "target.MSG"), "t1t3");
    EXPECT_EQ(test::readFile(dir / "other.txt"), "o1o2");
}

}  // namespace
}  // namespace qp::platform

namespace qp::platform {
namespace {

// The File keeps the whole identity of the one fstat its open made, so a
// caller that asks for it (the configuration cache) makes no second one and
// gets the state the open saw; a created file made no such look.
TEST(OpenFile, TheIdentityIsTheOpensOwn)
{
    test::TempDir dir;
    test::writeFile(dir / "cfg", "KEY = 1\r\n");
    // Taken by name before the open, as the reference for what the open should have seen.
    FileIdentity byName;
    ASSERT_EQ(fileIdentity(dir / "cfg", byName), kNoError);
    File file;
    ASSERT_EQ(openFile(dir / "cfg", OpenAction::openExisting, OpenMode{Access::readOnly, Share::denyNone}, file),
              kNoError);
    // Lengthens the file behind the open File, so that a fresh look would now find another size
    // than the one in byName.
    test::writeFile(dir / "cfg", "KEY = 1\r\nOTHER = 2\r\n");
    FileIdentity opened;
    ASSERT_TRUE(file.openedIdentity(opened));
    // Overwrites opened through the overload that takes a File, so the comparison below tests that
    // this call, too, answers from the state kept at the open.
    ASSERT_EQ(fileIdentity(file, opened), kNoError);
    EXPECT_EQ(opened, byName) << "the state at the open, not a second look";
    EXPECT_EQ(opened.owner, ::geteuid());
    File created;
    ASSERT_EQ(openFile(dir / "new", OpenAction::createNew, OpenMode{}, created), kNoError);
    EXPECT_FALSE(created.openedIdentity(opened));
}

}  // namespace
}  // namespace qp::platform
