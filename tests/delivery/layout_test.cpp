// Tests of the mailbox writer: the mbox encoding (quoting, line ends, the
// leading envelope line, blocks cut anywhere), Maildir files, the rollback
// of every layout and spool kind when the n-th write or the flush fails,
// which files are flushed, refused destinations (links, other owners) and
// mailbox paths that do not fit.
#include "delivery/layout.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ownership.hpp"
#include "platform/platform.hpp"
#include "support/str255.hpp"
#include "config/main_config.hpp"
#include "delivery/error_mail.hpp"
#include "delivery/mailbox.hpp"
#include "delivery/outcome.hpp"
#include "delivery/spool.hpp"
#include "message/message_context.hpp"
#include "tests/common/scoped_config.hpp"
#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

// Makes each leading part of the path in turn. For "/t/d/" that is "/t", "/t/d" and then "/t/d/",
// which exists by then; the result of mkdir is ignored so that parts already there do no harm.
// Starting at 1 passes over the root slash.
void makeTree(const std::string& path)
{
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/') ::mkdir(path.substr(0, at).c_str(), 0700);
    }
}

// Points at a vector of the running test while syncs are being recorded, and is null otherwise, so
// that a sync outside that window leaves no trace.
std::vector<std::string>* syncedPaths = nullptr;
void recordSync(const std::string& hostPath)
{
    if (syncedPaths != nullptr) syncedPaths->push_back(hostPath);
}

struct Report {
    std::string text;
    FailureKind kind;
};
// Leads to the fixture's reports_ while a test runs. TearDown sets it back to null, as the vector
// ends with the fixture.
std::vector<Report>* reports = nullptr;
// Takes the place of the error mail: a refused delivery ends up as an entry a test can compare,
// and no postmaster mailbox appears among the files being checked.
bool takeReport(MessageContext&, const Str255& text, FailureKind kind)
{
    if (reports != nullptr) reports->push_back(Report{text.str(), kind});
    return true;
}

class LayoutTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mailDir_ = dir_ / "mail/";
        makeDirectory(mailDir_);
        makeDirectory(dir_ / "spool");
        setDeliveryDefaults(*config_, mailDir_);
        // Retries go on without waiting, so that a test which meets a lock does not take seconds.
        // The lock test further down puts the real pause back.
        setRetryPause(noPause);
        reports = &reports_;
        setDeliveryReportHook(takeReport);
        useWorkingCopy("Subject: hello\r\n\r\nbody line\r\n");
    }

    void TearDown() override
    {
        // The hooks, the faults and the two pointers outlive the fixture object, so each is reset
        // here before the next test builds its own.
        setRetryPause(nullptr);
        setDeliveryReportHook(nullptr);
        platform::setIoFaults(nullptr);
        reports = nullptr;
        syncedPaths = nullptr;
        config_->users.clear();
        config_->postmasters.clear();
    }

    // Keeps the context in step with the file: hasFromLine is set when the bytes begin with "From
    // " at offset 0. "From: joe" does not count, because its fifth character is a colon. A test
    // that needs the two to differ sets the flag afterwards.
    void useWorkingCopy(const std::string& bytes)
    {
        writeFile(workingCopy_, bytes);
        context_.hasFromLine = bytes.rfind("From ", 0) == 0;
    }

    Delivery delivery() { return Delivery{context_, Str255(workingCopy_), Str255("joe@host1"), Str255("anna@host2")}; }

    // A delivery to anna whose first write fails ends the run with the write
    // error (the child's report on standard error).
    void expectFirstWriteToEndTheRun()
    {
        // The fault is installed in the child process alone, so the parent's later deliveries work
        // normally, and what the child did to the files can be checked here. Exit code 3 and the
        // "File error:" text together show that the run ended through the error path and not by a
        // crash.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                platform::IoFaults faults;
                faults.failWriteAt = 1;
                platform::setIoFaults(&faults);
                writeToMailbox("anna", delivery());
            },
            ::testing::ExitedWithCode(3), "File error:");
    }

    // What an mbox writer makes of bytes handed over in pieces of `step`.
    std::string mboxBytes(std::string_view input, std::size_t step)
    {
        // The box is removed first, so each call sees a new mailbox and the result does not depend
        // on the case before it.
        const std::string path = dir_ / "box";
        ::unlink(path.c_str());
        Destination to;
        to.storage = Storage::mbox;
        to.path = Str255(path);
        to.sender = Str255("joe@host1");
        MailboxWriter writer(to);
        Str255 refusal;
        EXPECT_TRUE(writer.open(refusal)) << refusal.str();
        // substr shortens the last piece to what is left, so a step larger than the input hands it
        // over whole. Empty input makes no put call at all, and the commit alone must then produce
        // a valid mailbox.
        for (std::size_t at = 0; at < input.size(); at += step) writer.put(input.substr(at, step));
        (void)writer.commit();
        const std::string bytes = readFile(path);
        const std::size_t firstLine = bytes.find('\n');
        EXPECT_EQ(bytes.rfind("From joe@host1 ", 0), 0u) << bytes;
        // The writer is still alive at this point, so it is commit that must have released the
        // lock, not the destructor.
        EXPECT_FALSE(fileExists(path + ".lock")) << "dot-lock released";
        // The From line carries the time of the delivery and differs from run to run; it is cut
        // off here so that the cases can state exact bytes.
        return bytes.substr(firstLine + 1);
    }

    TempDir dir_;
    std::string mailDir_;
    std::string workingCopy_ = dir_ / "working.tmp";
    MessageContext context_;
    std::vector<Report> reports_;
    ScopedMainConfig config_;
};

