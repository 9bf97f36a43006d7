// The route actions: macro replacement, sender masquerading, EXEC argument
// words and failures, POP3 target words (the special names and which
// mailboxes each fills, in every layout that names them its own way), the
// spool drop and SENDSEM.
#include "route/actions.hpp"

#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/mail_text.hpp"
#include "tests/common/test_util.hpp"
#include "tests/route/route_fixture.hpp"
#include "config/main_config.hpp"
#include "delivery/mailbox.hpp"

namespace qp {
namespace {

using test::RouteFixture;
using test::readFile;
using test::writeFile;

// Masquerading, applied to a context filled by hand.
class MasqueradeTest : public ::testing::Test {
protected:
    static void add(AddressList& list, const char* address, const char* name = "")
    {
        // The flag follows from the name: an empty one leaves it clear. The last value is the
        // rewrite mark, which starts as false so that a test can see whether masquerading set it.
        list.add(AddressRecord{address, name, name[0] != 0 ? hasName : std::uint8_t(0), false});
    }

    MessageContext context;
    RoutePass pass;
};

// A masquerade without an `@` is a domain: the part before the `@` is kept, so `joe@host1` becomes
// `joe@host2`. The first address of a list is treated, and kim's entries, which come second, stay
// as they are.
TEST_F(MasqueradeTest, DomainReplacesWhatFollowsTheAt)
{
    add(context.senders, "joe@host1");
    add(context.senders, "kim@host1");
    add(context.header(HeaderKind::from).addresses, "JOE@HOST2", "Joe");
    add(context.header(HeaderKind::from).addresses, "kim@host1");
    add(context.header(HeaderKind::replyTo).addresses, "joe@host1", "Joe Reply");
    pass.masquerade = "host2";
    // Works on the envelope senders and on the header lists of the same context in one call, which
    // is why both are filled beforehand.
    masqueradeSenders(pass, context);

    EXPECT_EQ(context.senders.front().address, "joe@host2");
    EXPECT_EQ((++context.senders.begin())->address, "kim@host1");
    // Already in that form up to letter case: neither changed nor marked.
    EXPECT_EQ(context.header(HeaderKind::from).addresses.front().address, "JOE@HOST2");
    // The mark belongs to one header, so an unchanged From stays unmarked although Reply-To in the
    // same message is rewritten.
    EXPECT_FALSE(context.header(HeaderKind::from).rewrite);
    EXPECT_EQ((++context.header(HeaderKind::from).addresses.begin())->address, "kim@host1");
    const AddressRecord& replyTo = context.header(HeaderKind::replyTo).addresses.front();
    EXPECT_EQ(replyTo.address, "joe@host2");
    EXPECT_EQ(replyTo.name, "Joe Reply");
    EXPECT_TRUE(context.header(HeaderKind::replyTo).rewrite);
    // One rewritten header is enough to set this flag for the whole message; here it is Reply-To.
    EXPECT_TRUE(context.headersChanged);
}

// A masquerade that contains an `@` is taken whole and keeps its letter case. Nothing of the old
// address remains, so it also works for the sender `joe`, which has no domain to replace.
TEST_F(MasqueradeTest, FullAddressReplacesTheWholeAddress)
{
    add(context.senders, "joe");
    add(context.header(HeaderKind::from).addresses, "joe@host1");
    add(context.header(HeaderKind::replyTo).addresses, "other@host3");
    pass.masquerade = "Mail@Host9";
    masqueradeSenders(pass, context);
    EXPECT_EQ(context.senders.front().address, "Mail@Host9");
    EXPECT_EQ(context.header(HeaderKind::from).addresses.front().address, "Mail@Host9");
    EXPECT_EQ(context.header(HeaderKind::replyTo).addresses.front().address, "Mail@Host9");
}

// When a Resent-From is present it stands for the sender, and From and Reply-To keep the original
// author's addresses even though they would match the same replacement.
TEST_F(MasqueradeTest, ResentFromAloneIsTreated)
{
    add(context.senders, "joe@host1");
    add(context.header(HeaderKind::resentFrom).addresses, "joe@host1");
    add(context.header(HeaderKind::from).addresses, "joe@host1");
    add(context.header(HeaderKind::replyTo).addresses, "joe@host1");
    pass.masquerade = "host2";
    masqueradeSenders(pass, context);
    EXPECT_EQ(context.header(HeaderKind::resentFrom).addresses.front().address, "joe@host2");
    EXPECT_TRUE(context.header(HeaderKind::resentFrom).rewrite);
    EXPECT_EQ(context.header(HeaderKind::from).addresses.front().address, "joe@host1");
    EXPECT_FALSE(context.header(HeaderKind::from).rewrite);
    EXPECT_EQ(context.header(HeaderKind::replyTo).addresses.front().address, "joe@host1");
}

// With no `@` there is no local part to keep, so the result is the bare domain and not
// `joe@host2`.
TEST_F(MasqueradeTest, SenderWithoutAtBecomesTheDomain)
{
    add(context.senders, "joe");
    pass.masquerade = "host2";
    masqueradeSenders(pass, context);
    EXPECT_EQ(context.senders.front().address, "host2");
    // The envelope sender is not a header, so changing it alone does not call for the headers to
    // be written again.
    EXPECT_FALSE(context.headersChanged);
}

// Actions driven through real route passes.
class ActionTest : public RouteFixture {
protected:
    // The base class comes first because the configuration changed here is reached through its
    // config_ pointer.
    void SetUp() override
    {
        RouteFixture::SetUp();
        MainConfig& config = *config_;
        // In this layout a mailbox is a single file named after the user, which is what mailbox()
        // below reads.
        config.pop3Type = Pop3Type::POP3D;
        listAddString(config.users, "anna");
        listAddString(config.users, "bob");
        listAddString(config.users, "postmaster");
        listAddString(config.postmasters, "postmaster");
        // The empty files fix the lower-case names. A new mailbox for a user word would be created
        // in upper case, such as `ANNA`, and mailbox() would then look under a name that does not
        // exist.
        for (const char* user : {"anna", "bob", "postmaster"}) writeFile(dir / ("mail/" + std::string(user)), "");
    }

