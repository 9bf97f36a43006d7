// Messages routed end to end by the real binary: a temporary installation
// with its main configuration, route file, mailboxes and spool directories,
// checked byte for byte.
#include <sys/stat.h>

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

// The addresses joe@host1 and anna@host2 come back in the expected log records and in the SPOOL2
// index line, so changing them here means changing those too. The body may change freely, since
// sizes are taken from kMessage.size().
const std::string kMessage = "From: joe@host1\r\nTo: anna@host2\r\nSubject: hi\r\n\r\nHello, Anna.\r\n";

std::string golden(const std::string& name)
{
    return test::goldenFile("e2e", name);
}

// SetUp builds the directories and the main configuration but no route file, so a test calls
// writeRoute() before quillpost(), then looks at the mailboxes, the log and the spool directory.
// GoogleTest makes a new fixture object for each test, so no test sees the files of another.
class RoutingE2eTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* d : {"etc", "mail", "mail/anna", "mail/bob", "mail/carl", "mail/postmaster", "spool", "in"}) {
            makeDirectory(tmp / d);
        }
        writeMainConfig("");
    }

    // The route file is found beside the main configuration by default.
    void writeMainConfig(const std::string& extra)
    {
        // The extra lines come last. A test that passes "POP3TYPE = POP3D" leaves the OS2POPS line
        // in place above it and counts on the later setting winning.
        writeFile(tmp / "etc/QUILLPST.CFG", "; test installation\r\nMAILDIR = " + (tmp / "mail/") +
                                                "\r\nSPOOLDIR = " + (tmp / "spool/") +
                                                "\r\nUSERS = anna bob carl postmaster\r\nLOCALS = host2\r\n"
                                                "POSTMASTERS = postmaster\r\nPOP3TYPE = OS2POPS\r\nLOGFILE = " +
                                                (tmp / "quillpst.log") + "\r\n" + extra);
    }
    void writeRoute(const std::string& text) { writeFile(tmp / "etc/QUILLPS2.CFG", text); }

    // Callers pass only the options and the section name: {"-f", x, "inbound"} becomes -c, the
    // configuration, -f, x, inbound, in/message.txt. The section has to be the last word given,
    // because the message file is put right behind it.
    RunResult quillpost(std::vector<std::string> args, const std::string& message = kMessage)
    {
        writeFile(tmp / "in/message.txt", message);
        args.insert(args.begin(), {"-c", tmp / "etc/QUILLPST.CFG"});
        args.push_back(tmp / "in/message.txt");
        const RunOptions options = inDirectory(tmp.path());
        return test::runQuillpost(args, options);
    }

    // The messages of the user's OS2POPS mailbox, without envelope lines.
    std::vector<std::string> mailbox(const std::string& user) const { return os2popsMessages(tmp / ("mail/" + user)); }

    // Log records without their date and time.
    std::vector<std::string> logRecords() const { return test::logRecords(tmp / "quillpst.log"); }

    // ADD_FAILURE does not end the test, so each file left behind is reported by name.
    void expectNoWorkingCopies() const
    {
        for (const std::string& name : listDirectory(tmp / "spool")) ADD_FAILURE() << "left in the spool: " << name;
    }

    TempDir tmp;
};

// LOCALS stands for the main configuration's host2, which is how anna@host2 matches. With TARGET =
// * the mailbox follows from the recipient instead of being named in the rule.
const std::string kDeliverAll = "CONFIG = inbound\r\nFROM = *\r\nTO = LOCALS\r\nACTION = POP3\r\nTARGET = *\r\n";