TEST_F(LayoutTest, MboxQuotesFromLinesEndsLinesInLfAndLeavesOutTheEnvelope)
{
    // A line is quoted when it consists of any number of '>' followed by "From ", and it gains one
    // '>': ">>From y" becomes ">>>From y". "> From" and "From:" stay as they are. Each expected
    // text ends with one more line end than the message needs, the empty line that separates mbox
    // messages, so "last" yields "last\n\n" and the empty message a single "\n".
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    } cases[] = {
        {"crlf lines", "A: b\r\n\r\nbody\r\n", "A: b\n\nbody\n\n"},
        {"body From lines", "A: b\r\n\r\nFrom joe Tue\r\n>From x\r\n>>From y\r\nFrom: not\r\n",
         "A: b\n\n>From joe Tue\n>>From x\n>>>From y\nFrom: not\n\n"},
        {"not quoted", "A: b\n\nFro\n>Fro\n> From\nfrom x\n >From\n", "A: b\n\nFro\n>Fro\n> From\nfrom x\n >From\n\n"},
        {"no final line end", "A: b\r\n\r\nlast", "A: b\n\nlast\n\n"},
        {"no final line end after marks", "A: b\n\n>>Fr", "A: b\n\n>>Fr\n\n"},
        {"envelope left out", "From joe@host1 Sun Mar  5 09:07:03 2000\r\nA: b\r\n\r\nx\r\n", "A: b\n\nx\n\n"},
        {"lone CR kept", "A: b\r\n\r\na\rb\r\n", "A: b\n\na\rb\n\n"},
        {"tiny message", "x", "x\n\n"},
        {"empty message", "", "\n"},
    };
    for (const Case& c : cases) {
        // Pieces of one byte part CR from LF and each '>' from the From behind it, so the writer
        // has to carry its state from one put to the next. The large step gives the uncut result
        // to compare with.
        for (const std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{100000}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
            EXPECT_EQ(mboxBytes(c.input, step), c.expected);
        }
    }
}

