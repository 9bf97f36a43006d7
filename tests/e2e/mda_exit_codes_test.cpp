// quillpost-mda through the real binary: the exit code and the one line on
// standard error for every kind of outcome, nothing on standard output,
// whether error mail went out, and that nothing is left in the spool
// directory.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

// Checks the program's reporting by running the built binaries in temporary directories and
// comparing what they leave behind. Most outcomes are rows of kCases: runCase writes a row's
// configuration and starts the program, and the first test compares exit code, both output
// streams, postmaster mailbox, spool directory and log. The remaining tests cover what one row
// cannot express: the other binary, the order of the two streams, and several messages in one run.
// Expected texts hold marks in place of paths, since the directory is known only once a test runs.
const std::string kBannerLines = bannerLines();
// The recipient is the one user and the one local domain that the configurations declare, so a row
// fails only through its own options, route or extra lines.
const std::string kMessage = "From: joe@host1\r\nTo: anna@localhost\r\nSubject: t\r\n\r\nbody\r\n";

const std::string kDeliver = "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = *\r\n";

// Gives no CONFIG line, so several rules can be chained under one; callers put "CONFIG = inbound"
// in front. A `from` that does not match the sender of kMessage, such as nobody@nowhere against
// joe@host1, makes a rule that does not apply.
std::string rule(const std::string& action, const std::string& target, const std::string& from = "*")
{
    return "FROM = " + from + "\r\nTO = *\r\nACTION = " + action + "\r\nTARGET = " + target + "\r\n";
}

// "$D" is the test directory, "$U" the same upper-cased (the program shows
// message file names upper-cased).
std::string expand(std::string text, const std::string& dir)
{
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"$D", dir}, {"$U", upperAscii(dir)}}) {
        // The search resumes behind the inserted value, so a value that contained a mark could not
        // loop forever. With "/tmp/x" as the directory, "$D/etc" becomes "/tmp/x/etc" and the
        // search goes on at index 6.
        for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
            text.replace(at, mark.size(), value);
        }
    }
    return text;
}

// What standard error holds besides the reason lines: nothing, or the usage
// text (standard output is always empty).
enum class Out { nothing, usage };

struct Case {
    const char* label;
    std::string extraConfig;      // lines added to the main configuration
    std::string route;            // the route file
    std::vector<std::string> args;  // after -c <config>
    int code;
    std::string err;              // standard error, exactly (the usage text follows it for Out::usage)
    Out out;
    bool errorMail;               // the postmaster mailbox received error mail
    std::string lastRecordEnd;    // how the last log record ends; empty: no log
};

// Runs `program` on the case in `dir`: a main configuration that logs, the
// case's route file, the message on standard input.
RunResult runCase(const TempDir& dir, const Case& c, const std::string& program)
{
    for (const char* d : {"etc", "mail", "spool"}) makeDirectory(dir / d);
    writeFile(dir / "etc/QUILLPST.CFG", "MAILDIR = " + dir / "mail/" + "\r\nSPOOLDIR = " + dir / "spool/" +
                                            "\r\nLOGFILE = " + dir / "mda.log" +
                                            "\r\nUSERS = anna\r\nLOCALS = localhost\r\n" +
                                            expand(c.extraConfig, dir.path()));
    // Written with nothing in front, so line numbers in expected errors count from the start of
    // the case's own text.
    writeFile(dir / "etc/QUILLPS2.CFG", expand(c.route, dir.path()));
    // The valid -c comes first, so a row can bring its own: the row with absent.cfg expects the
    // error to name that later file. A row without arguments leaves only -c and its value, which
    // gives the usage text.
    std::vector<std::string> args{"-c", dir / "etc/QUILLPST.CFG"};
    for (const std::string& arg : c.args) args.push_back(expand(arg, dir.path()));
    const RunOptions options = inDirectory(dir.path(), kMessage);
    return test::run(program, args, options);
}

