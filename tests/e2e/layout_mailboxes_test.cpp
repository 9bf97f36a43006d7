// The bytes the real binary leaves on disk in the MBOX and MAILDIR layouts:
// a first and a second delivery (a body with "From " and ">From " lines
// and one without a final line end), error mail straight into the
// postmaster's mailbox, ALL, all under lower-case mailbox names, and a
// write that fails part-way (the file size limit) leaving nothing behind.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/mail_text.hpp"
#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

using Names = std::vector<std::string>;

const std::string kFirst = "From: joe@host1\r\nTo: anna@host2\r\nSubject: first\r\n\r\nHello, Anna.\r\n";
const std::string kSecond =
    "From joe@host1 Tue Dec 22 17:47:23 2026\r\nFrom: joe@host1\r\nTo: Anna@host2\r\nSubject: second\r\n\r\n"
    "From the start.\r\n>From quoted\r\n\r\nFrom joe@remote.test Tue Dec 22 17:47:23 2026\r\nno line end";
const std::string kUnknown = "From: joe@host1\r\nTo: jon@host2\r\nSubject: lost\r\n\r\nFor Jon.\r\n";
const std::string kToAll = "From: joe@host1\r\nTo: staff@host2\r\nSubject: all\r\n\r\nEveryone.\r\n";

// "From <sender> Www Mmm dd hh:mm:ss yyyy" lines, "Date: " lines and
// "Message-ID: " lines with their times and ids masked, for LF or CR LF
// lines.
std::string maskTimes(const std::string& bytes)
{
    std::string out;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t end = bytes.find('\n', pos);
        end = end == std::string::npos ? bytes.size() : end + 1;
        std::string line = bytes.substr(pos, end - pos);
        std::string ending;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            ending.insert(ending.begin(), line.back());
            line.pop_back();
        }
        if (line.starts_with("Date: ")) {
            line = "Date: <date>";
        } else if (line.starts_with("Message-ID: <") && line.ends_with(">")) {
            line = "Message-ID: <id>";
        } else if (line.starts_with("From ") && line.size() > 25 && line[line.size() - 5] == ' ' &&
                   line[line.size() - 11] == ':' && line[line.size() - 8] == ':') {
            // asctime: "Tue Dec 22 17:47:23 2026" (24 bytes) after the sender.
            line = line.substr(0, line.size() - 24) + "<date>";
        }
        out += line + ending;
        pos = end;
    }
    return out;
}

std::string golden(const std::string& name)
{
    return goldenFile("e2e", "layouts/" + name);
}

class LayoutE2eTest : public ::testing::Test {
protected:
    void configure(const std::string& type)
    {
        for (const char* d : {"etc", "mail", "spool", "in"}) makeDirectory(tmp / d);
        writeFile(tmp / "etc/QUILLPST.CFG", "MAILDIR = " + (tmp / "mail/") + "\r\nSPOOLDIR = " + (tmp / "spool/") +
                                                "\r\nUSERS = Anna BOB\r\nLOCALS = host2\r\nPOSTMASTERS = PostMaster\r\n"
                                                "POP3TYPE = " + type + "\r\n");
        writeFile(tmp / "etc/QUILLPS2.CFG",
                  "CONFIG = inbound\r\nFROM = *\r\nTO = staff@host2\r\nACTION = POP3\r\nTARGET = ALL\r\nSTOP = yes\r\n"
                  "FROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = *\r\n");
    }

    RunResult deliver(const std::string& message, const std::string& shell = "")
    {
        writeFile(tmp / "in/message.txt", message);
        const RunOptions options = inDirectory(tmp.path());
        if (!shell.empty()) {
            return run("/bin/sh", {"-c", shell + "; exec \"$0\" -c \"$1\" inbound \"$2\"", QUILLPOST_BINARY,
                                   tmp / "etc/QUILLPST.CFG", tmp / "in/message.txt"},
                       options);
        }
        return runQuillpost({"-c", tmp / "etc/QUILLPST.CFG", "inbound", tmp / "in/message.txt"}, options);
    }

    void deliverAll()
    {
        for (const std::string* message : {&kFirst, &kSecond, &kUnknown, &kToAll}) {
            const RunResult r = deliver(*message);
            ASSERT_EQ(r.exitCode, 0) << r.out;
        }
    }

    // The messages of a Maildir, sorted by their bytes (names order by time
    // only to the second).
    Names maildirMessages(const std::string& user)
    {
        Names contents;
        for (const std::string& name : listDirectory(tmp / ("mail/" + user + "/new"))) {
            contents.push_back(maskTimes(readFile(tmp / ("mail/" + user + "/new/" + name))));
        }
        std::sort(contents.begin(), contents.end());
        return contents;
    }

    TempDir tmp;
};

TEST_F(LayoutE2eTest, MboxFilesHoldEveryMessageOnceInMboxForm)
{
    configure("MBOX");
    deliverAll();
    EXPECT_EQ(listDirectory(tmp / "mail"), (Names{"anna", "bob", "postmaster"}));
    EXPECT_EQ(maskTimes(readFile(tmp / "mail/anna")), golden("mbox_anna"));
    EXPECT_EQ(maskTimes(readFile(tmp / "mail/bob")), golden("mbox_bob"));
    EXPECT_EQ(maskTimes(readFile(tmp / "mail/postmaster")), golden("mbox_postmaster"));
}

TEST_F(LayoutE2eTest, MaildirHoldsOneFilePerMessageInNew)
{
    configure("MAILDIR");
    deliverAll();
    EXPECT_EQ(listDirectory(tmp / "mail"), (Names{"anna", "bob", "postmaster"}));
    for (const char* user : {"anna", "bob", "postmaster"}) {
        EXPECT_EQ(listDirectory(tmp / ("mail/" + std::string(user))), (Names{"cur", "new", "tmp"})) << user;
        EXPECT_TRUE(listDirectory(tmp / ("mail/" + std::string(user) + "/tmp")).empty()) << user;
    }
    Names anna{golden("maildir_anna_1"), golden("maildir_anna_2"), golden("maildir_all")};
    std::sort(anna.begin(), anna.end());
    EXPECT_EQ(maildirMessages("anna"), anna);
    EXPECT_EQ(maildirMessages("bob"), (Names{golden("maildir_all")}));
    EXPECT_EQ(maildirMessages("postmaster"), (Names{golden("maildir_postmaster")}));
}

TEST_F(LayoutE2eTest, AnAppendThatFailsPartWayLeavesTheMboxAsItWas)
{
    // The file size limit (64 blocks of 512 bytes) stops the append in the
    // middle of the message; the working copy itself stays below it.
    configure("MBOX");
    std::string filler = "From: joe@host1\r\nTo: anna@host2\r\n\r\n";
    while (filler.size() < 20000) filler += "From a line of the message\r\n";
    ASSERT_EQ(deliver(filler).exitCode, 0);
    const std::string mailbox = readFile(tmp / "mail/anna");
    const RunResult r = deliver(filler, "ulimit -f 64");
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(readFile(tmp / "mail/anna"), mailbox);
    EXPECT_FALSE(fileExists(tmp / "mail/anna.lock"));
    EXPECT_TRUE(listDirectory(tmp / "spool").empty()) << "no working copy left";
    ASSERT_EQ(deliver(kFirst).exitCode, 0) << "the mailbox takes the next message";
    EXPECT_EQ(readFile(tmp / "mail/anna").find(mailbox), 0u);
}

}  // namespace
}  // namespace qp::test