// The Maildir as it is found: what is missing of it is made (and its
// entries flushed), what is there is used as it is.
TEST_F(LayoutTest, AMaildirMissingSomeOfItsFoldersGetsThemBeforeItsMessage)
{
    config_->pop3Type = Pop3Type::MAILDIR;
    // The expected syncs follow from what has to be made: a new mailbox directory is an entry in
    // mail, a new subfolder an entry in mail/bea, and the message an entry in mail/bea/new.
    // Several subfolders made at once still cost a single sync of mail/bea.
    struct Case {
        const char* name;
        std::vector<std::string> present;   // "" is the mailbox directory itself
        std::vector<std::string> synced;
    } cases[] = {
        {"no mailbox", {}, {"mail", "mail/bea", "mail/bea/new"}},
        {"an empty mailbox", {""}, {"mail/bea", "mail/bea/new"}},
        {"only new/", {"", "new"}, {"mail/bea", "mail/bea/new"}},
        {"tmp/ and cur/ but no new/", {"", "tmp", "cur"}, {"mail/bea", "mail/bea/new"}},
        {"complete", {"", "tmp", "new", "cur"}, {"mail/bea/new"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string box = mailDir_ + "bea/";
        // Removing the whole box gives each case exactly the folders it lists, without the ones an
        // earlier case had made.
        std::filesystem::remove_all(box);
        for (const std::string& sub : c.present) makeDirectory(box + sub);
        std::vector<std::string> synced;
        syncedPaths = &synced;
        platform::IoFaults faults;
        faults.onSync = recordSync;
        // The hook goes in after the prepared folders are made and comes out before the checks, so
        // the list covers the delivery alone.
        platform::setIoFaults(&faults);
        writeToMailbox("bea", delivery());
        platform::setIoFaults(nullptr);
        syncedPaths = nullptr;
        std::vector<std::string> folders;
        for (const std::string& path : synced) {
            // The path is reduced to the part inside the temporary directory, the 1 being the
            // slash after it. Trailing slashes go as well, so "mail/" and "mail" compare equal.
            std::string inTree = path.substr(dir_.path().size() + 1);
            if (inTree.find("/tmp/") != std::string::npos) continue;   // the message file
            while (inTree.ends_with("/")) inTree.pop_back();
            folders.push_back(inTree);
        }
        // Comparing vectors checks the order too: a parent directory is flushed before the folder
        // that gets the message.
        EXPECT_EQ(folders, c.synced);
        EXPECT_EQ(listDirectory(box), (std::vector<std::string>{"cur", "new", "tmp"}));
        EXPECT_TRUE(listDirectory(box + "tmp").empty());
        ASSERT_EQ(listDirectory(box + "new").size(), 1u);
        EXPECT_EQ(readFile(box + "new/" + listDirectory(box + "new")[0]), "Subject: hello\r\n\r\nbody line\r\n");
    }
}

TEST_F(LayoutTest, MboxFromLineHasTheAsctimeDate)
{
    // The day fills two columns with a leading blank, so 2 gives "Dec  2" and 22 gives "Dec 22".
    // The weekday is printed from its field and not worked out from the date, which is why it
    // stays "Wed" when only the day changes.
    platform::DateTime when;
    when.year = 2026;
    when.month = 12;
    when.day = 2;
    when.weekday = 3;
    when.hours = 7;
    when.minutes = 5;
    when.seconds = 9;
    EXPECT_EQ(mboxFromLine("joe@host1", when), "From joe@host1 Wed Dec  2 07:05:09 2026\n");
    when.day = 22;
    EXPECT_EQ(mboxFromLine("", when), "From MAILER-DAEMON Wed Dec 22 07:05:09 2026\n");
    EXPECT_EQ(mboxFromLine("a b\tc", when), "From a_b_c Wed Dec 22 07:05:09 2026\n");
}

TEST_F(LayoutTest, MaildirMessagesArriveInNewUnderTheLowerCaseName)
{
    config_->pop3Type = Pop3Type::MAILDIR;
    useWorkingCopy("From joe@host1 Sun Mar  5 09:07:03 2000\r\nSubject: hello\r\n\r\nbody\r\n");
    // Two spellings of the user must lead to one mailbox. The two messages arrive in quick
    // succession and still need different names, which the count of 2 below confirms.
    writeToMailbox("ANNA", delivery());
    writeToMailbox("Anna", delivery());

    EXPECT_EQ(listDirectory(mailDir_ + "anna"), (std::vector<std::string>{"cur", "new", "tmp"}));
    EXPECT_TRUE(listDirectory(mailDir_ + "anna/tmp").empty());
    const std::vector<std::string> names = listDirectory(mailDir_ + "anna/new");
    ASSERT_EQ(names.size(), 2u);
    for (const std::string& name : names) {
        // The envelope line at the top of the working copy is gone, while the CR LF line ends are
        // kept, unlike in mbox.
        EXPECT_EQ(readFile(mailDir_ + "anna/new/" + name), "Subject: hello\r\n\r\nbody\r\n");
        // seconds.M<micro>P<pid>Q<n>.<host>
        EXPECT_NE(name.find(".M"), std::string::npos) << name;
        EXPECT_NE(name.find("P" + std::to_string(::getpid()) + "Q"), std::string::npos) << name;
    }
    struct stat st {};
    ASSERT_EQ(::stat((mailDir_ + "anna/new").c_str(), &st), 0);
    // The mask 077 picks the group and other permission bits; all of them have to be off.
    EXPECT_EQ(st.st_mode & 077, 0u) << "private directories";
    // A slash in the host name would turn the file name into a path, and a colon starts the info
    // part of a Maildir name, so both are written as a backslash and three octal digits.
    EXPECT_EQ(maildirName(1, 2, 3, 4, "a/b:c"), "1.M2P3Q4.a\\057b\\072c");
}

// The layouts with a mailbox that already holds a message, and the writes
// a second delivery makes (the working copy is large enough for several).
struct FaultCase {
    const char* name;
    Pop3Type type;
};
constexpr FaultCase kFaultLayouts[] = {
    {"POP3D", Pop3Type::POP3D},
    {"MBOX", Pop3Type::MBOX},
    {"OS2POPS", Pop3Type::OS2POPS},
    {"MAILDIR", Pop3Type::MAILDIR},
};

TEST_F(LayoutTest, AFailedWriteOrFlushLeavesEveryMailboxAsItWas)
{
    // The body is large enough to need several writes, and each of its lines begins with "From ",
    // so the mbox layout also has to quote throughout.
    std::string big;
    while (big.size() < 300000) big += "From the line " + std::to_string(big.size()) + "\r\n";
    useWorkingCopy("Subject: big\r\n\r\n" + big);
    // The sync fault depends on this flag: with it off, a POP3D or OS2POPS delivery flushes
    // nothing, and the child would end without the expected error.
    context_.killMessages = true;
    for (const FaultCase& layout : kFaultLayouts) {
        config_->pop3Type = layout.type;
        const std::string user = std::string("user") + layout.name;
        // This delivery succeeds and makes the mailbox, so the snapshot below shows the state with
        // one message that each failing delivery must restore.
        writeToMailbox(Str255(user), delivery());
        const auto before = treeSnapshot(dir_ / "mail");
        // A case sets one of the two faults: a write number with no sync error, or write 0, which
        // fails no write, with a full disk at the flush.
        struct Fault {
            std::uint64_t write;
            ErrorCode syncError;
        };
        // With kernelCopies the copy of the working copy stays in the
        // kernel (the block before it, then one call that moves it all and
        // one that finds the end), and its failing call is the fault.
        for (const bool kernel : {false, true}) {
            const std::uint64_t third = kernel ? 3 : 4;
            for (const Fault fault : {Fault{1, platform::kNoError}, Fault{2, platform::kNoError}, Fault{third, platform::kNoError}, Fault{0, platform::kDiskFull}}) {
                SCOPED_TRACE(std::string(layout.name) + ", write " + std::to_string(fault.write) + ", sync error " +
                             std::to_string(platform::errorNumber(fault.syncError)) + (kernel ? ", kernel copies" : ""));
                // All the children start from the same tree, because each one before them had to
                // put it back; a rollback that fails would show in the following cases as well.
                EXPECT_EXIT(
                    {
                        dup2(2, 1);
                        platform::IoFaults faults;
                        faults.failWriteAt = fault.write;
                        faults.syncError = fault.syncError;
                        faults.kernelCopies = kernel;
                        platform::setIoFaults(&faults);
                        writeToMailbox(Str255(user), delivery());
                    },
                    ::testing::ExitedWithCode(3), "File error:");
                EXPECT_EQ(treeSnapshot(dir_ / "mail"), before);
            }
        }
    }
}

TEST_F(LayoutTest, ErrorMailThatCannotBeWrittenLeavesThePostmasterMailboxAsItWas)
{
    // With the fixture's hook in place the report would end in reports_; without it the error mail
    // is really written, and that writing is what is tested.
    setDeliveryReportHook(nullptr);
    config_->errPostmaster = ErrorReport::BODY;
    std::string big;
    while (big.size() < 200000) big += "From a quoted line\r\n";
    const std::string failed = dir_ / "failed.msg";
    writeFile(failed, "From: joe@host1\r\nTo: jon@host2\r\n\r\n" + big);
    context_.messageFile = Str255(failed);
    context_.killMessages = true;
    // The mailbox is removed at the end of each round, since some layouts keep a file under the
    // user's name and others a directory, and the next layout must be able to make its own.
    for (const FaultCase& layout : kFaultLayouts) {
        config_->pop3Type = layout.type;
        // The first report succeeds and makes the postmaster mailbox, so the failures below have
        // to restore a mailbox with a message and not merely remove a new one.
        reportDeliveryError(context_, Str255("Unknown user \"jon\"."), FailureKind::unknownUser);
        const auto before = treeSnapshot(dir_ / "mail");
        for (const std::uint64_t write : {1, 3, 4}) {
            SCOPED_TRACE(std::string(layout.name) + ", write " + std::to_string(write));
            EXPECT_EXIT(
                {
                    dup2(2, 1);
                    platform::IoFaults faults;
                    faults.failWriteAt = write;
                    faults.kernelCopies = write == 4;   // the raw rest copied in the kernel fails
                    platform::setIoFaults(&faults);
                    reportDeliveryError(context_, Str255("Unknown user \"jon\"."), FailureKind::unknownUser);
                },
                ::testing::ExitedWithCode(3), "File error:");
            EXPECT_EQ(treeSnapshot(dir_ / "mail"), before);
        }
        (void)::system(("rm -rf " + mailDir_ + "postmaster").c_str());
    }
}

TEST_F(LayoutTest, AFailedFirstDeliveryLeavesNoMailboxFile)
{
    for (const Pop3Type type : {Pop3Type::POP3D, Pop3Type::MBOX}) {
        config_->pop3Type = type;
        expectFirstWriteToEndTheRun();
        // The listing must be empty altogether, so a dot-lock left behind by the MBOX writer would
        // fail the test too.
        EXPECT_TRUE(listDirectory(mailDir_).empty());
    }
}

TEST_F(LayoutTest, AFailedDeliveryLeavesAnEmptyMailboxThatWasThere)
{
    // Only a mailbox the failed delivery made itself is removed again.
    for (const Pop3Type type : {Pop3Type::POP3D, Pop3Type::MBOX}) {
        config_->pop3Type = type;
        // An empty file is the edge case of the rollback: its old length is 0, the same as that of
        // a mailbox just made, so the length alone cannot decide whether to remove it.
        writeFile(mailDir_ + "anna", "");
        expectFirstWriteToEndTheRun();
        EXPECT_EQ(listDirectory(mailDir_), std::vector<std::string>{"anna"});
        EXPECT_EQ(readFile(mailDir_ + "anna"), "");
    }
}

TEST_F(LayoutTest, AFailedSpoolDropLeavesTheDirectoryAsItWas)
{
    std::string big(200000, 'x');
    useWorkingCopy("Subject: big\r\n\r\n" + big + "\r\n");
    const std::string spool = dir_ / "spool/";
    // One drop of each kind goes in first, so that whatever files a kind adds to exist already and
    // a failed drop has to cut them back to their old contents.
    for (const int kind : {1, 2, 3}) {
        spoolToDirectory(Str255(spool), kind, delivery());
    }
    const auto before = treeSnapshot(dir_ / "spool");
    // The snapshot is taken once for all kinds and writes, which holds because each failed drop
    // must leave the directory equal to it.
    for (const int kind : {1, 2, 3}) {
        // The writes of the message file, then the one of the index line.
        for (const std::uint64_t write : {1, 2, 4, 5}) {
            SCOPED_TRACE("kind " + std::to_string(kind) + ", write " + std::to_string(write));
            if (kind == 1 && write == 5) continue;   // there is no fifth write
            EXPECT_EXIT(
                {
                    dup2(2, 1);
                    platform::IoFaults faults;
                    faults.failWriteAt = write;
                    platform::setIoFaults(&faults);
                    spoolToDirectory(Str255(spool), kind, delivery());
                },
                ::testing::ExitedWithCode(3), "File error:");
            EXPECT_EQ(treeSnapshot(dir_ / "spool"), before);
        }
    }
}

TEST_F(LayoutTest, FilesAreFlushedOnlyWhenTheRunLetsItsMessageGo)
{
    struct Case {
        const char* name;
        Pop3Type type;
        int spoolKind;   // 0: a mailbox delivery
        const char* user;
        bool kill;
        std::vector<std::string> synced;
    };
    const std::string mail = dir_ / "mail";
    const std::string spool = dir_ / "spool";
    // bob has a mailbox beforehand, so his deliveries append and need no directory sync, whereas
    // anna's new file also needs its entry in mail/ flushed.
    writeFile(mail + "/bob", "old\r\n");
    // The cases share one tree and their order matters: carl's folder is made by the first OS2POPS
    // case and found by the second. With kill off nothing is flushed, except for MAILDIR, which
    // flushes its file and folders either way. In the SPOOL2 case the message and its directory
    // entry are flushed before the index that refers to them.
    const Case cases[] = {
        {"POP3D new mailbox", Pop3Type::POP3D, 0, "anna", true, {mail + "/anna", mail + "/"}},
        {"POP3D existing mailbox", Pop3Type::POP3D, 0, "bob", true, {mail + "/bob"}},
        {"POP3D from a file", Pop3Type::POP3D, 0, "bob", false, {}},
        {"MBOX", Pop3Type::MBOX, 0, "bob", true, {mail + "/bob"}},
        {"OS2POPS", Pop3Type::OS2POPS, 0, "carl", true, {mail + "/", "<msg>", mail + "/carl/"}},
        {"OS2POPS from a file", Pop3Type::OS2POPS, 0, "carl", false, {}},
        {"MAILDIR from a file", Pop3Type::MAILDIR, 0, "dora", false,
         {mail + "/", mail + "/dora/", "<msg>", mail + "/dora/new"}},
        {"SPOOL2", Pop3Type::POP3D, 2, "", true, {"<msg>", spool + "/", spool + "/INDEX.LST", spool + "/"}},
        {"SPOOL3", Pop3Type::POP3D, 3, "", true, {"<msg>", spool + "/", "<msg>", spool + "/"}},
        {"SPOOL2 from a file", Pop3Type::POP3D, 2, "", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config_->pop3Type = c.type;
        context_.killMessages = c.kill;
        std::vector<std::string> synced;
        syncedPaths = &synced;
        platform::IoFaults faults;
        faults.onSync = recordSync;
        platform::setIoFaults(&faults);
        if (c.spoolKind == 0) {
            writeToMailbox(c.user, delivery());
        } else {
            spoolToDirectory(Str255(spool + "/"), c.spoolKind, delivery());
        }
        platform::setIoFaults(nullptr);
        syncedPaths = nullptr;
        // A flushed message file is named by its place, not its name.
        for (std::string& path : synced) {
            // The start is limited to the length of the path, as substr throws when it begins past
            // the end; a path shorter than the temporary directory's gives an empty text instead.
            const std::string inTree = path.substr(std::min(path.size(), dir_.path().size()));
            const bool file = inTree.ends_with(".MSG") || inTree.ends_with(".IDX") ||
                              inTree.find("/tmp/") != std::string::npos || inTree.find(".tmp") != std::string::npos;
            // Message and index files get names that change from run to run, so they are replaced
            // by a fixed mark. INDEX.LST and the mailbox files keep their real paths.
            if (file) path = "<msg>";
        }
        EXPECT_EQ(synced, c.synced);
    }
}

TEST_F(LayoutTest, TooLongAMailboxPathIsAFailedDeliveryNeverAShorterOne)
{
    // MAILDIR + the name fills 255 bytes with the first 14 letters.
    std::string deep = dir_ / "m";
    while (deep.size() < 240) deep += "/d";
    deep += "/";
    makeTree(deep);
    // One byte is kept for the closing slash. With deep at 241 bytes the short name gets 13
    // letters, and 241 + 13 + 1 = 255 just fits; the three letters added for the second user take
    // the path to 258.
    const std::string shortName = std::string(255 - deep.size() - 1, 'a');
    config_->mailDir = Str255(deep);
    config_->pop3Type = Pop3Type::MAILDIR;
    config_->users.clear();
    // Both users exist, so a path that was silently cut could have ended in the mailbox of
    // somebody else; the test demands a report instead.
    config_->users.add(shortName);
    config_->users.add(shortName + "bcd");
    writeToMailbox(Str255(shortName + "bcd"), delivery());
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].kind, FailureKind::other);
    // The report is itself held in a Str255, so its expected text is cut to 255 bytes.
    EXPECT_EQ(reports_[0].text, ("Mailbox path too long: " + deep + shortName + "bcd/").substr(0, 255));
    EXPECT_TRUE(listDirectory(deep).empty()) << "nothing delivered to " << shortName;
}

TEST_F(LayoutTest, TooLongASpoolPathIsAnInvalidPath)
{
    std::string deep = dir_ / "s";
    while (deep.size() < 246) deep += "/d";
    // The directory alone comes to 247 or 248 bytes and still fits, so it can be made and passed
    // on; it is the file name added behind it that goes over the limit.
    deep += "/";
    makeTree(deep);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            spoolToDirectory(Str255(deep), 1, delivery());
        },
        ::testing::ExitedWithCode(3), "Invalid path: " + deep);
    // The failure has to come before anything is created in the directory.
    EXPECT_TRUE(listDirectory(deep).empty());
}

