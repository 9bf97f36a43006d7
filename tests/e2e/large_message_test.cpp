// A large message from a pipe, as a transport hands it over, into MAILDIR
// and MBOX: the mailbox holds exactly its bytes (MBOX: framed and quoted,
// across the places where the copy changes its block size and starts the
// writing behind it); a termination signal at many moments (fixed seed)
// leaves either nothing or the whole message and no debris anywhere; a
// kill -9 at any moment never leaves a part of a message in new/ and
// nothing in SPOOLDIR.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

void sleepMicroseconds(std::int64_t us)
{
    timespec pause{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
    ::nanosleep(&pause, nullptr);
}

// About 9 MiB of LF lines, with lines an mbox must quote ("From ", ">From ")
// right at the 64 KiB and 1 MiB boundaries and everywhere in between.
std::string largeMessage()
{
    std::string message = "From: joe@host1\nTo: anna@host2\nSubject: large\n\n";
    std::uint64_t line = 0;
    while (message.size() < 9 * 1024 * 1024) {
        const std::size_t next = message.size() + 1;
        const bool boundary = next % 65536 < 80 || next % (1024 * 1024) < 80;
        if (boundary || line % 997 == 0) {
            message += (line % 2 == 0 ? "From the line " : ">From the line ") + std::to_string(line) + "\n";
        } else {
            message += "an ordinary line of a large message, number " + std::to_string(line) + "\n";
        }
        ++line;
    }
    return message;
}

// The message as an mbox holds it after its "From " line: quoted, with an
// empty line after it.
std::string framed(const std::string& message)
{
    std::string out;
    std::size_t at = 0;
    while (at < message.size()) {
        const std::size_t end = message.find('\n', at);
        const std::string lineText = message.substr(at, end - at + 1);
        const std::size_t marks = lineText.find_first_not_of('>');
        if (lineText.compare(marks, 5, "From ") == 0) out += '>';
        out += lineText;
        at = end + 1;
    }
    return out + "\n";
}

class LargeMessageE2eTest : public ::testing::Test {
protected:
    void configure(const std::string& pop3Type)
    {
        for (const char* d : {"etc", "mail", "spool"}) makeDirectory(tmp / d);
        writeFile(tmp / "etc/QUILLPST.CFG", "MAILDIR = " + (tmp / "mail/") + "\r\nSPOOLDIR = " + (tmp / "spool/") +
                                                "\r\nUSERS = anna\r\nLOCALS = host2\r\nPOP3TYPE = " + pop3Type +
                                                "\r\n");
        writeFile(tmp / "etc/QUILLPS2.CFG", "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = anna\r\n");
    }

    // A run reading the message from a pipe fed by `feeder`.
    pid_t start(std::thread& feeder)
    {
        // Close-on-exec: the run must not hold the writing end itself.
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
        StartOptions options;
        options.input = fds[0];
        options.cwd = tmp.path();
        const pid_t pid = startQuillpost({"-c", tmp / "etc/QUILLPST.CFG", "inbound"}, options);
        ::close(fds[0]);
        feeder = std::thread([fd = fds[1], this] { feedAndClose(fd, message); });
        return pid;
    }

    // The messages in anna's mailbox: each file of new/ (MAILDIR), or the
    // mbox cut at its "From " lines, each without that line.
    std::vector<std::string> delivered(const std::string& pop3Type)
    {
        std::vector<std::string> found;
        if (pop3Type == "MAILDIR") {
            if (!fileExists(tmp / "mail/anna/new")) return found;
            for (const std::string& name : listDirectory(tmp / "mail/anna/new")) {
                found.push_back(readFile(tmp / "mail/anna/new/" + name));
            }
            return found;
        }
        if (!fileExists(tmp / "mail/anna")) return found;
        const std::string box = readFile(tmp / "mail/anna");
        std::size_t at = 0;
        while (at < box.size()) {
            const std::size_t body = box.find('\n', at) + 1;
            std::size_t next = box.find("\nFrom ", body);
            next = next == std::string::npos ? box.size() : next + 1;
            found.push_back(box.substr(body, next - body));
            at = next;
        }
        return found;
    }

    // What is left that is no complete message: anything in SPOOLDIR, in a
    // Maildir's tmp/, a dot-lock, a hidden temporary.
    std::vector<std::string> debris()
    {
        std::vector<std::string> found;
        for (const std::string& name : listDirectory(tmp / "spool")) found.push_back("spool/" + name);
        for (const auto& [path, bytes] : treeSnapshot(tmp / "mail")) {
            const std::string name = path.substr(path.rfind('/') + 1);
            const bool inTmp = path.find("tmp/") != std::string::npos;
            if (name.front() == '.' || name.ends_with(".lock") || (inTmp && bytes != "<dir>")) found.push_back(path);
        }
        return found;
    }

    TempDir tmp;
    const std::string message = largeMessage();
};

TEST_F(LargeMessageE2eTest, DeliversExactlyTheBytesFromAPipe)
{
    std::signal(SIGPIPE, SIG_IGN);
    for (const std::string pop3Type : {"MAILDIR", "MBOX"}) {
        SCOPED_TRACE(pop3Type);
        configure(pop3Type);
        for (int copy = 0; copy < 2; ++copy) {
            std::thread feeder;
            const pid_t pid = start(feeder);
            ASSERT_GT(pid, 0);
            const int status = waitForChild(pid);
            feeder.join();
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        const std::string expected = pop3Type == "MAILDIR" ? message : framed(message);
        const std::vector<std::string> found = delivered(pop3Type);
        ASSERT_EQ(found.size(), 2u);
        for (const std::string& one : found) EXPECT_TRUE(one == expected) << "a message of " << one.size() << " bytes";
        EXPECT_EQ(debris(), std::vector<std::string>{});
        std::filesystem::remove_all(tmp / "mail");
    }
}

TEST_F(LargeMessageE2eTest, SignalsDuringTheCopyLeaveAWholeMessageOrNone)
{
    // A run killed early closes the pipe: the feeder just stops.
    std::signal(SIGPIPE, SIG_IGN);
    std::mt19937 random(20270103);
    for (const std::string pop3Type : {"MAILDIR", "MBOX"}) {
        SCOPED_TRACE(pop3Type);
        const std::string expected = pop3Type == "MAILDIR" ? message : framed(message);
        for (const int signal : {SIGTERM, SIGKILL}) {
            SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
            int ended = 0;
            for (int round = 0; round < 25; ++round) {
                configure(pop3Type);
                std::thread feeder;
                const pid_t pid = start(feeder);
                ASSERT_GT(pid, 0);
                sleepMicroseconds(std::uniform_int_distribution<std::int64_t>(0, 40000)(random));
                ::kill(pid, signal);
                const int status = waitForChild(pid);
                feeder.join();
                if (WIFSIGNALED(status)) ++ended;
                const std::vector<std::string> found = delivered(pop3Type);
                ASSERT_LE(found.size(), 1u) << "round " << round;
                if (!found.empty() && (pop3Type == "MAILDIR" || signal == SIGTERM)) {
                    // A kill -9 during an mbox append can leave its start;
                    // the next delivery begins on a clean line after it.
                    ASSERT_TRUE(found[0] == expected) << "round " << round << ": " << found[0].size() << " bytes";
                }
                EXPECT_EQ(listDirectory(tmp / "spool"), std::vector<std::string>{}) << "round " << round;
                if (signal == SIGTERM) {
                    ASSERT_EQ(debris(), std::vector<std::string>{}) << "round " << round;
                }
                std::filesystem::remove_all(tmp / "mail");
            }
            EXPECT_GT(ended, 0) << "no signal landed during a run";
        }
    }
}

}  // namespace
}  // namespace qp::test
