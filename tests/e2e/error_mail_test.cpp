// Delivery-error messages written by the real binary: an unknown user's
// error message in the postmaster's mailbox, error messages routed through
// the ERRCFG section, and a chain of error messages about error messages
// that the nesting limit ends.
#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/mail_text.hpp"
#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

using Names = std::vector<std::string>;

// host2 is in LOCALS but jon is not in USERS, so this message is local and still undeliverable,
// which is what sets off the error mail.
const std::string kMessage = "From: joe@host1\r\nTo: jon@host2\r\nSubject: hi\r\n\r\nHello, Jon.\r\n";


// Each search resumes one character after the last hit, so overlapping matches count too: "aa"
// occurs twice in "aaa". `what` must not be empty, since an empty string matches at each position.
std::size_t occurrences(const std::string& text, std::string_view what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// googletest builds a new fixture for each test, so mailboxes, spool and log start empty. SetUp
// writes only the main configuration; a test has to call writeRoute before quillpost.
class ErrorMailE2eTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Parents come before their children. OS2POPS stores one file per message in the user's
        // directory, so the file count of mail/anna or mail/postmaster is the number of messages
        // delivered there.
        for (const char* d : {"etc", "mail", "mail/anna", "mail/postmaster", "spool", "in", "drop"}) {
            makeDirectory(tmp / d);
        }
        writeMainConfig("");
    }

    // `extra` is put after the last setting, so it must consist of whole lines, each with its own
    // CR LF.
    void writeMainConfig(const std::string& extra)
    {
        writeFile(tmp / "etc/QUILLPST.CFG", "MAILDIR = " + (tmp / "mail/") + "\r\nSPOOLDIR = " + (tmp / "spool/") +
                                                "\r\nUSERS = anna postmaster\r\nLOCALS = host2\r\n"
                                                "POP3TYPE = OS2POPS\r\nLOGFILE = " +
                                                (tmp / "quillpst.log") + "\r\n" + extra);
    }
    void writeRoute(const std::string& text) { writeFile(tmp / "etc/QUILLPS2.CFG", text); }

    RunResult quillpost(std::vector<std::string> args)
    {
        // The configuration option goes in front of the caller's words: {"inbound", file} runs as
        // -c, the configuration path, inbound, file.
        args.insert(args.begin(), {"-c", tmp / "etc/QUILLPST.CFG"});
        const RunOptions options = inDirectory(tmp.path());
        return test::runQuillpost(args, options);
    }

    // The files of a directory, read in name order.
    std::vector<std::string> filesIn(const std::string& dir) const
    {
        std::vector<std::string> contents;
        for (const std::string& name : listDirectory(tmp / dir)) contents.push_back(readFile(tmp / (dir + "/" + name)));
        return contents;
    }

    // Log records without their date and time.
    std::vector<std::string> logRecords() const { return test::logRecords(tmp / "quillpst.log"); }

    TempDir tmp;
};

// TARGET = * delivers to the user named in the recipient address, so jon@host2 looks for the user
// jon. The text ends in CR LF so that a test can append a further CONFIG section.
const std::string kToUnknownJon = "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = *\r\n";

TEST_F(ErrorMailE2eTest, UnknownUserMailsThePostmasterDirectly)
{
    writeRoute(kToUnknownJon);
    writeFile(tmp / "in/message.txt", kMessage);
    const RunResult r = quillpost({"inbound", tmp / "in/message.txt"});
    // A delivery failure that was reported by mail still ends the run with 0; the failure shows up
    // as Stat=Bad in the log.
    ASSERT_EQ(r.exitCode, 0) << r.out;

    const std::vector<std::string> errors = filesIn("mail/postmaster");
    ASSERT_EQ(errors.size(), 1u);
    // Dates and the message ID differ from run to run and are masked; everything else must match
    // exactly. The first empty line after Subject ends the header, the second already belongs to
    // the body.
    EXPECT_EQ(maskDateLines(errors[0]),
              crlf({"From Quillpost <date>", "Date: <date>", "Message-ID: <id>", "From: Quillpost@host2",
                    "To: Postmaster@host2", "Subject: Mail delivering error", "", "", "Unknown user \"jon\".", "",
                    "Original message:", "------------------------", "From: joe@host1", "To: jon@host2",
                    "Subject: hi", "", "Hello, Jon.", "------------------------", "", " * " + std::string(kVersionBanner)}));
    EXPECT_EQ(logRecords(), Names{"Cfg=inbound From=joe@host1 To=jon@host2 Size=" + std::to_string(kMessage.size()) +
                                  " Stat=Bad"});
    EXPECT_TRUE(listDirectory(tmp / "spool").empty());
    EXPECT_TRUE(fileExists(tmp / "in/message.txt")) << "only -k deletes the failed message";
}

