// A message that is itself its recipient's mailbox file, named in any
// spelling (relative, "./", "/./", another letter case, a symbolic link,
// standard input read in place), is delivered at once into that mailbox:
// the mailbox keeps what it held and gains the message, and -k never
// deletes the mailbox. Before, the delivery waited on the message's own
// lock through every retry and ended with "Cannot open file" after about
// 20 seconds; the loose time bound below tells the two apart.
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

const std::string kMessage = "From: joe@host1\r\nTo: anna@host2\r\nSubject: to myself\r\n\r\nHello, Anna.\r\n";

// Whether `after` is the mailbox `before` with the message delivered into
// it once: POP3D adds CR LF CR LF, its envelope line and the message byte
// for byte; MBOX its own "From " line and the message's lines with LF
// ends, then an empty line.
void expectDeliveredOnce(const std::string& layout, const std::string& before, const std::string& after)
{
    ASSERT_TRUE(after.starts_with(before)) << after;
    const std::string added = after.substr(before.size());
    if (layout == "POP3D") {
        ASSERT_TRUE(added.starts_with("\r\n\r\nFrom Quillpost ")) << added;
        const std::size_t envelopeEnd = added.find("\r\n", 4);
        EXPECT_EQ(added.substr(envelopeEnd + 2), kMessage);
        return;
    }
    std::string lines;
    for (const char c : kMessage) {
        if (c != '\r') lines += c;
    }
    const std::size_t from = added.find("From joe@host1 ");
    ASSERT_NE(from, std::string::npos) << added;
    EXPECT_EQ(added.find_first_not_of("\r\n"), from) << "only line ends before the From line";
    const std::size_t fromEnd = added.find('\n', from);
    EXPECT_EQ(added.substr(fromEnd + 1), lines + "\n");
}

TEST(SameMailboxE2eTest, AMessageThatIsItsOwnMailboxIsDeliveredAtOnceInAnySpelling)
{
    for (const char* layout : {"POP3D", "MBOX"}) {
        const std::string box = std::string(layout) == "MBOX" ? "anna" : "ANNA";
        struct Spelling {
            const char* label;
            std::string name;   // as given on the command line; empty: standard input
        };
        for (const bool kill : {false, true}) {
            TempDir tmp;
            const Spelling spellings[] = {
                {"relative", "mail/" + box},
                {"./", "./mail/" + box},
                {"/./", tmp.path() + "/./mail/" + box},
                {"other letter case", "./MAIL/" + std::string(box == "anna" ? "ANNA" : "anna")},
                {"symbolic link", tmp / "link"},
                {"standard input", ""},
            };
            for (const Spelling& spelling : spellings) {
                SCOPED_TRACE(std::string(layout) + ", " + spelling.label + (kill ? ", -k" : ""));
                for (const char* d : {"etc", "mail", "spool"}) makeDirectory(tmp / d);
                const std::string mailbox = tmp / ("mail/" + box);
                writeFile(mailbox, kMessage);
                ::unlink((tmp / "link").c_str());
                ASSERT_EQ(::symlink(mailbox.c_str(), (tmp / "link").c_str()), 0);
                writeFile(tmp / "etc/QUILLPST.CFG", "MAILDIR = " + tmp / "mail/" + "\r\nSPOOLDIR = " + tmp / "spool/" +
                                                        "\r\nLOGFILE = " + tmp / "quillpst.log" +
                                                        "\r\nUSERS = anna\r\nLOCALS = host2\r\nPOP3TYPE = " + layout +
                                                        "\r\n");
                writeFile(tmp / "etc/QUILLPS2.CFG",
                          "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = anna\r\n");
                const std::string cfg = tmp / "etc/QUILLPST.CFG";
                const std::string killSwitch = kill ? "-k" : "";
                const auto start = std::chrono::steady_clock::now();
                const RunResult r =
                    spelling.name.empty()
                        ? run("/bin/sh",
                              {"-c", "exec \"$0\" -c \"$1\" $3 inbound < \"$2\"", QUILLPOST_BINARY, cfg, mailbox, killSwitch},
                              inDirectory(tmp.path()))
                    : kill ? runQuillpost({"-c", cfg, "-k", "inbound", spelling.name}, inDirectory(tmp.path()))
                           : runQuillpost({"-c", cfg, "inbound", spelling.name}, inDirectory(tmp.path()));
                const auto seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                EXPECT_LT(seconds, 5.0) << "the delivery waited for its own lock";
                ASSERT_TRUE(fileExists(mailbox)) << "the mailbox was deleted";
                const std::string after = readFile(mailbox);
                if (kill && std::string(spelling.label) == "symbolic link") {
                    // -k opens its message for writing, and nothing is
                    // written through a link: refused at once, untouched.
                    EXPECT_EQ(r.exitCode, 3) << r.out;
                    EXPECT_EQ(after, kMessage);
                    continue;
                }
                EXPECT_EQ(r.exitCode, 0) << r.out;
                expectDeliveredOnce(layout, kMessage, after);
                EXPECT_TRUE(listDirectory(tmp / "spool").empty());
            }
        }
    }
}

