// Where messages come from, through the real binary: patterns with -k, list
// files, standard input, and the fatal errors of each source.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

using Names = std::vector<std::string>;

// Headers, a blank line and a one-line body, 58 bytes in all with the CR LF line ends. The size
// limits in MessageThatIsItsOwnMailboxIsAppendedOnce are multiples of this length.
const std::string kMessage = "From: joe@host1\r\nTo: anna@localhost\r\nSubject: hi\r\n\r\nbody\r\n";

// A installation in a temporary tree: main configuration and a route file
// whose only rule accepts every message without delivering it anywhere.
class SourcesE2eTest : public ::testing::Test {
protected:
    // Apart from the framework's call before a test, the first test calls this again to bring back
    // deleted files, so it has to work on a tree that already exists.
    void SetUp() override
    {
        makeDirectory(tmp / "etc");
        makeDirectory(tmp / "mail");
        makeDirectory(tmp / "spool");
        // A directory named like a message file: patterns must pass over it and -k must leave it.
        makeDirectory(tmp / "in/sub.msg");
        // Three names match *.msg when case is ignored; the hidden one and other.txt must not.
        // Together with the directory sub.msg they make the six entries that the size checks below
        // count.
        for (const char* name : {"a.msg", "B.MSG", "c.Msg", ".hidden.msg", "other.txt"}) writeFile(tmp / (std::string("in/") + name), kMessage);
        writeFile(tmp / "etc/QUILLPS2.CFG",
                  "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = NULL\r\n");
        writeConfig(tmp / "spool/");
    }

    // Writes the main configuration anew and leaves the route file alone. The spool directory is a
    // parameter so that a test can name one that does not exist. The / of TempDir binds tighter
    // than +, so the paths are complete before the text is joined.
    void writeConfig(const std::string& spoolDir)
    {
        writeFile(tmp / "etc/QUILLPST.CFG", "MAILDIR = " + tmp / "mail/" + "\r\nSPOOLDIR = " + spoolDir +
                                                 "\r\nCONFIGFILE = " + tmp / "etc/QUILLPS2.CFG" +
                                                 "\r\nLOGFILE = " + tmp / "quillpst.log" +
                                                 "\r\nERRPOSTMASTER = NONE\r\n");
    }

    RunResult quillpost(std::vector<std::string> args, const std::string& input = "")
    {
        // args is a copy, so -c can go in front without changing the caller's list.
        args.insert(args.begin(), {"-c", tmp / "etc/QUILLPST.CFG"});
        const RunOptions options = inDirectory(tmp.path(), input);
        return runQuillpost(args, options);
    }

    // Directories are listed along with files. The expected lists are in byte order, so B.MSG
    // stands before c.Msg.
    Names inbox() { return listDirectory(tmp / "in"); }

    TempDir tmp;
};

TEST_F(SourcesE2eTest, KillDeletesEveryFileThePatternMatchesInAnyCase)
{
    // The second pattern also differs in the case of the directory name, so the path is matched
    // without regard to case as well as the file name.
    for (const std::string pattern : {"in/*.msg", "In/*.MSG"}) {
        // The first pass deletes a.msg, B.MSG and c.Msg; without new ones the second pattern would
        // find nothing and end with code 3.
        SetUp();
        const RunResult result = quillpost({"-k", "inbound", pattern});
        EXPECT_EQ(result.exitCode, 0) << pattern << ": " << result.out;
        EXPECT_EQ(inbox(), (Names{".hidden.msg", "other.txt", "sub.msg"})) << pattern;
    }
}

TEST_F(SourcesE2eTest, ExactNameIsFoundInAnyCaseAndOnlyItIsDeleted)
{
    // The file on disk is a.msg. B.MSG and c.Msg would match a pattern but not this name, so they
    // must survive -k.
    const RunResult result = quillpost({"-k", "inbound", tmp / "in/A.msg"});
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(inbox(), (Names{".hidden.msg", "B.MSG", "c.Msg", "other.txt", "sub.msg"}));
}

TEST_F(SourcesE2eTest, WithoutKillTheFilesStay)
{
    const RunResult result = quillpost({"inbound", "in/*.*"});
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(inbox().size(), 6u);
}

TEST_F(SourcesE2eTest, PatternThatFindsNoOrdinaryFileIsFatal)
{
    // Four ways to find nothing: no such extension, a directory, a hidden file even when named
    // exactly, and a directory that does not exist.
    for (const std::string pattern : {"in/*.xyz", "in/sub.msg", "in/.hidden.msg", "nowhere/*.msg"}) {
        const RunResult result = quillpost({"-k", "inbound", pattern});
        EXPECT_EQ(result.exitCode, 3) << pattern;
        EXPECT_NE(result.out.find("File or path " + upperAscii(pattern) + " not found"), std::string::npos)
            << pattern << ": " << result.out;
        EXPECT_EQ(inbox().size(), 6u) << pattern;
    }
}