TEST_F(LayoutTest, ALinkAtAMailboxFileIsRefusedAndTheOtherUsersAreServed)
{
    const std::string outside = dir_ / "outside";
    writeFile(outside, "precious\n");
    // The link is planted in upper case while the user is "evil": the POP3D layout finds a mailbox
    // file whatever the case of its name. For MBOX the loop adds a second link in lower case.
    ASSERT_EQ(::symlink(outside.c_str(), (mailDir_ + "EVIL").c_str()), 0);
    config_->users.add("evil");
    config_->users.add("anna");
    for (const Pop3Type type : {Pop3Type::POP3D, Pop3Type::MBOX}) {
        SCOPED_TRACE(static_cast<int>(type));
        config_->pop3Type = type;
        if (type == Pop3Type::MBOX) {
            ASSERT_EQ(::symlink(outside.c_str(), (mailDir_ + "evil").c_str()), 0);
        }
        reports_.clear();
        // evil comes first on purpose, so that anna's delivery shows that a refusal ends one
        // delivery and not the run.
        for (const char* user : {"evil", "anna"}) writeToMailbox(Str255(user), delivery());
        ASSERT_EQ(reports_.size(), 1u);
        EXPECT_EQ(reports_[0].kind, FailureKind::other);
        EXPECT_EQ(reports_[0].text, "Refused destination (a symbolic link): \"" + mailDir_ + "evil\".");
        // Neither writer may have followed the link, not even to append, so the file it points to
        // keeps its bytes.
        EXPECT_EQ(readFile(outside), "precious\n");
    }
    EXPECT_NE(readFile(mailDir_ + "anna").find("body line"), std::string::npos);
}

