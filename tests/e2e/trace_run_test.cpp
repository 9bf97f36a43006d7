// quillpost-trace end to end: the trace of the demo's messages and of the
// rule decisions compared with golden texts, and a dry run that leaves the
// tree, the log and the event semaphores exactly as they were.
//
// Set QUILLPOST_UPDATE_GOLDEN=1 to write the golden texts from the output.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

// Runs the trace program on messages in temporary installations and holds its output against
// golden texts, snapshots of the directory tree and the files a real quillpost run writes. The
// fixtures build an installation, runTrace() starts the program in it, and expectGolden() compares
// or rewrites the stored text. Where a test uses both programs, it traces before the real run adds
// files. Samples and golden texts are found from the source directory, which is fixed when the
// tests are built.
const std::string kSource = QUILLPOST_SOURCE_DIR;

RunResult runTrace(const std::vector<std::string>& args, const RunOptions& options)
{
    return run(QUILLPOST_TRACE_BINARY, args, options);
}

// Compares with tests/e2e/golden/trace/<name>, or writes it when asked to.
void expectGolden(const std::string& name, const std::string& output)
{
    const std::string path = kSource + "/tests/e2e/golden/trace/" + name;
    // It is enough that the variable is set, even to an empty value. The golden file in the source
    // tree is then overwritten and nothing is compared, so such a run says nothing about whether
    // the output is right.
    if (std::getenv("QUILLPOST_UPDATE_GOLDEN") != nullptr) {
        writeFile(path, output);
        return;
    }
    EXPECT_EQ(output, goldenFile("e2e", "trace/" + name)) << "golden text trace/" << name;
}

// Every file and directory under `root` with its bytes: what a dry run must
// leave as it found it.
std::map<std::string, std::string> snapshot(const std::string& root)
{
    // The map is sorted by relative path, so two snapshots compare equal whatever order the
    // directory iterator returns. Times and owners are not recorded, and root itself has no entry.
    std::map<std::string, std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = std::filesystem::relative(entry.path(), root).string();
        struct stat info {};
        // lstat describes a symbolic link itself rather than its target, so a file replaced by a
        // link shows up as a changed mode.
        lstat(entry.path().c_str(), &info);
        // st_mode holds the file type as well as the permission bits, so a directory, which has no
        // bytes to record, still differs from an empty file.
        std::string state = "mode=" + std::to_string(info.st_mode) + " ";
        if (entry.is_regular_file()) state += readFile(entry.path().string());
        tree[name] = state;
    }
    return tree;
}

// The sample installation of samples/ (as samples/demo.sh builds it).
class TraceDemoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Parents stand before their children, so each directory is made inside one that exists.
        for (const char* d : {"messages", "spool", "spool/out", "mail", "mail/anna", "mail/bob", "mail/postmaster"}) {
            makeDirectory(tmp / d);
        }
        for (const char* f : {"QUILLPST.CFG", "QUILLPS2.CFG"}) writeFile(tmp / f, readFile(kSource + "/samples/" + f));
        for (const char* m : {"1001", "1002", "1003", "1004"}) {
            writeFile(tmp / ("messages/" + std::string(m) + ".msg"),
                      readFile(kSource + "/samples/messages/" + m + ".msg"));
        }
    }

    // The program runs inside the temporary directory, so the tests can use relative names such as
    // messages/1001.msg and keep the temporary path out of the arguments.
    RunOptions options() const { return inDirectory(tmp.path()); }

    TempDir tmp;
};

TEST_F(TraceDemoTest, EachSampleMessage)
{
    for (const char* m : {"1001", "1002", "1003", "1004"}) {
        SCOPED_TRACE(m);
        const RunResult r = runTrace({"-c", "QUILLPST.CFG", "inbound", "messages/" + std::string(m) + ".msg"}, options());
        EXPECT_EQ(r.exitCode, 0) << r.out;
        expectGolden("demo_" + std::string(m) + ".txt", r.out);
    }
}