TEST_F(ErrorMailE2eTest, RoutedErrorMailReachesThePostmasterThroughTheRouteFile)
{
    writeMainConfig("ERRCFG = errors\r\nERRUSER = HEADER\r\n");
    // With TARGET = * here as well, each error message goes to its own recipient: Postmaster@host2
    // to mail/postmaster and anna@host2 to mail/anna.
    writeRoute(kToUnknownJon + "CONFIG = errors\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = *\r\n");
    writeFile(tmp / "in/message.txt", kMessage);
    // The given sender is local here, so its error message lands in anna's box.
    const RunResult r = quillpost({"-f", "anna@host2", "inbound", tmp / "in/message.txt"});
    ASSERT_EQ(r.exitCode, 0) << r.out;

    const std::vector<std::string> toPostmaster = filesIn("mail/postmaster");
    ASSERT_EQ(toPostmaster.size(), 1u);
    // The mailbox adds the envelope line; the routed message has none of its own.
    EXPECT_TRUE(maskDateLines(toPostmaster[0])
                    .starts_with(crlf({"From Quillpost <date>", "Date: <date>", "Message-ID: <id>",
                                       "From: Quillpost@host2", "To: Postmaster@host2",
                                       "Subject: Mail delivering error"})))
        << toPostmaster[0];
    // ERRUSER = HEADER shortens only the sender's copy. The line breaks on both sides make this
    // match the whole line, which the sender's "Original message header:" line cannot satisfy.
    EXPECT_NE(toPostmaster[0].find("\r\nOriginal message:\r\n"), std::string::npos);

    const std::vector<std::string> toSender = filesIn("mail/anna");
    ASSERT_EQ(toSender.size(), 1u);
    EXPECT_NE(toSender[0].find("\r\nTo: anna@host2\r\n"), std::string::npos) << toSender[0];
    EXPECT_NE(toSender[0].find("\r\nOriginal message header:\r\n"), std::string::npos) << toSender[0];
    EXPECT_EQ(toSender[0].find("Hello, Jon."), std::string::npos) << "the header only";

    // Routed error messages write no log record and leave no spool file.
    EXPECT_EQ(logRecords().size(), 1u);
    EXPECT_TRUE(listDirectory(tmp / "spool").empty());
}

TEST_F(ErrorMailE2eTest, FileModeSavesTheFailedMessage)
{
    writeMainConfig("ERRPOSTMASTER = FILE\r\n");
    writeRoute(kToUnknownJon);
    // The five lines before From: must not reach the saved copy. The mixed line ends show what is
    // rewritten: header lines gain CR LF, while the body keeps its bare LF and its missing final
    // line end.
    writeFile(tmp / "in/message.txt", "RMAIL.EXE\r\n1\r\n2\r\n3\r\n4\r\nFrom: joe@host1\nTo: jon@host2\n\nbody\nend");
    const RunResult r = quillpost({"inbound", tmp / "in/message.txt"});
    ASSERT_EQ(r.exitCode, 0) << r.out;

    // SetUp does not create BAD, so the run has to make it.
    const Names saved = listDirectory(tmp / "spool/BAD");
    ASSERT_EQ(saved.size(), 1u);
    const std::string savedPath = tmp / ("spool/BAD/" + saved[0]);
    EXPECT_EQ(readFile(savedPath), "From: joe@host1\r\nTo: jon@host2\r\n\r\nbody\nend");
    const std::vector<std::string> errors = filesIn("mail/postmaster");
    ASSERT_EQ(errors.size(), 1u);
    // The path of the saved file takes the place of the quoted original, directly followed by the
    // banner.
    EXPECT_TRUE(maskDateLines(errors[0]).ends_with(
        crlf({"Unknown user \"jon\".", "Message file: " + savedPath, "", " * " + std::string(kVersionBanner)})))
        << errors[0];
}

TEST_F(ErrorMailE2eTest, ErrorMailAboutErrorMailEndsAtTheNestingLimit)
{
    // Every error message is dropped into "drop" and then fails itself, so
    // each level reports about the one below it until the fourth cycle is
    // refused.
    writeMainConfig("ERRCFG = errors\r\n");
    // Both actions of the errors section are carried out: SPOOL keeps a copy to inspect, then POP3
    // to the unknown user nobody fails and causes the next error message.
    writeRoute(kToUnknownJon + "CONFIG = errors\r\nFROM = *\r\nTO = *\r\nACTION = SPOOL\r\nTARGET = " +
               (tmp / "drop") + "\r\nACTION = POP3\r\nTARGET = nobody\r\n");
    writeFile(tmp / "in/a.txt", kMessage);
    writeFile(tmp / "in/b.txt", kMessage);
    const RunResult r = quillpost({"inbound", tmp / "in/*.txt"});
    ASSERT_EQ(r.exitCode, 0) << r.out;

    // Two messages, each making an error message at depth 2 and one about it
    // at depth 3; the next message starts again at depth 1.
    std::vector<std::string> dropped = filesIn("drop");
    // Two input messages times two error messages each; a limit counted over the whole run would
    // leave fewer for b.txt.
    ASSERT_EQ(dropped.size(), 4u);
    std::vector<std::size_t> quoteDepths;
    // An error message quotes the failed one in full, so the markers add up: the report about jon
    // holds one, the report about that report holds two.
    for (const std::string& message : dropped) quoteDepths.push_back(occurrences(message, "Original message:"));
    // Directory order says nothing certain about depth, so the counts are sorted before comparing.
    std::sort(quoteDepths.begin(), quoteDepths.end());
    EXPECT_EQ(quoteDepths, (std::vector<std::size_t>{1, 1, 2, 2}));
    for (const std::string& message : dropped) {
        const std::string text = occurrences(message, "Original message:") == 1 ? "Unknown user \"jon\"."
                                                                                 : "Unknown user \"nobody\".";
        // Three line ends stand for the end of the Subject line, the empty line closing the header
        // and the empty first body line, so the text is matched at the start of a body.
        EXPECT_NE(message.find("\r\n\r\n\r\n" + text + "\r\n"), std::string::npos) << message;
        EXPECT_TRUE(message.starts_with("Date: ")) << "routed error messages carry no envelope line";
    }

    EXPECT_EQ(logRecords().size(), 2u) << "only the two top-level passes log";
    EXPECT_TRUE(listDirectory(tmp / "spool").empty()) << "the refused error message file is deleted too";
    // The errors section never targets postmaster, so an empty mailbox shows that the refused
    // error message was not delivered there directly instead.
    EXPECT_TRUE(filesIn("mail/postmaster").empty());
}

}  // namespace
}  // namespace qp::test
