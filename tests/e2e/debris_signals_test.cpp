// No debris after an early end: a termination signal at 100 moments (fixed
// seed) in the first millisecond of a run fed through a pipe leaves no
// temporary file, dot-lock or copy of standard input behind, for every
// layout and for a spool drop; a kill -9 while standard input is being
// captured leaves nothing in SPOOLDIR (the copy has no name).
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

const std::string kMessage = "From: joe@host1\r\nTo: anna@host2\r\nSubject: t\r\n\r\nHello.\r\n";

void sleepMicroseconds(std::int64_t us)
{
    timespec pause{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
    ::nanosleep(&pause, nullptr);
}

class DebrisE2eTest : public ::testing::Test {
protected:
    void configure(const std::string& pop3Type, const std::string& action)
    {
        for (const char* d : {"etc", "mail", "spool", "drop"}) makeDirectory(tmp / d);
        writeFile(tmp / "etc/QUILLPST.CFG", "MAILDIR = " + (tmp / "mail/") + "\r\nSPOOLDIR = " + (tmp / "spool/") +
                                                "\r\nUSERS = anna\r\nLOCALS = host2\r\nPOP3TYPE = " + pop3Type +
                                                "\r\n");
        writeFile(tmp / "etc/QUILLPS2.CFG", "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = " + action + "\r\n");
    }

    // A run reading `message` from a pipe that already holds all of it.
    pid_t start(const std::string& message)
    {
        int fds[2];
        if (::pipe(fds) != 0) return -1;
        if (::write(fds[1], message.data(), message.size()) != static_cast<ssize_t>(message.size())) return -1;
        ::close(fds[1]);
        StartOptions options;
        options.input = fds[0];
        options.cwd = tmp.path();
        const pid_t pid = startQuillpost({"-c", tmp / "etc/QUILLPST.CFG", "inbound"}, options);
        ::close(fds[0]);
        return pid;
    }

    // Every entry below `dir` that is not a complete message of the layout:
    // hidden temporaries, dot-locks, anything in a Maildir's tmp/.
    std::vector<std::string> debris(const std::string& dir)
    {
        std::vector<std::string> found;
        for (const auto& [path, bytes] : treeSnapshot(dir)) {
            const std::string name = path.substr(path.rfind('/') + 1);
            const bool inTmp = path.find("/tmp/") != std::string::npos;
            if (name.front() == '.' || name.ends_with(".lock") || (inTmp && bytes != "<dir>")) found.push_back(path);
        }
        return found;
    }

    TempDir tmp;
};

TEST_F(DebrisE2eTest, TermSignalsInTheFirstMillisecondLeaveNothingBehind)
{
    struct Case {
        const char* name;
        const char* pop3Type;
        std::string action;
    } cases[] = {
        {"POP3D", "POP3D", "POP3\r\nTARGET = anna"},
        {"MBOX", "MBOX", "POP3\r\nTARGET = anna"},
        {"OS2POPS", "OS2POPS", "POP3\r\nTARGET = anna"},
        {"WEASEL", "WEASEL", "POP3\r\nTARGET = anna"},
        {"MAILDIR", "MAILDIR", "POP3\r\nTARGET = anna"},
        {"SPOOL2", "POP3D", "SPOOL2\r\nTARGET = " + (tmp / "drop")},
    };
    std::mt19937 random(20270103);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.pop3Type, c.action);
        int ended = 0;
        for (int round = 0; round < 100; ++round) {
            const pid_t pid = start(kMessage);
            ASSERT_GT(pid, 0);
            sleepMicroseconds(std::uniform_int_distribution<std::int64_t>(0, 1000)(random));
            ::kill(pid, SIGTERM);
            const int status = waitForChild(pid);
            if (WIFSIGNALED(status)) ++ended;
            ASSERT_EQ(listDirectory(tmp / "spool"), std::vector<std::string>{}) << "round " << round;
            ASSERT_EQ(debris(tmp / "mail"), std::vector<std::string>{}) << "round " << round;
            ASSERT_EQ(debris(tmp / "drop"), std::vector<std::string>{}) << "round " << round;
        }
        EXPECT_GT(ended, 0) << "no signal landed during a run";
    }
}

TEST_F(DebrisE2eTest, KillNineDuringThePipeCaptureLeavesNothingInSpoolDir)
{
    configure("POP3D", "POP3\r\nTARGET = anna");
    std::string big = kMessage;
    while (big.size() < 8 * 1024 * 1024) big += "a line of a message that arrives slowly through a pipe\r\n";
    for (int round = 0; round < 5; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        StartOptions options;
        options.input = fds[0];
        options.cwd = tmp.path();
        const pid_t pid = startQuillpost({"-c", tmp / "etc/QUILLPST.CFG", "inbound"}, options);
        ::close(fds[0]);
        ASSERT_GT(pid, 0);
        // Half the message now; the kill comes while the run waits for the
        // rest.
        std::thread feeder([&] {
            std::size_t done = 0;
            while (done < big.size() / 2) {
                const ssize_t n = ::write(fds[1], big.data() + done, big.size() / 2 - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
        });
        feeder.join();
        sleepMicroseconds(20000 + round * 10000);
        ::kill(pid, SIGKILL);
        (void)waitForChild(pid);
        ::close(fds[1]);
        EXPECT_EQ(listDirectory(tmp / "spool"), std::vector<std::string>{}) << "round " << round;
        EXPECT_EQ(listDirectory(tmp / "mail"), std::vector<std::string>{}) << "round " << round;
    }
}

}  // namespace
}  // namespace qp::test