TEST(TraceFormatDocument, ExampleIsTheGoldenTrace)
{
    // The example in docs/trace-format.md is the trace of the first sample
    // message as the program prints it.
    const std::string doc = readFile(kSource + "/docs/trace-format.md");
    // The search starts at the heading, so code blocks earlier in the document are passed over.
    // Each find is asserted before its result is used: npos + 4 would wrap round to 3 and the next
    // search would start near the top of the document.
    const std::size_t section = doc.find("## An example");
    ASSERT_NE(section, std::string::npos);
    // The fence must be followed directly by a line end; an opening fence with a language name
    // would not be found here.
    const std::size_t start = doc.find("```\n", section);
    ASSERT_NE(start, std::string::npos);
    const std::size_t end = doc.find("```\n", start + 4);
    ASSERT_NE(end, std::string::npos);
    // The fence and its line end are 4 characters. With start at 100 and end at 150, the text
    // compared begins at 104 and is 46 characters long. The stored golden text is used here;
    // EachSampleMessage ties that text to the program.
    EXPECT_EQ(doc.substr(start + 4, end - start - 4), goldenFile("e2e", "trace/demo_1001.txt"));
}

TEST_F(TraceDemoTest, WholeDemoRunChangesNothing)
{
    // A private TMPDIR inside the tree: the run's own directory must be gone
    // afterwards too. An EXEC target that would leave a file, a semaphore
    // that would be posted, -k, a log file and error mail to the postmaster
    // and to the sender: none of it may happen.
    makeDirectory(tmp / "tmpdir");
    // The process number keeps test processes that run at the same time from sharing a semaphore.
    const std::string semaphore = "QPTRACE" + std::to_string(getpid());
    // The semaphore starts at 0, so a single post would show. O_EXCL makes the call fail if the
    // name is already taken, instead of opening a semaphore with an unknown count.
    sem_t* sem = sem_open(("/SEM32." + semaphore).c_str(), O_CREAT | O_EXCL, 0600, 0);
    ASSERT_NE(sem, SEM_FAILED);
    // The added CONFIGFILE line makes ALL.CFG the route file, in place of the sample's own.
    writeFile(tmp / "QUILLPST.CFG", readFile(tmp / "QUILLPST.CFG") + "ERRUSER = BODY\nCONFIGFILE = ALL.CFG\n");
    writeFile(tmp / "ALL.CFG", "CONFIG = inbound\nFROM = *\nTO = *\nACTION = POP3\nTARGET = * anna nobody\n"
                               "ACTION = SPOOL2\nTARGET = spool/out\nACTION = SPOOL3\nTARGET = spool/out\n"
                               "ACTION = EXEC\nTARGET = /bin/touch " + (tmp / "touched") + "\n"
                               "ACTION = SENDSEM\nTARGET = " + semaphore + "\n"
                               "CONFIG = errors\nFROM = *\nTO = *\nACTION = POP3\nTARGET = postmaster\n");
    // The second line is a pattern that also matches 1001.msg, so the list names that message
    // twice.
    writeFile(tmp / "messages.lst", "messages/1001.msg\nmessages/100?.msg\n");
    // Taken after the last file is written and before the first trace, so each difference found
    // later comes from a trace.
    const std::map<std::string, std::string> before = snapshot(tmp.path());

    RunOptions o = options();
    o.env["TMPDIR"] = tmp / "tmpdir";
    const std::vector<std::vector<std::string>> runs = {
        {"-k", "-c", "QUILLPST.CFG", "inbound", "messages/*.msg"},
        {"-k", "-c", "QUILLPST.CFG", "-t", "carol@example.org, anna@example.org", "-f", "x@y", "inbound",
         "messages/1002.msg"},
        {"-c", "QUILLPST.CFG", "inbound"},   // standard input
        {"-k", "-l", "-c", "QUILLPST.CFG", "inbound", "messages.lst"},
    };
    for (const std::vector<std::string>& args : runs) {
        SCOPED_TRACE(args[args.size() - 1]);
        // The third run names no message file and reads this text; it is set for each run to keep
        // the loop simple.
        o.input = readFile(tmp / "messages/1002.msg");
        const RunResult r = runTrace(args, o);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        // This shows that the EXEC rule was reached. Without it, a trace that stopped early would
        // also leave the tree unchanged and pass.
        EXPECT_NE(r.out.find("\n    exec /bin/touch "), std::string::npos) << r.out;
        EXPECT_EQ(snapshot(tmp.path()), before);
    }
    EXPECT_FALSE(fileExists(tmp / "quillpost.log"));
    // Starts at -1 so that a value that was never filled in cannot pass for the expected 0.
    int value = -1;
    ASSERT_EQ(sem_getvalue(sem, &value), 0);
    EXPECT_EQ(value, 0);
    sem_close(sem);
    // A named semaphore outlives the process, and closing it does not remove it; the name has to
    // be unlinked as well.
    sem_unlink(("/SEM32." + semaphore).c_str());
}