// Another account's uid, for files planted by "another user" (root only).
constexpr uid_t kOtherUser = 4321;

TEST_F(LayoutTest, MailboxesAndLinksOfAnotherUserAreRefused)
{
    // Only root may give a file to another account, and the refusals under test depend on the
    // owner being someone other than the user running the delivery.
    if (::geteuid() != 0) QP_SKIP_OR_FAIL("needs root to give files to another account");
    const std::string outside = dir_ / "outside";
    makeDirectory(outside);
    // POP3D: a file planted under the mailbox name.
    writeFile(mailDir_ + "EVE", "planted\n");
    ASSERT_EQ(::chown((mailDir_ + "EVE").c_str(), kOtherUser, kOtherUser), 0);
    // OS2POPS: a user directory that is another user's link, and one that
    // is another user's directory.
    ASSERT_EQ(::symlink(outside.c_str(), (mailDir_ + "MALLORY").c_str()), 0);
    // lchown changes the owner of the link itself; chown would follow it and change the outside
    // directory instead.
    ASSERT_EQ(::lchown((mailDir_ + "MALLORY").c_str(), kOtherUser, kOtherUser), 0);
    makeDirectory(mailDir_ + "TRUDY");
    ASSERT_EQ(::chown((mailDir_ + "TRUDY").c_str(), kOtherUser, kOtherUser), 0);
    // A link made by root is followed.
    makeDirectory(dir_ / "real");
    // The directory behind a link may be used when the link belongs to root, so this one tells the
    // owner rule apart from a ban on links as such.
    ASSERT_EQ(::symlink((dir_ / "real").c_str(), (mailDir_ + "ROOTLINK").c_str()), 0);

    struct Case {
        Pop3Type type;
        const char* user;
        std::string refusal;   // empty: delivered
    } cases[] = {
        {Pop3Type::POP3D, "EVE", "Refused destination (owned by another user): \"" + mailDir_ + "EVE\"."},
        {Pop3Type::OS2POPS, "MALLORY",
         "Refused destination (" + mailDir_ + "MALLORY: a symbolic link owned by another account): \"" + mailDir_ +
             "MALLORY/\"."},
        {Pop3Type::OS2POPS, "TRUDY", "Refused destination (owned by another user): \"" + mailDir_ + "TRUDY/\"."},
        {Pop3Type::OS2POPS, "ROOTLINK", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        config_->pop3Type = c.type;
        reports_.clear();
        writeToMailbox(c.user, delivery());
        if (c.refusal.empty()) {
            EXPECT_TRUE(reports_.empty());
            continue;
        }
        ASSERT_EQ(reports_.size(), 1u);
        EXPECT_EQ(reports_[0].text, c.refusal);
        EXPECT_EQ(reports_[0].kind, FailureKind::other);
    }
    EXPECT_EQ(readFile(mailDir_ + "EVE"), "planted\n");
    // The refused deliveries must not have left anything behind the link or in the other user's
    // directory, while the one through root's link has arrived as a single file.
    EXPECT_TRUE(listDirectory(outside).empty());
    EXPECT_TRUE(listDirectory(mailDir_ + "TRUDY").empty());
    EXPECT_EQ(listDirectory(dir_ / "real").size(), 1u);

    // A spool target that is another user's link.
    const std::string target = dir_ / "spool/link";
    ASSERT_EQ(::symlink(outside.c_str(), target.c_str()), 0);
    ASSERT_EQ(::lchown(target.c_str(), kOtherUser, kOtherUser), 0);
    reports_.clear();
    // The trailing slash makes the system resolve the link, so the check has to look at the link
    // before the path is used as a directory.
    spoolToDirectory(Str255(target + "/"), 2, delivery());
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].text, "Refused destination (" + target + ": a symbolic link owned by another account): \"" +
                                    target + "/\".");
    EXPECT_TRUE(listDirectory(outside).empty());
}