const Case kCases[] = {
    {"delivered", "", kDeliver, {"-t", "anna@localhost", "inbound"}, 0, "", Out::nothing, false, "Stat=Ok"},
    {"dropped by the route file", "", "CONFIG = inbound\r\n" + rule("POP3", "NULL"), {"inbound"}, 0, "", Out::nothing,
     false, "Stat=Ok"},
    {"usage", "", kDeliver, {}, 64, "", Out::usage, false, ""},
    // Configuration errors are retried (75) until the file is mended.
    {"error in the main configuration", "NOSUCHKEY = 1\r\n", kDeliver, {"inbound"}, 75,
     "quillpost-mda: configuration error: Config file $D/etc/QUILLPST.CFG - error in line 6: unknown key "
     "\"NOSUCHKEY\"\n",
     Out::nothing, false, "FATAL ERROR: Config file $D/etc/QUILLPST.CFG - error in line 6: unknown key \"NOSUCHKEY\" Stat=Bad"},
    {"main configuration missing", "", kDeliver, {"-c", "$D/etc/absent.cfg", "inbound"}, 75,
     "quillpost-mda: configuration error: Error opening config file $D/etc/absent.cfg: The system cannot find the "
     "file specified.\n",
     Out::nothing, false, ""},
    {"section the route file does not have", "", kDeliver, {"-t", "anna@localhost", "inbund"}, 75,
     "quillpost-mda: configuration error: No section inbund in route file $D/etc/QUILLPS2.CFG\n", Out::nothing,
     false, "FATAL ERROR: No section inbund in route file $D/etc/QUILLPS2.CFG Stat=Bad"},
    {"section in another letter case", "", kDeliver, {"-t", "anna@localhost", "INBOUND"}, 0, "", Out::nothing,
     false, "Stat=Ok"},
    // A list file is looked for as named and then in the configuration's
    // directory; the code is that of the second look.
    {"list file of the main configuration missing", "POSTMASTERS = %$D/etc/absent.lst\r\n", kDeliver, {"inbound"},
     75,
     "quillpost-mda: configuration error: Cannot open file $D/etc/absent.lst: The system cannot find the path "
     "specified.\n",
     Out::nothing, false, "FATAL ERROR: Cannot open file $D/etc/absent.lst. Code=3 Stat=Bad"},
    {"list file of -t missing", "", kDeliver, {"-t", "%$D/absent.lst", "inbound"}, 75,
     "quillpost-mda: configuration error: Cannot open file $D/absent.lst: The system cannot find the path "
     "specified.\n",
     Out::nothing, false, ""},
    {"error in the route file", "", "CONFIG = inbound\r\nNOSUCHKEY = 1\r\n", {"inbound"}, 75,
     "quillpost-mda: configuration error: Config file $D/etc/QUILLPS2.CFG - error in line 2: unknown key \"NOSUCHKEY\"\n",
     Out::nothing, false,
     "FATAL ERROR: Config file $D/etc/QUILLPS2.CFG - error in line 2: unknown key \"NOSUCHKEY\" Stat=Bad"},
    {"unknown user", "", kDeliver, {"-t", "bob@localhost", "inbound"}, 67,
     "quillpost-mda: Unknown user \"bob\".\n", Out::nothing, false, "Stat=Bad"},
    {"two unknown users", "", kDeliver, {"-t", "bob@localhost", "-t", "eve@localhost", "inbound"}, 67,
     "quillpost-mda: Unknown user \"bob\".\nquillpost-mda: Unknown user \"eve\".\n", Out::nothing, false,
     "Stat=Bad"},
    {"failed program", "", "CONFIG = inbound\r\n" + rule("EXEC", "/bin/false"), {"inbound"}, 75,
     "quillpost-mda: External program \"/bin/false\" error. Rc = 1\n", Out::nothing, false, "Stat=Bad"},
    {"program that cannot start, two lines joined", "", "CONFIG = inbound\r\n" + rule("EXEC", "$D/absent.exe"),
     {"inbound"}, 75,
     "quillpost-mda: External program \"$D/absent.exe\" exec error. Rc = 2: The system cannot find the file "
     "specified.\n",
     Out::nothing, false, "Stat=Bad"},
    {"no rule applies", "", "CONFIG = inbound\r\n" + rule("POP3", "anna", "nobody@nowhere"), {"inbound"}, 75,
     "quillpost-mda: Destination unknown.\n", Out::nothing, false, "Stat=Bad"},
    {"unknown user and a failed program", "", "CONFIG = inbound\r\n" + rule("POP3", "bob") + rule("EXEC", "/bin/false"),
     {"inbound"}, 75,
     "quillpost-mda: Unknown user \"bob\".\nquillpost-mda: External program \"/bin/false\" error. Rc = 1\n",
     Out::nothing, false, "Stat=Bad"},
    {"some destination written: error mail and 0", "", kDeliver,
     {"-t", "bob@localhost", "-t", "anna@localhost", "inbound"}, 0, "quillpost-mda: Unknown user \"bob\".\n",
     Out::nothing, true, "Stat=Ok"},
    {"-0: error mail and 0", "", kDeliver, {"-0", "-t", "bob@localhost", "inbound"}, 0,
     "quillpost-mda: Unknown user \"bob\".\n", Out::nothing, true, "Stat=Bad"},
    {"-0 as the value of -s is no option", "", kDeliver, {"-s", "-0", "-t", "bob@localhost", "inbound"}, 67,
     "quillpost-mda: Unknown user \"bob\".\n", Out::nothing, false, "Stat=Bad"},
    {"fatal error of the mail", "", kDeliver, {"inbound", "$D/absent.msg"}, 75,
     "quillpost-mda: File or path $U/ABSENT.MSG not found\n", Out::nothing, false,
     "FATAL ERROR: File or path $U/ABSENT.MSG not found Stat=Bad"},
    {"fatal error after a failure: no error mail", "",
     "CONFIG = inbound\r\n" + rule("POP3", "bob") + rule("SPOOL", "$D/gone/"), {"inbound"}, 75,
     "quillpost-mda: Unknown user \"bob\".\nquillpost-mda: Invalid path: $D/gone/\n", Out::nothing, false,
     "FATAL ERROR: Invalid path: $D/gone/ Stat=Bad"},
};