TEST_F(TraceDemoTest, EarlyEndsLeaveNothingEither)
{
    // A route error after a working copy was written, a TARGET that needs a
    // copy before any rule, and a usage error: the fatal text of quillpost,
    // its exit code, and still nothing on disk and no log line.
    makeDirectory(tmp / "tmpdir");
    writeFile(tmp / "QUILLPST.CFG", readFile(tmp / "QUILLPST.CFG") + "CONFIGFILE = BAD.CFG\n");
    writeFile(tmp / "BAD.CFG", "CONFIG = inbound\nFROM = *\nTO = *\nACTION = EXEC\nTARGET = /bin/true %F\n"
                               "SIZE = 10KB\nCONFIG = early\nACTION = SPOOL\nTARGET = spool/out\n");
    const std::map<std::string, std::string> before = snapshot(tmp.path());
    RunOptions o = options();
    o.env["TMPDIR"] = tmp / "tmpdir";
    struct EarlyCase {
        std::vector<std::string> args;
        int exitCode;
        std::string text;   // the end of standard output
    };
    // The second case names no message file, so it takes its message from standard input. The
    // third ends with -t and no value, which gives exit code 1 and the usage text.
    const EarlyCase cases[] = {
        {{"-c", "QUILLPST.CFG", "inbound", "messages/1001.msg"}, 3, "Config file BAD.CFG - error in line 6: SIZE \"10KB\" is not a size\r\n"},
        {{"-c", "QUILLPST.CFG", "early"}, 3, "File error:\r\n"},
        {{"-c", "QUILLPST.CFG", "-t"}, 1, "   -e XLAT     Define mail encoding ("},
    };
    for (const EarlyCase& c : cases) {
        SCOPED_TRACE(c.text);
        o.input = readFile(tmp / "messages/1001.msg");
        const RunResult r = runTrace(c.args, o);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
        // The text is accepted anywhere in the output; for the route error, the ends_with tests
        // after the loop also pin it to the end.
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        EXPECT_EQ(snapshot(tmp.path()), before);
    }
    // The real run comes after the loop because it may write files, which would upset the snapshot
    // comparisons.
    const RunResult real = runQuillpost({"-c", "QUILLPST.CFG", "inbound", "messages/1001.msg"}, options());
    EXPECT_EQ(real.exitCode, 3);
    const std::string fatal = bannerLines() + "Config file BAD.CFG - error in line 6: SIZE \"10KB\" is not a size\r\n";
    EXPECT_TRUE(real.out.ends_with(fatal)) << real.out;
    const RunResult traced = runTrace({"-c", "QUILLPST.CFG", "inbound", "messages/1001.msg"}, options());
    EXPECT_TRUE(traced.out.ends_with(fatal)) << traced.out;
    // The copy is reported before the error, under a fixed placeholder instead of its real path.
    // The size depends on sample message 1001, so an edit to that sample can change it.
    EXPECT_NE(traced.out.find("\n    copy <working-copy> size=215\n"), std::string::npos) << traced.out;
}

// ---------------------------------------------------------------------------
// Rule decisions, in an installation of their own

class TraceRulesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* d : {"in", "spool", "spool/out", "mail", "mail/anna", "mail/bob", "mail/postmaster"}) {
            makeDirectory(tmp / d);
        }
    }

    TempDir tmp;
};

struct RuleCase {
    const char* golden;
    std::string mainExtra;            // added to the main configuration
    std::string route;
    std::string message;
    std::vector<std::string> args;    // before the section name and the message file
};