int pausesTaken = 0;
void countPause(std::uint32_t)
{
    ++pausesTaken;
}

TEST_F(LayoutTest, AnotherUsersMailboxHeldByItsWriterIsRefusedAtOnce)
{
    // The open fails on the lock; the look at the name that follows refuses
    // the file rather than waiting twenty times for its owner.
    if (::geteuid() != 0) QP_SKIP_OR_FAIL("needs root to give files to another account");
    const std::string path = mailDir_ + "EVE";
    platform::File held;
    // The file is created and kept open with writing denied to others, and held stays in scope
    // during the delivery, so the writer's own attempt to open it meets the lock.
    ASSERT_EQ(platform::openFile(path, platform::OpenAction::openOrCreate,
                                 {platform::Access::writeOnly, platform::Share::denyWrite}, held),
              platform::kNoError);
    ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
    pausesTaken = 0;
    setRetryPause(countPause);
    writeToMailbox("EVE", delivery());
    // countPause replaced the pause of the fixture, so zero means the refusal came before any wait
    // between attempts.
    EXPECT_EQ(pausesTaken, 0);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].text, "Refused destination (owned by another user): \"" + path + "\".");
    EXPECT_EQ(readFile(path), "");
}

TEST_F(LayoutTest, AWriterWaitingForTheLockGoesOnOnceItIsFree)
{
    // The shortest pause between attempts is 500 ms; a writer that polls the
    // lock during it is in well before that.
    setRetryPause(nullptr);
    const std::string path = mailDir_ + "anna";
    writeFile(path, "");
    platform::File other;
    ASSERT_EQ(platform::openFile(path, platform::OpenAction::openExisting,
                                 {platform::Access::writeOnly, platform::Share::denyWrite}, other),
              platform::kNoError);
    // The lock is released after 50 ms, well after openWithRetry has normally made its first
    // attempt and well before the first pause of 500 ms would be over.
    std::thread releaser([&other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)other.close();
    });
    const auto began = std::chrono::steady_clock::now();
    platform::File file;
    bool created = false;
    openWithRetry(file, OpenTarget::path(Str255(path)), created);
    const auto waited = std::chrono::steady_clock::now() - began;
    // The thread works on other, a local of this test, and a std::thread destroyed without a join
    // ends the process, so the join comes before the checks.
    releaser.join();
    EXPECT_TRUE(file.isOpen());
    // The limit lies between the release at 50 ms and the end of the shortest pause at 500 ms: a
    // writer that slept through the pause would miss it.
    EXPECT_LT(waited, std::chrono::milliseconds(450));
}