TEST_F(RoutingE2eTest, Pop3IntoAnOs2popsMailbox)
{
    writeRoute(kDeliverAll);
    const RunResult r = quillpost({"inbound"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(mailbox("anna"), Names{kMessage});
    EXPECT_TRUE(mailbox("bob").empty());
    EXPECT_EQ(logRecords(), Names{"Cfg=inbound From=joe@host1 To=anna@host2 Size=" +
                                  std::to_string(kMessage.size()) + " Stat=Ok"});
    expectNoWorkingCopies();
}

TEST_F(RoutingE2eTest, Pop3IntoAPop3dMailbox)
{
    // One file per user; a message is appended behind CR LF CR LF and its
    // envelope line.
    writeMainConfig("POP3TYPE = POP3D\r\n");
    // SetUp made mail/anna a directory, but a POP3D mailbox is a plain file of that name, so the
    // directory has to go before the file can be written.
    rmdir((tmp / "mail/anna").c_str());
    writeFile(tmp / "mail/anna", "earlier\r\n");
    writeRoute(kDeliverAll);
    const RunResult r = quillpost({"inbound"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const std::string box = readFile(tmp / "mail/anna");
    // The old text keeps its own line end and CR LF CR LF follows: 9 + 4 = 13 bytes before the
    // envelope line.
    const std::string before = "earlier\r\n\r\n\r\n";
    // This has to be an ASSERT: with a shorter box the substr calls below could start past its end
    // and throw.
    ASSERT_EQ(box.size(), before.size() + kEnvelopeLineSize + kMessage.size()) << box;
    EXPECT_EQ(box.substr(0, before.size()), before);
    EXPECT_TRUE(startsWithEnvelopeLine(std::string_view(box).substr(before.size()))) << box;
    EXPECT_EQ(box.substr(before.size() + kEnvelopeLineSize), kMessage);
    expectNoWorkingCopies();
}

TEST_F(RoutingE2eTest, Spool2WritesMessageAndIndexLine)
{
    makeDirectory(tmp / "drop");
    writeRoute("CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = SPOOL2\r\nTARGET = " + (tmp / "drop") + "\r\n");
    const RunResult r = quillpost({"inbound"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const Names names = listDirectory(tmp / "drop");
    // The size is asserted first so that both indexes exist. The index file is expected second,
    // which relies on the listing being in name order and on the message's made-up name sorting
    // ahead of "INDEX.LST".
    ASSERT_EQ(names.size(), 2u);
    ASSERT_EQ(names[1], "INDEX.LST");
    EXPECT_TRUE(names[0].ends_with(".MSG"));
    EXPECT_EQ(readFile(tmp / ("drop/" + names[0])), kMessage);
    EXPECT_EQ(readFile(tmp / "drop/INDEX.LST"), "joe@host1 anna@host2 " + (tmp / "drop/") + names[0] + "\r\n");
    expectNoWorkingCopies();
}

TEST_F(RoutingE2eTest, Koi8MessageTranslatedToIbm866)
{
    writeMainConfig("XLAT = ALT\r\n");
    writeRoute(kDeliverAll);
    const RunResult r = quillpost({"inbound"}, golden("routing_koi8r.msg"));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(mailbox("anna"), Names{golden("routing_koi8r_ibm866.ref")});
}

TEST_F(RoutingE2eTest, GivenRecipientsArePassesOfTheirOwn)
{
    // Only Carl@host2 matches, and only if letter case is ignored. The recipients come both as a
    // comma list and as a repeated -t, and the three log records below show one pass for each, in
    // the order given.
    writeRoute("CONFIG = inbound\r\nFROM = *\r\nTO = CARL@*\r\nACTION = POP3\r\nTARGET = *\r\n");
    const RunResult r = quillpost({"-t", "anna@host2, bob@host2", "-t", "Carl@host2", "inbound"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(mailbox("carl"), Names{kMessage});
    EXPECT_TRUE(mailbox("anna").empty());
    EXPECT_TRUE(mailbox("bob").empty());
    const std::string size = std::to_string(kMessage.size());
    // The parentheses around Names{...} are needed: the preprocessor would otherwise split the
    // macro's arguments at the commas inside the braces.
    EXPECT_EQ(logRecords(), (Names{"Cfg=inbound From=joe@host1 To=anna@host2 Size=" + size + " Stat=Bad",
                                   "Cfg=inbound From=joe@host1 To=bob@host2 Size=" + size + " Stat=Bad",
                                   "Cfg=inbound From=joe@host1 To=Carl@host2 Size=" + size + " Stat=Ok"}));
    // One message for each of the two passes that ended with Stat=Bad, anna's and bob's.
    EXPECT_EQ(mailbox("postmaster").size(), 2u);
}

TEST_F(RoutingE2eTest, StopEndsThePassAfterARuleThatApplied)
{
    // Both rules match any sender and recipient, so it is STOP in the first that keeps bob's
    // mailbox empty.
    writeRoute("CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = anna\r\nSTOP = yes\r\n"
               "FROM = *\r\nTO = *\r\nTARGET = bob\r\n");
    ASSERT_EQ(quillpost({"inbound"}).exitCode, 0);
    EXPECT_EQ(mailbox("anna"), Names{kMessage});
    EXPECT_TRUE(mailbox("bob").empty());
}

TEST_F(RoutingE2eTest, SectionInAnotherLetterCase)
{
    writeRoute("CONFIG = Outbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = bob\r\n"
               "CONFIG = InBound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = anna\r\n");
    ASSERT_EQ(quillpost({"INBOUND"}).exitCode, 0);
    EXPECT_EQ(mailbox("anna"), Names{kMessage});
    EXPECT_TRUE(mailbox("bob").empty());
    ASSERT_EQ(logRecords().size(), 1u);
    // The record shows the section as the route file spells it, not the INBOUND of the command
    // line.
    EXPECT_TRUE(logRecords()[0].starts_with("Cfg=InBound ")) << logRecords()[0];
}

TEST_F(RoutingE2eTest, DestinationUnknownMailsThePostmaster)
{
    // The only rule asks for another sender, so none applies. That is not a failed run: the exit
    // code stays 0, and the outcome shows in the postmaster's mail and in Stat=Bad.
    writeRoute("CONFIG = inbound\r\nFROM = nobody@nowhere\r\nTO = *\r\nACTION = POP3\r\nTARGET = anna\r\n");
    const RunResult r = quillpost({"inbound"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(mailbox("anna").empty());
    const std::vector<std::string> errors = mailbox("postmaster");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Destination unknown."), std::string::npos) << errors[0];
    EXPECT_EQ(logRecords(), Names{"Cfg=inbound From=joe@host1 To=anna@host2 Size=" +
                                  std::to_string(kMessage.size()) + " Stat=Bad"});
    expectNoWorkingCopies();
}

TEST_F(RoutingE2eTest, ExecGetsTheSenderAsOneUnexpandedArgument)
{
    const std::string args = tmp / "args.txt";
    // The script writes each argument in brackets on a line of its own, so a split or joined
    // argument would show, then copies the file named by its second argument, %F.
    writeFile(tmp / "filter.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + args +
                                     "'\ncat \"$2\" > '" + (tmp / "copy.txt") + "'\n");
    chmod((tmp / "filter.sh").c_str(), 0755);
    writeRoute("CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = EXEC\r\nTARGET = " + (tmp / "filter.sh") +
               " %FROM %F \"to: %TO\"\r\n");
    // If a shell ever read this text as a command, the touch would create the file "pwned", which
    // is checked for at the end.
    const std::string sender = "joe \"the boss\" $(touch " + (tmp / "pwned") + ")`id`;|&@host1";
    const RunResult r = quillpost({"-f", "<" + sender + ">", "inbound"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    ASSERT_EQ(logRecords().size(), 1u);
    const std::string record = logRecords()[0];
    // The 6 skips " From=" itself. The expected argument is taken from the log record, not from
    // sender, so the test does not depend on how the program rewrites the address.
    const std::size_t from = record.find(" From=") + 6;
    const std::string currentFrom = record.substr(from, record.find(" To=") - from);
    // Without the command substitution still in the address, the missing "pwned" file would prove
    // nothing.
    ASSERT_NE(currentFrom.find("$(touch"), std::string::npos) << record;
    const std::string got = readFile(args);
    EXPECT_TRUE(got.starts_with("[" + currentFrom + "]\n[" + (tmp / "spool/"))) << got;
    // The leading "]" closes the working copy's path, so the quoted words must have arrived as one
    // third argument with nothing after it.
    EXPECT_TRUE(got.ends_with("]\n[to: anna@host2]\n")) << got;
    EXPECT_EQ(readFile(tmp / "copy.txt"), kMessage);
    EXPECT_FALSE(fileExists(tmp / "pwned"));
    EXPECT_TRUE(record.ends_with(" Stat=Ok")) << record;
    expectNoWorkingCopies();
}

// Mailboxes read the message file itself when the copy would equal it; a
// program gets a file of its own, which it may damage or remove: the
// message, and what later rules deliver, stay whole.
TEST_F(RoutingE2eTest, ProgramCannotTouchTheMessageItReads)
{
    const std::string given = tmp / "given.txt";
    writeFile(tmp / "spoil.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + given + "'\nprintf junk > \"$1\"\nrm -f \"$1\"\n");
    chmod((tmp / "spoil.sh").c_str(), 0755);
    // The program runs between two deliveries: bob's copy shows that a later rule still gets the
    // whole message after the script has overwritten and removed its file.
    writeRoute("CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = anna\r\n"
               "FROM = *\r\nTO = *\r\nACTION = EXEC\r\nTARGET = " + (tmp / "spoil.sh") + " %F\r\n"
               "FROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = bob\r\n");
    const RunResult r = quillpost({"inbound"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(readFile(tmp / "in/message.txt"), kMessage);
    EXPECT_EQ(mailbox("anna"), Names{kMessage});
    EXPECT_EQ(mailbox("bob"), Names{kMessage});
    // The script's printf adds a newline to the path, so only its beginning is compared.
    const std::string path = readFile(given);
    EXPECT_TRUE(path.starts_with(tmp / "spool/")) << path;
    expectNoWorkingCopies();
}

TEST_F(RoutingE2eTest, RouteFileLineErrorNamesTheLine)
{
    writeRoute("; route file\r\nCONFIG = inbound\r\nFROM = *\r\n\r\nTO *\r\n");
    const RunResult r = quillpost({"inbound"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, bannerLines() + "Config file " + (tmp / "etc/QUILLPS2.CFG") +
                         " - error in line 5: no \"=\" in \"TO *\"\r\n");
    ASSERT_EQ(logRecords().size(), 1u);
    // The log carries the same text as the screen, with "FATAL ERROR: " in front and " Stat=Bad"
    // in place of the line end.
    EXPECT_EQ(logRecords()[0], "FATAL ERROR: Config file " + (tmp / "etc/QUILLPS2.CFG") + " - error in line 5: no \"=\" in \"TO *\" Stat=Bad");
}

}  // namespace
}  // namespace qp::test