TEST_F(SourcesE2eTest, ListFileWithKillDeletesTheMessagesAndThenTheList)
{
    // The second line matches what the first one left.
    writeFile(tmp / "list.lst", "in/a.msg\r\nin/*.MSG\r\n");
    const RunResult result = quillpost({"-k", "-l", "inbound", "list.lst"});
    EXPECT_EQ(result.exitCode, 0) << result.out;
    // The first line takes a.msg, then the second takes B.MSG and c.Msg. Had a.msg been gone
    // before its own line was reached, the run would have ended with code 3.
    EXPECT_EQ(inbox(), (Names{".hidden.msg", "other.txt", "sub.msg"}));
    EXPECT_FALSE(fileExists(tmp / "list.lst"));
}

TEST_F(SourcesE2eTest, EmptyListLineStopsTheRunAfterTheEarlierLines)
{
    // The blank line is taken as an empty pattern, not skipped and not read as the end of the
    // list.
    writeFile(tmp / "list.lst", "in/a.msg\r\n\r\nin/B.MSG\r\n");
    const RunResult result = quillpost({"-k", "-l", "inbound", "list.lst"});
    EXPECT_EQ(result.exitCode, 3);
    // Two spaces, because the name between them is empty.
    EXPECT_NE(result.out.find("File or path  not found"), std::string::npos) << result.out;
    // Only a.msg, listed before the blank line, is gone. B.MSG comes after it and is not reached,
    // and the list itself stays although -k was given.
    EXPECT_EQ(inbox(), (Names{".hidden.msg", "B.MSG", "c.Msg", "other.txt", "sub.msg"}));
    EXPECT_TRUE(fileExists(tmp / "list.lst"));
}