TEST_F(LayoutTest, IndexFieldsLoseTheirControlCharacters)
{
    // CR, LF and tab each turn into one blank, hence the two blanks after "evil@x". The sole line
    // end left is the one indexLine adds, so a forged address cannot start an index line of its
    // own.
    const Str255 line = indexLine(Str255("evil@x\r\nforged@y z /etc/passwd"), Str255("a\tb@host"), Str255("/s/1.MSG"));
    EXPECT_EQ(line.str(), "evil@x  forged@y z /etc/passwd a b@host /s/1.MSG\r\n");
}


TEST_F(LayoutTest, MaildirLeavesOutAnEnvelopeLineAmongTheHeaderLines)
{
    config_->pop3Type = Pop3Type::MAILDIR;
    useWorkingCopy("Subject: hello\r\nFrom joe@host1 Sun Mar  5 09:07:03 2000\r\nTo: anna@host2\r\n\r\n"
                   "From the body\r\n");
    // useWorkingCopy leaves the flag off here, because the file starts with "Subject:", so it is
    // set by hand. The From line in the body has to survive: the search stops at the empty line,
    // and Maildir files are not quoted.
    context_.hasFromLine = true;
    writeToMailbox("anna", delivery());
    const std::vector<std::string> names = listDirectory(mailDir_ + "anna/new");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(readFile(mailDir_ + "anna/new/" + names[0]), "Subject: hello\r\nTo: anna@host2\r\n\r\nFrom the body\r\n");
}