    // A missing mailbox and an empty one both give an empty string, so a test that cares about the
    // difference has to ask for the file itself.
    std::string mailbox(const std::string& user) const
    {
        return test::fileExists(dir / ("mail/" + user)) ? readFile(dir / ("mail/" + user)) : std::string();
    }

    // The search goes on one character after each hit, so overlapping matches count separately:
    // `aa` occurs twice in `aaa`.
    static std::size_t count(const std::string& text, const std::string& what)
    {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

TEST_F(ActionTest, ExecArgumentsAreWordsAndMacrosStayInside)
{
    // The sender carries blanks, quotes and shell syntax; it must arrive as
    // part of one argument, unexpanded. A "%TO" inside the sender is not a
    // macro, and quotes in the route file group words.
    const std::string from = "\"Odd $(touch " + (dir / "pwned") + ") %TO\"@host1";
    // The words cover several rules at once. `%from` is not mistaken for `%F` followed by text,
    // macro names match in any letter case, and a second `%F` or `%TO` on the line stays as
    // written. The empty pair of quotes still makes an argument.
    writeRoute("CONFIG = inbound\nACTION = EXEC\nFROM = *\nTO = *\n" +
               record("a", "<%from> \"two words\" %F%F %to %TO \"\"") + "\n");
    route("inbound", "From: joe@host1\r\nTo: anna@host2\r\n", from);
    const std::vector<std::string> lines = acted();
    ASSERT_EQ(lines.size(), 1u);
    const std::string copyPrefix = dir / "spool/";
    // The comparison stops at the spool directory because the name of the message copy is chosen
    // at run time. The part after that name is checked separately below.
    const std::string expectedStart = "a|<" + from + ">|two words|" + copyPrefix;
    EXPECT_EQ(lines[0].substr(0, expectedStart.size()), expectedStart) << lines[0];
    // The text follows the copy's name: the second `%F` left as it was, `%to` replaced by the
    // recipient, `%TO` left alone, and the empty last argument between two bars.
    EXPECT_NE(lines[0].find("%F|anna@host2|%TO||"), std::string::npos) << lines[0];
    // The file would exist if a shell had evaluated the `$(touch ...)` in the sender.
    EXPECT_FALSE(test::fileExists(dir / "pwned"));
    EXPECT_FALSE(errorRaised);
}

TEST_F(ActionTest, ExecFailuresAreDeliveryErrors)
{
    // The expected texts differ by how the program fails: a program that ran reports its own exit
    // code, while one that could not be started reports an exec error.
    struct ExecCase {
        const char* name;
        std::string program;
        std::string text;  // in the error mail to the postmaster
    };
    writeFile(dir / "fail.sh", "#!/bin/sh\nexit 7\n");
    chmod((dir / "fail.sh").c_str(), 0755);
    // The missing `.cmd` gives the first kind of message because its interpreter does start and
    // returns 1. The missing `.exe` cannot be started at all, so the text says `exec error`, with
    // code 2.
    const ExecCase cases[] = {
        {"exitCode", dir / "fail.sh", "External program \"" + (dir / "fail.sh") + "\" error. Rc = 7"},
        {"missingThroughInterpreter", dir / "missing.cmd",
         "External program \"" + (dir / "missing.cmd") + "\" error. Rc = 1"},
        {"missingExe", dir / "missing.exe", "External program \"" + (dir / "missing.exe") + "\" exec error. Rc = 2\r\n"},
    };
    for (const ExecCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The mailbox and the log are emptied for each case; text from the case before could
        // otherwise satisfy the search, and the log would hold more than the one record expected.
        test::writeFile(dir / "mail/postmaster", "");
        test::writeFile(dir / "route.log", "");
        writeRoute("CONFIG = inbound\nACTION = EXEC\nFROM = *\nTO = *\nTARGET = " + c.program + " %F\n");
        route();
        EXPECT_TRUE(errorRaised);
        const std::string mail = mailbox("postmaster");
        EXPECT_NE(mail.find(c.text), std::string::npos) << mail;
        EXPECT_EQ(mail.find("Destination unknown."), std::string::npos) << "the rule counts as applied";
        // A failed program gives a single record for the message, marked Bad, although the rule
        // matched.
        ASSERT_EQ(logRecords().size(), 1u);
        EXPECT_TRUE(logRecords()[0].ends_with(" Stat=Bad")) << logRecords()[0];
    }
}

TEST_F(ActionTest, Pop3WordsAndListFiles)
{
    // A `%` in front of a path makes the word stand for the names in that file, here bob.
    writeFile(dir / "names.lst", "; the team\nbob\n");
    writeRoute("CONFIG = inbound\nACTION = POP3\nFROM = *\nTO = *\nTARGET = anna\nTARGET = %" + (dir / "names.lst") +
               " nobody\n");
    route();
    // Exactly one copy for each user, whether named directly in a TARGET line or through the list
    // file.
    EXPECT_EQ(count(mailbox("anna"), "Hello.\r\n"), 1u);
    EXPECT_EQ(count(mailbox("bob"), "Hello.\r\n"), 1u);
    // The unknown name comes last on its line and is reported without undoing the deliveries
    // before it.
    EXPECT_NE(mailbox("postmaster").find("Unknown user \"nobody\"."), std::string::npos);
    EXPECT_TRUE(errorRaised);
}

TEST_F(ActionTest, Pop3BeforeAnyRuleHasNoCopyToRead)
{
    // The run ends before the mailbox is touched: an existing mailbox is not
    // even given the separator of a message that never comes.
    test::writeFile(dir / "mail/anna", "earlier\r\n");
    writeRoute("CONFIG = inbound\nACTION = POP3\nTARGET = anna\n");
    // EXPECT_EXIT runs the block in a child process, so the end of the run does not end the tests.
    // What the child does to files stays on disk and can be checked afterwards. The empty pattern
    // accepts whatever is printed; the exit code is what counts.
    EXPECT_EXIT(
        {
            test::withOutputOnStderr();
            route();
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(mailbox("anna"), "earlier\r\n");
}

TEST_F(ActionTest, Pop3BeforeAnyRuleStillReportsUnknownUsers)
{
    // Names that deliver nothing read no copy: an unknown user is the usual
    // delivery error, not the end of the run.
    writeRoute("CONFIG = inbound\nACTION = POP3\nTARGET = nobody NULL\n");
    // Called directly and not in a child process, because this run is expected to return.
    route();
    EXPECT_TRUE(errorRaised);
    EXPECT_NE(mailbox("postmaster").find("Unknown user \"nobody\"."), std::string::npos);
    EXPECT_EQ(mailbox("postmaster").find("Destination unknown."), std::string::npos);
    EXPECT_EQ(mailbox("anna"), "");
    ASSERT_EQ(logRecords().size(), 1u);
    EXPECT_TRUE(logRecords()[0].ends_with(" Stat=Bad")) << logRecords()[0];
}

TEST_F(ActionTest, SpoolKindsWriteTheirIndexes)
{
    for (const char* d : {"s1", "s2", "s3"}) test::makeDirectory(dir / d);
    // The three targets are written with and without a closing slash, to show that both forms lead
    // into the directory.
    writeRoute("CONFIG = inbound\nFROM = *\nTO = *\nACTION = SPOOL\nTARGET = " + (dir / "s1") +
               "\nACTION = SPOOL2\nTARGET = " + (dir / "s2") + "/\nACTION = SPOOL3\nTARGET = " + (dir / "s3") + "\n");
    route();
    // Plain SPOOL leaves the message file and nothing else; the other two kinds leave two files.
    EXPECT_EQ(test::listDirectory(dir / "s1").size(), 1u);
    const std::vector<std::string> s2 = test::listDirectory(dir / "s2");
    ASSERT_EQ(s2.size(), 2u);
    // The message file has a generated name, so it is found as whichever of the two entries is not
    // the index.
    const std::string message2 = s2[0] == "INDEX.LST" ? s2[1] : s2[0];
    // One line for the message: sender, recipient and the full path of the message file, separated
    // by blanks and ended by CR LF. The path has a single slash before the file name although the
    // target already ended in one.
    EXPECT_EQ(readFile(dir / "s2/INDEX.LST"), "joe@host1 anna@host2 " + (dir / "s2/") + message2 + "\r\n");
    EXPECT_EQ(readFile(dir / ("s2/" + message2)), readFile(dir / "message.txt"));
    EXPECT_EQ(test::listDirectory(dir / "s3").size(), 2u);
    EXPECT_FALSE(errorRaised);
}

TEST_F(ActionTest, SpoolBeforeAnyRuleIsFatal)
{
    test::makeDirectory(dir / "s1");
    writeRoute("CONFIG = inbound\nACTION = SPOOL1\nTARGET = " + (dir / "s1") + "\n");
    // The run ends in a child process with code 3, and the directory is then inspected from here.
    EXPECT_EXIT(
        {
            test::withOutputOnStderr();
            route();
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_TRUE(test::listDirectory(dir / "s1").empty()) << "no empty message file is left behind";
}

TEST_F(ActionTest, SendSemPostsAndIgnoresMissingSemaphores)
{
    // The process id keeps test programs that run at the same time from posting each other's
    // semaphore.
    const std::string word = "QPTEST" + std::to_string(getpid());
    const std::string posix = "/SEM32." + word;
    // O_EXCL makes the test stop if the name already exists, since a leftover semaphore could
    // start with a count other than 0 and spoil the final value.
    sem_t* sem = sem_open(posix.c_str(), O_CREAT | O_EXCL, 0600, 0);
    ASSERT_NE(sem, SEM_FAILED);
    std::string lower = word;
    // The targets are written in lower case while the semaphore was created in upper case, so a
    // post can only arrive if the action converts the name.
    for (char& c : lower) c = static_cast<char>(tolower(c));
    // The first two targets name the same semaphore, with and without the `\SEM32\` prefix. The
    // third names one that nobody created and the fourth has a prefix with no name after it;
    // neither may raise an error.
    writeRoute("CONFIG = inbound\nACTION = SENDSEM\nTARGET = " + lower + "\nTARGET = \\sem32\\" + lower +
               "\nTARGET = nobody-created-this\nTARGET = \\SEM32\\\n");
    route();
    int value = -1;
    ASSERT_EQ(sem_getvalue(sem, &value), 0);
    // Starting from 0, two posts give 2: one for the bare name and one for the prefixed name.
    EXPECT_EQ(value, 2);
    EXPECT_FALSE(errorRaised);
    sem_close(sem);
    // Closing ends the use in this process, but a named semaphore stays in the system until it is
    // unlinked.
    sem_unlink(posix.c_str());
}


// POP3 target words on the path a real run takes: a route pass whose TARGET
// is the word, for a message from joe@host1 to one recipient.
class Pop3TargetTest : public RouteFixture {
protected:
    void SetUp() override
    {
        RouteFixture::SetUp();
        // Without error mail to the postmaster, a failed delivery creates no mailbox, and the
        // directory listing shows just what the target word itself filled. A test of the report
        // turns it back on.
        config_->errPostmaster = ErrorReport::NONE;
    }

    // The word is put into the route file unquoted, so several words separated by blanks can be
    // passed at once.
    void deliverWord(const std::string& word, const std::string& to)
    {
        writeRoute("CONFIG = inbound\nFROM = *\nTO = *\nACTION = POP3\nTARGET = " + word + "\n");
        route("inbound", "From: joe@host1\r\nTo: " + to + "\r\n");
    }

    // A fresh MAILDIR for each case.
    std::string freshMailDir(const std::string& name)
    {
        const std::string mail = dir / (name + "/");
        // Removing a directory that does not exist is no error, so the first call with a name
        // works like the later ones.
        std::filesystem::remove_all(mail);
        test::makeDirectory(mail);
        // The configured value and the returned string are the same path with a closing slash, so
        // callers can append a mailbox name directly.
        config_->mailDir = Str255(mail);
        return mail;
    }
};

// Which mailboxes (POP3D files in MAILDIR) one TARGET word fills.
struct TargetCase {
    const char* name;
    const char* word;
    const char* to;
    // The order counts: the word is compared without regard to case, and the first matching entry
    // is the one used.
    std::vector<std::string> users;
    std::vector<std::string> postmasters;
    std::vector<std::string> existing;   // mailbox files made before
    std::vector<std::string> written;    // mailbox files holding the message afterwards
    bool error;
};

TEST_F(Pop3TargetTest, TargetWordsChooseTheMailboxes)
{
    // A user word names a new mailbox in upper case, while names from ALL and from the postmaster
    // list keep their stored form: `john` gives `JOHN`, but All gives `john` and `Mary`. Through
    // `*` the recipient's local part is looked up as a user, so `null` and `all` lose their
    // special meaning there and count as unknown.
    const std::vector<TargetCase> cases = {
        {"plainUser", "john", "x@h", {"john"}, {"postmaster"}, {}, {"JOHN"}, false},
        {"mailboxNamedUpperCase", "Anna", "x@h", {"anna"}, {"postmaster"}, {}, {"ANNA"}, false},
        {"existingMailboxAnyCase", "Anna", "x@h", {"anna"}, {"postmaster"}, {"anna"}, {"anna"}, false},
        {"firstMatchingEntry", "MARY", "x@h", {"john", "mary", "Mary"}, {"postmaster"}, {}, {"MARY"}, false},
        {"nullDropsQuietly", "null", "x@h", {"john"}, {"postmaster"}, {}, {}, false},
        {"allInListOrderAsStored", "All", "x@h", {"john", "Mary"}, {"postmaster"}, {}, {"Mary", "john"}, false},
        {"allWithoutUsers", "ALL", "x@h", {}, {"postmaster"}, {}, {}, false},
        {"starTakesLocalPart", "*", "John@host1", {"john"}, {"postmaster"}, {}, {"JOHN"}, false},
        {"starPostmaster", "*", "postmaster@host1", {"john"}, {"pm1", "Pm2"}, {}, {"Pm2", "pm1"}, false},
        {"starNullIsAUser", "*", "null@host1", {"john"}, {"postmaster"}, {}, {}, true},
        {"starAllIsAUser", "*", "all@host1", {"john"}, {"postmaster"}, {}, {}, true},
        {"starWithoutAt", "*", "nobody", {"john"}, {"postmaster"}, {}, {}, true},
        {"quillpostGoesToPostmasters", "quillpost", "x@h", {}, {"pm1"}, {}, {"pm1"}, false},
        {"userBeforePostmasters", "postmaster", "x@h", {"Postmaster"}, {"pm1"}, {}, {"POSTMASTER"}, false},
        {"unknownUser", "jon", "x@h", {"john"}, {"postmaster"}, {}, {}, true},
    };
    for (const TargetCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mail = freshMailDir("cases");
        MainConfig& config = *config_;
        // The fixture's own users and postmasters are removed first, so that a case sees the lists
        // in its entry and no others.
        config.users.clear();
        for (const std::string& u : c.users) config.users.add(u);
        config.postmasters.clear();
        for (const std::string& p : c.postmasters) config.postmasters.add(p);
        for (const std::string& e : c.existing) writeFile(mail + e, "");

        deliverWord(c.word, c.to);

        // When a mailbox was there before, the directory must still hold that file alone: the
        // message goes into `anna`, and no `ANNA` appears beside it.
        EXPECT_EQ(test::listDirectory(mail), c.existing.empty() ? c.written : c.existing);
        for (const std::string& w : c.written) {
            // The whole content is compared, so this also shows that the message was delivered
            // once: one separator line, then the unchanged message. The date in the separator
            // varies and is masked.
            EXPECT_EQ(test::maskDateLines(readFile(mail + w)), "From Quillpost <date>\r\n" + readFile(dir / "message.txt"))
                << w;
        }
        EXPECT_EQ(errorRaised, c.error);
    }
}

TEST_F(Pop3TargetTest, UnknownUserIsReportedWithItsName)
{
    // With the postmaster report on and no ERRCFG, the report goes straight
    // into the postmaster's mailbox.
    const std::string mail = freshMailDir("mail");
    // Overrides the NONE set in SetUp, since the report is what this test looks for.
    config_->errPostmaster = ErrorReport::BODY;
    config_->users.clear();
    config_->users.add("john");
    config_->postmasters.clear();
    config_->postmasters.add("postmaster");
    // `null` as a TARGET word drops the message quietly, but here it comes from the recipient's
    // address through `*` and is treated as a user who does not exist.
    deliverWord("*", "null@host1");
    EXPECT_TRUE(errorRaised);
    ASSERT_TRUE(test::fileExists(mail + "postmaster"));
    EXPECT_NE(readFile(mail + "postmaster").find("Unknown user \"null\"."), std::string::npos);
    // Both spellings are checked because new POP3D mailboxes are named in upper case.
    EXPECT_FALSE(test::fileExists(mail + "null"));
    EXPECT_FALSE(test::fileExists(mail + "NULL"));
}

// The lists hold `PostMaster` and `Anna`, and the target words add other letter cases. Both
// layouts have to bring them together in one lower-case mailbox for each name.
TEST_F(Pop3TargetTest, SpecialNamesNameLowerCaseMailboxesInBothNewLayouts)
{
    config_->postmasters.clear();
    config_->postmasters.add("PostMaster");
    config_->users.clear();
    config_->users.add("Anna");
    for (const Pop3Type type : {Pop3Type::MAILDIR, Pop3Type::MBOX}) {
        const std::string root = freshMailDir(type == Pop3Type::MAILDIR ? "md" : "mb");
        config_->pop3Type = type;
        // A MAILDIR mailbox is a directory, so its path ends in a slash; an MBOX mailbox is a
        // single file.
        const std::string slash = type == Pop3Type::MAILDIR ? "/" : "";
        EXPECT_EQ(mailboxPath(Str255("POSTMASTER")).str(), root + "postmaster" + slash);
        // The first two words lead to the postmaster and the last two to Anna, through the user
        // list and through the recipient's local part. Four words must therefore leave just two
        // mailboxes, and a difference in letter case would show as an extra entry.
        deliverWord("POSTMASTER quillpost ALL *", "anna@host2");
        EXPECT_EQ(test::listDirectory(root), (std::vector<std::string>{"anna", "postmaster"}));
    }
}

}  // namespace
}  // namespace qp