TEST_F(SourcesE2eTest, MissingListFileIsFatal)
{
    const RunResult result = quillpost({"-l", "inbound", "absent.lst"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_NE(result.out.find("Cannot open file ABSENT.LST"), std::string::npos) << result.out;
}

TEST_F(SourcesE2eTest, StandardInputIsProcessedFromTheSpoolAndRemoved)
{
    std::string big;
    big.reserve(5 * 1024 * 1024);
    big = kMessage;
    while (big.size() < 5 * 1024 * 1024) big += "a line of the body of a large message\r\n";
    // Empty input is no error: it ends with code 0 and leaves no spool file, just like the large
    // message.
    const std::vector<std::pair<std::string, std::string>> cases = {{"5 MB", big}, {"0 bytes", ""}};
    for (const auto& [label, input] : cases) {
        const RunResult result = quillpost({"inbound"}, input);
        EXPECT_EQ(result.exitCode, 0) << label << ": " << result.out;
        EXPECT_EQ(listDirectory(tmp / "spool"), Names{}) << label;
    }
}

// A regular file on standard input (quillpost ... < file) is read where it
// lies instead of copied: the delivery holds it byte for byte, the spool
// directory is empty afterwards and the file itself is untouched.
TEST_F(SourcesE2eTest, RegularFileOnStandardInputIsDeliveredWhole)
{
    makeDirectory(tmp / "out");
    // Replaces the rule from SetUp, which delivers nowhere, with one that puts a file into out, so
    // that the delivered bytes can be compared.
    writeFile(tmp / "etc/QUILLPS2.CFG",
              "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = SPOOL\r\nTARGET = " + tmp / "out" + "\r\n");
    std::string big = kMessage;
    while (big.size() < 5 * 1024 * 1024) big += "a line of the body of a large message\r\n";
    const std::vector<std::pair<std::string, std::string>> cases = {{"5 MB", big}, {"0 bytes", ""}, {"small", kMessage}};
    for (const auto& [label, bytes] : cases) {
        writeFile(tmp / "message.txt", bytes);
        // The test opens the file itself because quillpost() passes its input as a string.
        // Close-on-exec keeps this extra descriptor out of the program, which should see the file
        // as standard input.
        const int fd = ::open((tmp / "message.txt").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        StartOptions options;
        options.cwd = tmp.path();
        options.input = fd;
        const pid_t child = startQuillpost({"-c", tmp / "etc/QUILLPST.CFG", "inbound"}, options);
        ::close(fd);
        ASSERT_GT(child, 0);
        const int status = waitForChild(child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << label;
        const Names out = listDirectory(tmp / "out");
        // An assertion, since out[0] is read next. The delivery is unlinked at the end of the
        // pass, so the next case again finds one file.
        ASSERT_EQ(out.size(), 1u) << label;
        // Comparing inside EXPECT_TRUE keeps a failure from printing 5 MB of text twice.
        EXPECT_TRUE(readFile(tmp / "out/" + out[0]) == bytes) << label;
        EXPECT_EQ(listDirectory(tmp / "spool"), Names{}) << label;
        EXPECT_TRUE(readFile(tmp / "message.txt") == bytes) << label;
        (void)::unlink((tmp / "out/" + out[0]).c_str());
    }
}

// A message file that is itself the mailbox a rule appends to is copied
// first, as every message once was: the mailbox gets the message once more
// (never a read of the file while it grows, never a lock on it of our own).
TEST_F(SourcesE2eTest, MessageThatIsItsOwnMailboxIsAppendedOnce)
{
    writeFile(tmp / "etc/QUILLPS2.CFG", "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = anna\r\n");
    // Reads the configuration back and adds a line, so the paths written by SetUp stay in force.
    writeFile(tmp / "etc/QUILLPST.CFG", readFile(tmp / "etc/QUILLPST.CFG") + "USERS = anna\r\n");
    writeFile(tmp / "mail/ANNA", kMessage);
    const RunResult result = quillpost({"inbound", tmp / "mail/ANNA"});
    EXPECT_EQ(result.exitCode, 0) << result.out;
    const std::string box = readFile(tmp / "mail/ANNA");
    EXPECT_TRUE(box.starts_with(kMessage)) << box;
    EXPECT_TRUE(box.ends_with(kMessage)) << box;
    // Between 116 and 216 bytes: two copies of the 58-byte message plus less than 100 bytes that
    // the mailbox format adds. A third copy would begin or end neither check differently, but
    // would make 174 bytes before any addition.
    EXPECT_GT(box.size(), 2 * kMessage.size());
    EXPECT_LT(box.size(), 2 * kMessage.size() + 100);
    EXPECT_EQ(listDirectory(tmp / "spool"), Names{});
}

// Descriptors the caller left closed are taken by /dev/null before the run
// opens anything: a closed standard input is a read error (it once passed
// for an empty message, delivered as error mail), and with standard output
// and error closed, what the run writes there reaches none of its files.
TEST_F(SourcesE2eTest, ClosedStandardDescriptorsReachNoFileOfTheRun)
{
    makeDirectory(tmp / "out");
    writeFile(tmp / "etc/QUILLPS2.CFG",
              "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = SPOOL\r\nTARGET = " + tmp / "out/" + "\r\n");
    const auto closing = [&](const std::string& redirections, std::vector<std::string> args) {
        std::vector<std::string> words{"-c", "exec \"$0\" \"$@\" " + redirections, QUILLPOST_BINARY, "-c",
                                       tmp / "etc/QUILLPST.CFG"};
        words.insert(words.end(), args.begin(), args.end());
        return run("/bin/sh", words, inDirectory(tmp.path()));
    };

    const RunResult closedInput = closing("<&-", {"inbound"});
    EXPECT_EQ(closedInput.exitCode, 3) << closedInput.out;
    EXPECT_NE(closedInput.out.find("Error reading StdIn"), std::string::npos) << closedInput.out;
    EXPECT_EQ(listDirectory(tmp / "out"), Names{});
    EXPECT_EQ(listDirectory(tmp / "spool"), Names{});

    // A fatal error after the delivery (the second name finds nothing)
    // writes its report to standard output while the run's files are open
    // or were just closed.
    writeFile(tmp / "list", tmp / "in/a.msg" + "\r\n" + tmp / "in/none*" + "\r\n");
    const RunResult listed = closing(">&- 2>&-", {"-l", "inbound", tmp / "list"});
    EXPECT_EQ(listed.exitCode, 3);
    const Names out = listDirectory(tmp / "out");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(readFile(tmp / "out/" + out[0]), kMessage);
    EXPECT_EQ(listDirectory(tmp / "spool"), Names{});
    EXPECT_EQ(readFile(tmp / "in/a.msg"), kMessage);
    const std::string log = readFile(tmp / "quillpst.log");
    EXPECT_NE(log.find("FATAL ERROR"), std::string::npos) << log;
    EXPECT_EQ(log.find("Quillpost Version"), std::string::npos) << log;
}

TEST_F(SourcesE2eTest, StandardInputWithoutSpoolDirectoryIsFatal)
{
    // nospool is not created by SetUp, so there is nowhere to put standard input.
    writeConfig(tmp / "nospool/");
    const RunResult result = quillpost({"inbound"}, kMessage);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_NE(result.out.find("Invalid path: " + tmp / "nospool/"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace qp::test
