// Runs of the real binary ended from outside while they deliver a message
// of several megabytes: kill -9 at many moments (a fixed seed) never leaves
// a partial file under a ".MSG" name, in an OS2POPS mailbox or a spool
// directory; SIGTERM during a POP3D append leaves the mailbox as it was (or
// holding the whole message, when the signal came after it was complete).
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

std::string bigMessage(std::size_t size)
{
    std::string text = "From: joe@host1\r\nTo: anna@host2\r\nSubject: big\r\n\r\n";
    std::uint32_t n = 0;
    while (text.size() < size) text += "line " + std::to_string(n++) + " of a message of several megabytes\r\n";
    return text;
}

// Starts quillpost with the words; its output goes nowhere unless
// QP_SIGNAL_TEST_OUTPUT is set.
pid_t start(const std::vector<std::string>& words)
{
    StartOptions options;
    options.keepOutput = options.keepErrors = std::getenv("QP_SIGNAL_TEST_OUTPUT") != nullptr;
    return startQuillpost(words, options);
}

void sleepMicroseconds(std::int64_t us)
{
    timespec pause{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
    ::nanosleep(&pause, nullptr);
}

class SignalE2eTest : public ::testing::Test {
protected:
    void configure(const std::string& pop3Type, const std::string& action)
    {
        for (const char* d : {"etc", "mail", "spool", "in", "drop"}) makeDirectory(tmp / d);
        writeFile(tmp / "etc/QUILLPST.CFG", "MAILDIR = " + (tmp / "mail/") + "\r\nSPOOLDIR = " + (tmp / "spool/") +
                                                "\r\nUSERS = anna\r\nPOP3TYPE = " + pop3Type + "\r\n");
        writeFile(tmp / "etc/QUILLPS2.CFG", "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = " + action + "\r\n");
    }

    std::vector<std::string> words() const { return {"-c", tmp / "etc/QUILLPST.CFG", "inbound", tmp / "in/big.txt"}; }

    // How long one whole delivery takes, in microseconds.
    std::int64_t deliveryTime()
    {
        const auto began = std::chrono::steady_clock::now();
        const int status = waitForChild(start(words()));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count();
    }

    TempDir tmp;
};

TEST_F(SignalE2eTest, KillNineNeverLeavesAPartialMessageFile)
{
    const std::string big = bigMessage(6 * 1024 * 1024);
    struct Case {
        const char* name;
        std::string pop3Type;
        std::string action;
        std::string dir;
    } cases[] = {
        {"OS2POPS", "OS2POPS", "POP3\r\nTARGET = anna", "mail/ANNA"},
        {"SPOOL2", "POP3D", "SPOOL2\r\nTARGET = " + (tmp / "drop"), "drop"},
    };
    std::mt19937 random(20261222);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.pop3Type, c.action);
        writeFile(tmp / "in/big.txt", big);
        const std::int64_t whole = deliveryTime();
        for (int round = 0; round < 25; ++round) {
            const pid_t pid = start(words());
            sleepMicroseconds(std::uniform_int_distribution<std::int64_t>(0, whole * 5 / 4)(random));
            ::kill(pid, SIGKILL);
            (void)waitForChild(pid);
            for (const std::string& name : listDirectory(tmp / c.dir)) {
                if (!name.ends_with(".MSG")) continue;
                const std::string bytes = readFile(tmp / (c.dir + "/" + name));
                ASSERT_GE(bytes.size(), big.size()) << name << " after round " << round;
                ASSERT_TRUE(bytes.ends_with(big)) << name << " after round " << round;
            }
        }
        EXPECT_EQ(readFile(tmp / "in/big.txt"), big);
    }
}

TEST_F(SignalE2eTest, TermDuringAnAppendLeavesTheMailboxAsItWas)
{
    configure("POP3D", "POP3\r\nTARGET = anna");
    const std::string before = "From Quillpost Sun Mar 05 09:07:03 2000\r\nSubject: old\r\n\r\nold\r\n";
    const std::string big = bigMessage(16 * 1024 * 1024);
    writeFile(tmp / "in/big.txt", big);
    writeFile(tmp / "mail/anna", before);
    const std::int64_t whole = deliveryTime();
    std::mt19937 random(42);
    int cutBack = 0;
    for (int round = 0; round < 20; ++round) {
        writeFile(tmp / "mail/anna", before);
        const pid_t pid = start(words());
        sleepMicroseconds(std::uniform_int_distribution<std::int64_t>(whole / 10, whole * 9 / 10)(random));
        ::kill(pid, SIGTERM);
        const int status = waitForChild(pid);
        const std::string after = readFile(tmp / "mail/anna");
        // Either the mailbox is as it was, or the signal came after the
        // message was complete and it holds all of it.
        const bool asBefore = after == before;
        const bool whole = after.size() == before.size() + 4 + 41 + big.size() && after.starts_with(before) &&
                           after.ends_with(big);
        ASSERT_TRUE(asBefore || whole) << "round " << round << ": " << after.size() << " bytes";
        const bool ended = WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM);
        if (asBefore && ended) ++cutBack;
        EXPECT_FALSE(fileExists(tmp / "mail/anna.lock"));
    }
    EXPECT_GT(cutBack, 0) << "no signal landed during a delivery";
}

}  // namespace
}  // namespace qp::test