TEST(MdaExitCodes, EachOutcomeHasItsCodeAndItsLine)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        const TempDir dir;
        const RunResult result = runCase(dir, c, QUILLPOST_MDA_BINARY);
        EXPECT_EQ(result.exitCode, c.code);
        EXPECT_EQ(result.err, expand(c.err, dir.path()) + (c.out == Out::usage ? test::usageText() : ""));
        EXPECT_EQ(result.out, "") << "standard output is the transport's";
        EXPECT_EQ(fileExists(dir / "mail/postmaster"), c.errorMail);
        if (c.errorMail) {
            EXPECT_NE(readFile(dir / "mail/postmaster").find("\r\nUnknown user \"bob\".\r\n"), std::string::npos);
        }
        EXPECT_EQ(listDirectory(dir / "spool"), std::vector<std::string>{}) << "the standard-input copy is gone";
        const std::vector<std::string> records = logRecords(dir / "mda.log");
        if (c.lastRecordEnd.empty()) {
            EXPECT_EQ(records, std::vector<std::string>{});
        } else {
            ASSERT_FALSE(records.empty());
            EXPECT_TRUE(records.back().ends_with(expand(c.lastRecordEnd, dir.path()))) << records.back();
        }
    }
}

// The same failures through quillpost keep its codes and its silence on
// standard error: error mail reports them and the run ends with 0.
TEST(MdaExitCodes, QuillpostKeepsItsOwnCodes)
{
    const TempDir dir;
    const Case unknown{"unknown user", "", kDeliver, {"-t", "bob@localhost", "inbound"}, 0, "", Out::nothing, true, ""};
    const RunResult failed = runCase(dir, unknown, QUILLPOST_BINARY);
    EXPECT_EQ(failed.exitCode, 0);
    EXPECT_EQ(failed.err, "");
    EXPECT_TRUE(fileExists(dir / "mail/postmaster"));

    const Case usage{"usage", "", kDeliver, {}, 1, "", Out::usage, false, ""};
    const RunResult shown = runCase(dir, usage, QUILLPOST_BINARY);
    EXPECT_EQ(shown.exitCode, 1);
    EXPECT_EQ(shown.out, test::usageText());
    const Case config{"config", "NOSUCHKEY = 1\r\n", kDeliver, {"inbound"}, 3, "", Out::nothing, false, ""};
    const RunResult bad = runCase(dir, config, QUILLPOST_BINARY);
    EXPECT_EQ(bad.exitCode, 3);
    EXPECT_EQ(bad.err, "");
    EXPECT_TRUE(bad.out.starts_with(kBannerLines)) << bad.out;

    // quillpost keeps "Destination unknown." for a section that is not
    // there: the message goes to error mail and the run ends with 0.
    const TempDir other;
    const Case section{"section", "", kDeliver, {"-t", "anna@localhost", "inbund"}, 0, "", Out::nothing, true, ""};
    const RunResult routed = runCase(other, section, QUILLPOST_BINARY);
    EXPECT_EQ(routed.exitCode, 0);
    EXPECT_EQ(routed.out, "");
    const std::vector<std::string> records = logRecords(other / "mda.log");
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), "Cfg=? From=joe@host1 To=anna@localhost Size=" + std::to_string(kMessage.size()) + " Stat=Bad");
    EXPECT_NE(readFile(other / "mail/postmaster").find("Destination unknown."), std::string::npos);
}

