// Fifty instances of the real binary started at once, each with its own
// message, into one MBOX mailbox and into one MAILDIR mailbox: every
// message arrives once and intact.
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

// Each test sets up directories, configuration and numbered messages with configure(), lets
// deliverAtOnce() run one process per message, and then reads the mailbox back. The expected
// contents are built from the same numbers: inMbox() for MBOX, message() itself for MAILDIR. The
// processes may finish in any order, so both sides are sorted before they are compared.
constexpr int kWriters = 50;

std::string message(int n)
{
    std::string text = "From: joe@host1\r\nTo: anna@host2\r\nSubject: number " + std::to_string(n) + "\r\n\r\n";
    for (int line = 0; line < 200; ++line) {
        // Body lines begin with "From " so that, unquoted, they could pass for mbox separators.
        // The message and line numbers make a lost or mixed-in line show up in the comparison.
        text += "From message " + std::to_string(n) + ", line " + std::to_string(line) + "\r\n";
    }
    return text;
}

// The message as the mbox holds it: LF line ends, body "From " quoted.
std::string inMbox(int n)
{
    std::string text = "From: joe@host1\nTo: anna@host2\nSubject: number " + std::to_string(n) + "\n\n";
    for (int line = 0; line < 200; ++line) {
        text += ">From message " + std::to_string(n) + ", line " + std::to_string(line) + "\n";
    }
    // The added line end is the empty line that closes a message in the mbox; the splitting in the
    // test keeps it as part of the message.
    return text + "\n";
}

class ConcurrentE2eTest : public ::testing::Test {
protected:
    void configure(const std::string& type)
    {
        for (const char* d : {"etc", "mail", "spool", "in"}) makeDirectory(tmp / d);
        writeFile(tmp / "etc/QUILLPST.CFG", "MAILDIR = " + (tmp / "mail/") + "\r\nSPOOLDIR = " + (tmp / "spool/") +
                                                "\r\nUSERS = anna\r\nPOP3TYPE = " + type + "\r\n");
        // One rule sends every message to anna, so all writers compete for the same mailbox.
        writeFile(tmp / "etc/QUILLPS2.CFG", "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = anna\r\n");
        for (int n = 0; n < kWriters; ++n) writeFile(tmp / ("in/" + std::to_string(n) + ".txt"), message(n));
    }

    // Starts every writer, then waits for all; true when all ended with 0.
    bool deliverAtOnce()
    {
        StartOptions options;
        options.keepErrors = true;
        std::vector<pid_t> pids;
        // All processes are started before the first wait, so that their deliveries can overlap.
        for (int n = 0; n < kWriters; ++n) {
            const std::string file = tmp / ("in/" + std::to_string(n) + ".txt");
            pids.push_back(startQuillpost({"-c", tmp / "etc/QUILLPST.CFG", "inbound", file}, options));
        }
        return allExitedWithZero(pids);
    }

    TempDir tmp;
};

TEST_F(ConcurrentE2eTest, FiftyWritersIntoOneMbox)
{
    configure("MBOX");
    ASSERT_TRUE(deliverAtOnce());
    const std::string box = readFile(tmp / "mail/anna");
    // Messages start at "From " lines after an empty line (or at the start).
    std::vector<std::string> messages;
    std::size_t start = 0;
    while (start < box.size()) {
        // The 15 bytes are "From joe@host1 " with its closing space. A body line left unquoted
        // would be split off below and fail here, as it goes on with "message" instead of the
        // sender.
        ASSERT_EQ(box.compare(start, 15, "From joe@host1 "), 0) << "a message starts at byte " << start;
        // The separator line itself is skipped, so the rest of it after the sender is not
        // compared.
        const std::size_t body = box.find('\n', start) + 1;
        std::size_t next = box.find("\n\nFrom ", body);
        // The match begins at two line ends; adding 2 moves to the "F" of the next separator, so a
        // match at byte 5000 gives 5002. The last message runs to the end of the file.
        next = next == std::string::npos ? box.size() : next + 2;
        messages.push_back(box.substr(body, next - body));
        start = next;
    }
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(kWriters));
    std::vector<std::string> expected;
    for (int n = 0; n < kWriters; ++n) expected.push_back(inMbox(n));
    std::sort(messages.begin(), messages.end());
    std::sort(expected.begin(), expected.end());
    // Comparing inside EXPECT_TRUE keeps a failure from printing all the message texts.
    EXPECT_TRUE(messages == expected);
    EXPECT_FALSE(fileExists(tmp / "mail/anna.lock"));
}

TEST_F(ConcurrentE2eTest, FiftyWritersIntoOneMaildir)
{
    configure("MAILDIR");
    ASSERT_TRUE(deliverAtOnce());
    const std::vector<std::string> names = listDirectory(tmp / "mail/anna/new");
    ASSERT_EQ(names.size(), static_cast<std::size_t>(kWriters));
    std::vector<std::string> messages;
    for (const std::string& name : names) messages.push_back(readFile(tmp / ("mail/anna/new/" + name)));
    std::vector<std::string> expected;
    // Unlike the mbox, the maildir must hold the message unchanged, with CR LF line ends and
    // unquoted "From " lines.
    for (int n = 0; n < kWriters; ++n) expected.push_back(message(n));
    std::sort(messages.begin(), messages.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(messages == expected);
    // A maildir message is written in tmp and then moved to new, so a file still here would be an
    // unfinished delivery.
    EXPECT_TRUE(listDirectory(tmp / "mail/anna/tmp").empty());
}

}  // namespace
}  // namespace qp::test
