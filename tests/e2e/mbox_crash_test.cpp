// A writer killed with SIGKILL in the middle of an mbox append, at many
// moments drawn from a fixed seed, and the normal delivery after it: the
// mailbox, read back with Python's mailbox module (a reader written
// independently of this program), holds every earlier message whole and
// the new one, and the dead writer's dot-lock costs the next delivery no
// wait (it would otherwise fail after its twenty attempts).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

const std::string kEarlier1 = "From: joe@host1\r\nTo: anna@host2\r\nSubject: earlier 1\r\n\r\nFirst.\r\n";
const std::string kEarlier2 = "From: joe@host1\r\nTo: anna@host2\r\nSubject: earlier 2\r\n\r\nSecond.\r\nFrom here.\r\n";
const std::string kAfter = "From: joe@host1\r\nTo: anna@host2\r\nSubject: after\r\n\r\nThe new one.\r\n";

// Prints, one per line, each message's Subject and its body with LF line
// ends as Python's mailbox module reads the mbox, the body as repr().
const char* const kReader = R"(
import mailbox, sys
for message in mailbox.mbox(sys.argv[1], create=False):
    print(message['Subject'], repr(message.get_payload()))
)";

class MboxCrashTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* d : {"etc", "mail", "spool", "in"}) makeDirectory(tmp / d);
        writeFile(tmp / "etc/QUILLPST.CFG", "MAILDIR = " + (tmp / "mail/") + "\r\nSPOOLDIR = " + (tmp / "spool/") +
                                                "\r\nUSERS = anna\r\nLOCALS = host2\r\nPOP3TYPE = MBOX\r\n");
        writeFile(tmp / "etc/QUILLPS2.CFG", "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = *\r\n");
        std::string big = "From: joe@host1\r\nTo: anna@host2\r\nSubject: big\r\n\r\n";
        for (int i = 0; big.size() < 4'000'000; ++i) big += "line " + std::to_string(i) + " of a long message\r\n";
        writeFile(tmp / "in/big.txt", big);
    }

    std::vector<std::string> args(const std::string& message) const
    {
        return {"-c", tmp / "etc/QUILLPST.CFG", "inbound", tmp / ("in/" + message)};
    }

    RunResult deliver(const std::string& bytes)
    {
        writeFile(tmp / "in/small.txt", bytes);
        return runQuillpost(args("small.txt"), inDirectory(tmp.path()));
    }

    // The messages of the mailbox as the reader prints them.
    std::vector<std::string> readBack()
    {
        const RunResult r = run("/usr/bin/python3", {"-c", kReader, tmp / "mail/anna"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end = r.out.find('\n'); end != std::string::npos; end = r.out.find('\n', start)) {
            lines.push_back(r.out.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    TempDir tmp;
};

TEST_F(MboxCrashTest, AKilledAppendLeavesEveryEarlierMessageWholeAndTheNextOneClean)
{
    if (::access("/usr/bin/python3", X_OK) != 0) QP_SKIP_OR_FAIL("needs python3 for its mailbox module");
    const std::string earlier1 = "earlier 1 'First.\\n'";
    const std::string earlier2 = "earlier 2 'Second.\\n>From here.\\n'";
    const std::string after = "after 'The new one.\\n'";

    // How long one whole delivery of the big message takes here: the kills
    // fall anywhere in it, and a little beyond.
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(runQuillpost(args("big.txt"), inDirectory(tmp.path())).exitCode, 0);
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    ::unlink((tmp / "mail/anna").c_str());

    std::mt19937 random(20270103);
    std::uniform_int_distribution<long> moment(0, whole.count() * 6 / 5);
    int cutMidMessage = 0;
    for (int round = 0; round < 25; ++round) {
        const long delay = moment(random);
        SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(delay) + " us");
        ::unlink((tmp / "mail/anna").c_str());
        ASSERT_EQ(deliver(kEarlier1).exitCode, 0);
        ASSERT_EQ(deliver(kEarlier2).exitCode, 0);
        const std::string before = readFile(tmp / "mail/anna");

        const pid_t writer = startQuillpost(args("big.txt"), StartOptions{tmp.path()});
        ASSERT_GT(writer, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        ::kill(writer, SIGKILL);
        (void)waitForChild(writer);
        const std::string left = readFile(tmp / "mail/anna");
        if (left.size() > before.size() && !left.ends_with("\n\n")) ++cutMidMessage;

        // A dead writer's lock that held the next delivery up would end it
        // with "Cannot open file" after its twenty attempts.
        const RunResult next = deliver(kAfter);
        EXPECT_EQ(next.exitCode, 0) << next.out;
        EXPECT_FALSE(fileExists(tmp / "mail/anna.lock"));

        const std::vector<std::string> messages = readBack();
        ASSERT_GE(messages.size(), 3u);
        EXPECT_EQ(messages[0], earlier1);
        EXPECT_EQ(messages[1], earlier2);
        EXPECT_EQ(messages.back(), after);
        // Between them at most what the killed writer got to write.
        EXPECT_LE(messages.size(), 4u);
        if (messages.size() == 4) {
            EXPECT_TRUE(messages[2].starts_with("big ")) << messages[2].substr(0, 80);
        }
    }
    EXPECT_GT(cutMidMessage, 0) << "no kill fell inside an append: the test proved nothing";
}

}  // namespace
}  // namespace qp::test