// The paths are relative, so the program has to be started in the temporary directory. A case adds
// its own lines after these.
const std::string kMainConfig =
    "MAILDIR = mail/\r\nSPOOLDIR = spool/\r\nLOGFILE = trace.log\r\nPOP3TYPE = OS2POPS\r\n"
    "LOCALS = host2\r\nUSERS = anna bob postmaster\r\nPOSTMASTERS = postmaster\r\n";

TEST_F(TraceRulesTest, GoldenTraces)
{
    const std::string plain = "From: Joe <joe@host1>\r\nTo: anna@host2\r\nSubject: hi\r\n\r\nHello.\r\n";
    // The message is 184 bytes: 62 of header lines, including the empty line, and 122 of body. The
    // limits in size_test lie on both sides of that: 100 is below it, 185 is one byte above, and
    // 1K is well above. Any change to this text can move it across the 185 limit.
    const std::string bigger = "From: joe@host1\r\nTo: anna@host2\r\nSubject: something longer\r\n\r\n" +
                               std::string(120, 'x') + "\r\n";
    // A hex escape takes in all hex digits that follow it. The exclamation mark ends the last one
    // here; a letter from a to f in its place would become part of the escape.
    const std::string koi = "From: ivan@host1\r\nTo: anna@host2\r\nContent-Type: text/plain; charset=\"koi8-r\"\r\n"
                            "\r\n\xf0\xd2\xc9\xd7\xc5\xd4!\r\n";
    // In two_recipients, -t names two recipients although the message has one. In missing_section
    // the route file holds only outbound while the command line asks for inbound, and the run is
    // still expected to exit with 0.
    const RuleCase cases[] = {
        {"two_recipients.txt", "",
         "CONFIG = inbound\nFROM = *\nTO = ANNA@*\nACTION = POP3\nTARGET = *\nSTOP = yes\n"
         "FROM = *\nTO = *\nACTION = SPOOL3\nTARGET = spool/out\n",
         plain, {"-k", "-t", "anna@host2, Bob <bob@else.where>"}},
        {"size_test.txt", "",
         "CONFIG = inbound\nSIZE = 100\nFROM = *\nTO = *\nACTION = POP3\nTARGET = anna\n"
         "SIZE = 185\nMASQUERADE = a-much-longer-domain.example\nFROM = *\nTO = *\nTARGET = anna\n"
         "SIZE = 1K\nFROM = *\nTO = *\nACTION = SPOOL2\nTARGET = spool/out\n",
         bigger, {}},
        {"exec_sender.txt", "",
         "CONFIG = inbound\nACTION = EXEC\nFROM = *\nTO = *\n"
         "TARGET = /usr/local/bin/filter \"%FROM\" %F --to=%TO \"two words\" \"\" \"a\\b c\" d\\e\n"
         "ACTION = SENDSEM\nTARGET = \\sem32\\NewMail\n",
         "From: \"Joe \x1b[31m\" <\"joe q. public\"@host1>\r\nTo: anna@host2\r\n\r\nHi.\r\n", {}},
        {"masquerade_alias.txt", "",
         "CONFIG = inbound\nMASQUERADE = host2\nALIAS = anna@host2 info@host2 sales@host2\n"
         "FROM = *@HOST1\nTO = ANNA@HOST2\nACTION = POP3\nTARGET = anna\n",
         "From: Joe <joe@host1>\r\nReply-To: joe@host1\r\nTo: info@host2\r\nCC: Sales <sales@host2>\r\n\r\nHi.\r\n",
         {}},
        {"xlat_charset.txt", "XLAT = ALT\r\n",
         "CONFIG = inbound\nXLAT = WIN\nFROM = *\nTO = *\nACTION = POP3\nTARGET = anna\n",
         koi, {}},
        {"xlat_utf.txt", "XLAT = ALT\r\n",
         "CONFIG = inbound\nXLAT = utf\nFROM = *\nTO = *\nACTION = POP3\nTARGET = anna\n",
         koi, {}},
        {"xlat_utf_encoding.txt", "XLAT = KOI-UTF\r\n",
         "CONFIG = inbound\nFROM = *\nTO = *\nACTION = POP3\nTARGET = anna\n",
         "From: ivan@host1\r\nTo: anna@host2\r\nContent-Type: text/plain; charset=UTF-8\r\n"
         "\r\n\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xe2\x80\x94 \xe2\x84\x96!\r\n",
         {"-e", "Utf-Win"}},
        {"missing_section.txt", "NOLOG = inbound\r\n", "CONFIG = outbound\nFROM = *\nTO = *\n", plain, {}},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.golden);
        // Both configuration files and the message are written afresh, so no setting carries over.
        // The directories are shared, so a file left behind by one case would also fail the later
        // ones.
        writeFile(tmp / "QUILLPST.CFG", kMainConfig + c.mainExtra);
        writeFile(tmp / "QUILLPS2.CFG", c.route);
        writeFile(tmp / "in/message.txt", c.message);
        std::vector<std::string> args = {"-c", "QUILLPST.CFG"};
        // The options of the case must come before the section name and the message file.
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("inbound");
        args.push_back("in/message.txt");
        RunOptions options;
        options.cwd = tmp.path();
        const RunResult r = runTrace(args, options);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        expectGolden(c.golden, r.out);
        // The one entry is the directory made in SetUp; a working copy left in spool would make it
        // two.
        EXPECT_TRUE(listDirectory(tmp / "spool").size() == 1) << "only spool/out";
        EXPECT_TRUE(listDirectory(tmp / "mail/anna").empty());
        EXPECT_FALSE(fileExists(tmp / "trace.log"));
    }
}