TEST_F(LayoutTest, AnMboxAppendStartsOnACleanLine)
{
    // A writer killed mid-line, one that left no empty line, and one that
    // did: the From line always follows an empty line, and a failed append
    // cuts back to the bytes that were there.
    config_->pop3Type = Pop3Type::MBOX;
    // gap is what the writer must add before its From line. After "half a li" that is two line
    // ends, one to finish the broken line and one for the empty line; after a whole line one is
    // enough, and after an empty line none.
    struct Case {
        const char* before;
        const char* gap;
    } cases[] = {
        {"From a Sun Mar  5 09:07:03 2000\nhalf a li", "\n\n"},
        {"From a Sun Mar  5 09:07:03 2000\nwhole line\n", "\n"},
        {"From a Sun Mar  5 09:07:03 2000\nx\n\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        writeFile(mailDir_ + "anna", c.before);
        // The failing write may concern the gap itself, so the mailbox has to return to its exact
        // old bytes before the second, successful delivery adds gap and message.
        expectFirstWriteToEndTheRun();
        EXPECT_EQ(readFile(mailDir_ + "anna"), c.before);
        writeToMailbox("anna", delivery());
        // The check stops after the sender, as the date behind it changes with each run.
        const std::string prefix = std::string(c.before) + c.gap + "From joe@host1 ";
        EXPECT_EQ(readFile(mailDir_ + "anna").rfind(prefix, 0), 0u) << readFile(mailDir_ + "anna");
    }
}

TEST_F(LayoutTest, AnMboxDotLockOfADeadWriterCostsNoWait)
{
    config_->pop3Type = Pop3Type::MBOX;
    const pid_t child = ::fork();
    // _exit leaves at once, without running the exit handlers and buffered output the child copied
    // from the test program.
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child has ended and been waited for, so its process number belongs to no running
    // process. The lock also names this host, since a process number says something only on the
    // machine it came from.
    writeFile(mailDir_ + "anna.lock", std::to_string(child) + ":" + platform::hostName());
    writeToMailbox("anna", delivery());
    EXPECT_NE(readFile(mailDir_ + "anna").find("body line"), std::string::npos);
    // The dead writer's lock must have been cleared away and the new writer's own released, as
    // both use the same name.
    EXPECT_FALSE(fileExists(mailDir_ + "anna.lock"));
}

}  // namespace
}  // namespace qp::test