// Transports read standard output and standard error as one stream, and
// some log only its first line: the stream holds the reason lines alone.
TEST(MdaExitCodes, TheMergedStreamHoldsOnlyTheReasons)
{
    const TempDir dir;
    for (const char* d : {"etc", "mail", "spool"}) makeDirectory(dir / d);
    const Case fatal{"fatal", "", "CONFIG = inbound\r\n" + rule("POP3", "bob") + rule("SPOOL", "$D/gone/"),
                     {"inbound"}, 75, "", Out::nothing, false, ""};
    writeFile(dir / "etc/QUILLPST.CFG", "MAILDIR = " + dir / "mail/" + "\r\nSPOOLDIR = " + dir / "spool/" +
                                            "\r\nUSERS = anna\r\nLOCALS = localhost\r\n");
    writeFile(dir / "etc/QUILLPS2.CFG", expand(fatal.route, dir.path()));
    RunOptions options;
    options.input = kMessage;
    const RunResult result = test::run("/bin/sh",
                                       {"-c", "exec \"$0\" \"$@\" 2>&1", QUILLPOST_MDA_BINARY, "-c",
                                        dir / "etc/QUILLPST.CFG", "inbound"},
                                       options);
    EXPECT_EQ(result.exitCode, 75);
    EXPECT_EQ(result.out, "quillpost-mda: Unknown user \"bob\".\nquillpost-mda: Invalid path: " + dir / "gone/" + "\n");
}

// Several messages in one run (-l): once anything was delivered, later
// failures become error mail, so a retry of the run would not deliver the
// earlier message twice. Failures before the first delivery were left to
// the exit code and stay its report.
TEST(MdaExitCodes, ARunOfSeveralMessagesReportsByWhatWasDeliveredSoFar)
{
    // The same two messages in both orders, so a difference in outcome can come only from their
    // sequence.
    struct Order {
        const char* label;
        std::vector<std::string> files;
        int code;
        bool errorMail;
    } orders[] = {
        {"delivered, then an unknown user", {"a.msg", "b.msg"}, 0, true},
        {"an unknown user, then delivered", {"b.msg", "a.msg"}, 67, false},
    };
    for (const Order& order : orders) {
        SCOPED_TRACE(order.label);
        const TempDir dir;
        for (const char* d : {"etc", "mail", "spool"}) makeDirectory(dir / d);
        writeFile(dir / "etc/QUILLPST.CFG", "MAILDIR = " + dir / "mail/" + "\r\nSPOOLDIR = " + dir / "spool/" +
                                                "\r\nUSERS = anna\r\nLOCALS = localhost\r\n");
        writeFile(dir / "etc/QUILLPS2.CFG", kDeliver);
        writeFile(dir / "a.msg", "From: joe@host1\r\nTo: anna@localhost\r\n\r\nfor anna\r\n");
        writeFile(dir / "b.msg", "From: joe@host1\r\nTo: bob@localhost\r\n\r\nfor bob\r\n");
        // One path per line, in the order under test.
        writeFile(dir / "list.lst", dir / order.files[0] + "\r\n" + dir / order.files[1] + "\r\n");
        const RunResult result =
            test::run(QUILLPOST_MDA_BINARY, {"-c", dir / "etc/QUILLPST.CFG", "-l", "inbound", dir / "list.lst"});
        EXPECT_EQ(result.exitCode, order.code);
        // This line and anna's mailbox are expected in either order; only the exit code and the
        // error mail differ. The second order returns 67 although anna's message was delivered.
        EXPECT_EQ(result.err, "quillpost-mda: Unknown user \"bob\".\n");
        // The mailbox file of user anna is expected in upper case, unlike postmaster, which
        // matters where file names are case-sensitive.
        EXPECT_TRUE(fileExists(dir / "mail/ANNA"));
        EXPECT_EQ(fileExists(dir / "mail/postmaster"), order.errorMail);
    }
}

}  // namespace
}  // namespace qp::test