// ---------------------------------------------------------------------------
// The destination the trace shows is the file a real run writes

// Every regular file under `root`, relative to `base`.
std::vector<std::string> filesUnder(const std::string& root, const std::string& base)
{
    // The iterator gives no fixed order, so a caller that expects more than one file has to sort
    // out which is which.
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files.push_back(std::filesystem::relative(entry.path(), base).string());
    }
    return files;
}

// The value of "mailbox=" in the trace.
std::string tracedMailbox(const std::string& trace)
{
    const std::size_t at = trace.find(" mailbox=");
    // An empty result cannot match a written file, so a trace without a mailbox fails in the
    // comparison.
    if (at == std::string::npos) return "";
    const std::size_t start = at + std::string(" mailbox=").size();
    // The value runs to the end of the line and may contain spaces. If the line end is missing,
    // the count is still large enough to take the rest of the text.
    return trace.substr(start, trace.find('\n', start) - start);
}

// `path` is `shown` with "<unique>" standing for one name without a separator.
bool matchesShown(const std::string& shown, const std::string& path)
{
    const std::size_t unique = shown.find("<unique>");
    if (unique == std::string::npos) return path == shown;
    const std::string before = shown.substr(0, unique);
    const std::string after = shown.substr(unique + std::string("<unique>").size());
    // The size test makes the unique part at least one character long and keeps the two ends from
    // overlapping. With "out/<unique>.IDX", "out/A1.IDX" has 10 characters against 8 fixed ones
    // and passes, while "out/.IDX" has just 8 and fails.
    if (path.size() <= before.size() + after.size() || !path.starts_with(before) || !path.ends_with(after)) {
        return false;
    }
    // The middle may not hold a slash, so "out/a/b.IDX" does not match: the placeholder covers one
    // name, not a path.
    return path.substr(before.size(), path.size() - before.size() - after.size()).find('/') == std::string::npos;
}