// Error mail written straight into the postmaster's mailbox quotes the
// message, which here is that mailbox: it is quoted from a copy of its own
// and the run does not fail on its own lock.
TEST(SameMailboxE2eTest, ErrorMailIntoTheMailboxThatIsTheMessageQuotesIt)
{
    for (const char* layout : {"POP3D", "MBOX"}) {
        SCOPED_TRACE(layout);
        TempDir tmp;
        for (const char* d : {"etc", "mail", "spool"}) makeDirectory(tmp / d);
        const std::string box = std::string(layout) == "MBOX" ? "postmaster" : "POSTMASTER";
        writeFile(tmp / ("mail/" + box), kMessage);
        writeFile(tmp / "etc/QUILLPST.CFG", "MAILDIR = " + tmp / "mail/" + "\r\nSPOOLDIR = " + tmp / "spool/" +
                                                "\r\nLOGFILE = " + tmp / "quillpst.log" +
                                                "\r\nUSERS = anna\r\nLOCALS = host2\r\nPOP3TYPE = " + layout +
                                                "\r\nERRPOSTMASTER = HEADER\r\n");
        writeFile(tmp / "etc/QUILLPS2.CFG", "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = jon\r\n");
        const RunResult r =
            runQuillpost({"-c", tmp / "etc/QUILLPST.CFG", "inbound", "./mail/" + box}, inDirectory(tmp.path()));
        EXPECT_EQ(r.exitCode, 0) << r.out;
        const std::string after = readFile(tmp / ("mail/" + box));
        EXPECT_TRUE(after.starts_with(kMessage));
        EXPECT_NE(after.find("Unknown user \"jon\"."), std::string::npos) << after;
        EXPECT_NE(after.find("Original message header:"), std::string::npos) << after;
        EXPECT_NE(after.find("Subject: to myself", kMessage.size()), std::string::npos) << "the header is quoted";
        EXPECT_TRUE(listDirectory(tmp / "spool").empty());
    }
}

// The layouts whose mailbox is a directory: a message that is one of the
// files in it meets no lock (the delivery makes a new file beside it); the
// message is delivered, and -k deletes the message file, which is no
// mailbox, since its copy now lies in the mailbox.
TEST(SameMailboxE2eTest, AMessageInsideAMailboxDirectoryIsDeliveredBesideIt)
{
    for (const char* layout : {"OS2POPS", "MAILDIR"}) {
        SCOPED_TRACE(layout);
        TempDir tmp;
        for (const char* d : {"etc", "mail", "spool"}) makeDirectory(tmp / d);
        const std::string folder = std::string(layout) == "MAILDIR" ? "mail/anna/new" : "mail/ANNA";
        if (std::string(layout) == "MAILDIR") {
            for (const char* d : {"mail/anna", "mail/anna/tmp", "mail/anna/new", "mail/anna/cur"}) makeDirectory(tmp / d);
        } else {
            makeDirectory(tmp / folder);
        }
        const std::string message = tmp / (folder + "/1.MSG");
        writeFile(message, kMessage);
        writeFile(tmp / "etc/QUILLPST.CFG", "MAILDIR = " + tmp / "mail/" + "\r\nSPOOLDIR = " + tmp / "spool/" +
                                                "\r\nLOGFILE = " + tmp / "quillpst.log" +
                                                "\r\nUSERS = anna\r\nLOCALS = host2\r\nPOP3TYPE = " + layout + "\r\n");
        writeFile(tmp / "etc/QUILLPS2.CFG", "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = anna\r\n");
        const RunResult r = runQuillpost({"-c", tmp / "etc/QUILLPST.CFG", "-k", "inbound", "./" + folder + "/1.MSG"},
                                         inDirectory(tmp.path()));
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_FALSE(fileExists(message));
        const auto files = listDirectory(tmp / folder);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_NE(readFile(tmp / (folder + "/" + files.front())).find("Hello, Anna."), std::string::npos);
    }
}

}  // namespace
}  // namespace qp::test