TEST(TraceLayoutsTest, TheTracedMailboxIsTheFileARealRunWrites)
{
    struct Layout {
        const char* type;
        const char* golden;   // the trace kept byte for byte, or none
    };
    const Layout layouts[] = {
        {"POP3D", nullptr}, {"OS2POPS", nullptr}, {"WEASEL", nullptr},
        {"MAILDIR", "maildir_layout.txt"}, {"MBOX", "mbox_layout.txt"},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.type);
        // Each layout gets its own directory, so the count of one written file below is not
        // disturbed by the layout before.
        TempDir tmp;
        for (const char* d : {"in", "spool", "mail"}) makeDirectory(tmp / d);
        // The user name is in mixed case, so a path whose letter case differs between trace and
        // delivery is noticed.
        writeFile(tmp / "QUILLPST.CFG", "MAILDIR = mail/\r\nSPOOLDIR = spool/\r\nPOP3TYPE = " + std::string(layout.type) +
                                            "\r\nLOCALS = host2\r\nUSERS = Anna\r\n");
        writeFile(tmp / "QUILLPS2.CFG", "CONFIG = inbound\nFROM = *\nTO = *\nACTION = POP3\nTARGET = *\n");
        writeFile(tmp / "in/message.txt", "From: joe@host1\r\nTo: Anna@host2\r\nSubject: hi\r\n\r\nHello.\r\n");
        const std::vector<std::string> args = {"-c", "QUILLPST.CFG", "inbound", "in/message.txt"};
        const RunResult traced = runTrace(args, inDirectory(tmp.path()));
        ASSERT_EQ(traced.exitCode, 0) << traced.out;
        if (layout.golden != nullptr) expectGolden(layout.golden, traced.out);
        // The mail directory must still be empty here, or the file found later might not come from
        // the real run.
        ASSERT_TRUE(filesUnder(tmp / "mail", tmp.path()).empty());

        const RunResult real = runQuillpost(args, inDirectory(tmp.path()));
        ASSERT_EQ(real.exitCode, 0) << real.out;
        const std::vector<std::string> written = filesUnder(tmp / "mail", tmp.path());
        // Stops the test unless there is exactly one file, since written[0] is read below.
        ASSERT_EQ(written.size(), 1u);
        const std::string shown = tracedMailbox(traced.out);
        EXPECT_TRUE(matchesShown(shown, written[0])) << "traced " << shown << ", written " << written[0];
    }
}


TEST(TraceLayoutsTest, TheTracedSpoolFilesAreTheFilesARealRunWrites)
{
    TempDir tmp;
    for (const char* d : {"in", "spool", "mail", "out"}) makeDirectory(tmp / d);
    writeFile(tmp / "QUILLPST.CFG", "MAILDIR = mail/\r\nSPOOLDIR = spool/\r\nLOCALS = host2\r\n");
    writeFile(tmp / "QUILLPS2.CFG", "CONFIG = inbound\nFROM = *\nTO = *\nACTION = SPOOL3\nTARGET = out/\n");
    writeFile(tmp / "in/message.txt", "From: joe@host1\r\nTo: anna@host2\r\n\r\nHello.\r\n");
    const std::vector<std::string> args = {"-c", "QUILLPST.CFG", "inbound", "in/message.txt"};
    const RunResult traced = runTrace(args, inDirectory(tmp.path()));
    ASSERT_EQ(traced.exitCode, 0) << traced.out;
    std::vector<std::string> shown;
    // The order of the keys fixes the result: shown[0] is the spool file and shown[1] the index.
    // Each key begins with a line end and the indent, so it matches only at the start of a trace
    // line.
    for (const char* key : {"\n    spool kind=3 file=", "\n    index file="}) {
        const std::size_t at = traced.out.find(key);
        ASSERT_NE(at, std::string::npos) << traced.out;
        const std::size_t start = at + std::string(key).size();
        // Unlike the mailbox value, this one stops at the first space, as further fields may
        // follow on the line.
        shown.push_back(traced.out.substr(start, traced.out.find_first_of(" \n", start) - start));
    }
    ASSERT_EQ(runQuillpost(args, inDirectory(tmp.path())).exitCode, 0);
    std::vector<std::string> written = filesUnder(tmp / "out", tmp.path());
    ASSERT_EQ(written.size(), 2u);
    // The files come in no fixed order, so the index is moved to second place to line up with
    // shown.
    if (written[0].ends_with(".IDX")) std::swap(written[0], written[1]);
    EXPECT_TRUE(matchesShown(shown[0], written[0])) << shown[0] << " " << written[0];
    EXPECT_TRUE(matchesShown(shown[1], written[1])) << shown[1] << " " << written[1];
}

}  // namespace
}  // namespace qp::test
