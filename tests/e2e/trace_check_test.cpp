// quillpost-trace --check: the whole route file is read and checked, and the
// first error is reported with the text and line number quillpost gives when
// it reaches that section, with a non-zero exit; a clean file exits 0. No log
// line is written either way.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

// Runs the built trace program with --check on configuration files written into a temporary
// directory, and compares its exit code, report and log with those of a quillpost run on the same
// files. The fixture writes the main configuration, a message and a name list; a test adds its
// route file etc/QUILLPS2.CFG before it calls check() or quillpost(). Both programs share one log
// path, so the order of runs counts: a test that the check logs nothing has to come before
// quillpost runs, or after the log has been emptied.
class TraceCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* d : {"etc", "in", "spool", "mail", "mail/anna"}) makeDirectory(tmp / d);
        // No CONFIGFILE is set, and the tests expect the route file to be QUILLPS2.CFG in the
        // directory of this file. A test that overwrites this configuration has to set LOGFILE
        // again if it looks at the log.
        writeFile(tmp / "etc/QUILLPST.CFG", "MAILDIR = " + (tmp / "mail/") + "\r\nSPOOLDIR = " + (tmp / "spool/") +
                                                "\r\nLOGFILE = " + (tmp / "check.log") + "\r\nPOP3TYPE = OS2POPS\r\n");
        writeFile(tmp / "in/message.txt", "From: joe@host1\r\nTo: anna@localhost\r\n\r\nHi.\r\n");
        writeFile(tmp / "etc/names.lst", "anna\n");
    }

    // The extra words go after the configuration name, so they can be options or section names.
    RunResult check(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> args = {"--check", "-c", tmp / "etc/QUILLPST.CFG"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(QUILLPOST_TRACE_BINARY, args, options());
    }
    // Uses the same configuration and working directory as check(), so the two outputs can be
    // compared byte for byte.
    RunResult quillpost(const std::string& section) const
    {
        return runQuillpost({"-c", tmp / "etc/QUILLPST.CFG", section, tmp / "in/message.txt"}, options());
    }
    RunOptions options() const { return inDirectory(tmp.path()); }

    TempDir tmp;
};

// Three sections; the third holds the error. quillpost finds it only when it
// routes through that section, the check always.
TEST_F(TraceCheckTest, ErrorInTheThirdSection)
{
    const std::string head = "; route file\nCONFIG = first\nFROM = *\nTO = *\nACTION = POP3\nTARGET = anna\n"
                             "CONFIG = second\nFROM = %" + (tmp / "etc/names.lst") + "\nTO = *\nXLAT = KOI\n"
                             "ACTION = POP3\nTARGET = %" + (tmp / "etc/names.lst") + " anna\n"
                             "CONFIG = third\nFROM = *\nTO = *\n";
    struct CheckCase {
        const char* name;
        std::string third;    // lines after "TO = *" of the third section
        std::string text;     // the report after the banner
    };
    const std::string route = tmp / "etc/QUILLPS2.CFG";
    const CheckCase cases[] = {
        {"badSize", "SIZE = 10KB\n", "Config file " + route + " - error in line 16: SIZE \"10KB\" is not a size\r\n"},
        {"badAction", "\n\nACTION = DELIVER\n", "Config file " + route + " - error in line 18: ACTION \"DELIVER\" is not an action\r\n"},
        {"badXlat", "XLAT = KOI8\n", "Config file " + route + " - error in line 16: XLAT \"KOI8\" is not a translation table\r\n"},
        {"unknownKey", "DESTINATION = anna\n", "Config file " + route + " - error in line 16: unknown key \"DESTINATION\"\r\n"},
        {"noEquals", "ACTION = POP3\nTARGET anna\n", "Config file " + route + " - error in line 17: no \"=\" in \"TARGET anna\"\r\n"},
        {"missingPatternList", "FROM = %" + (tmp / "etc/none.lst") + "\n", "Cannot open file "},
        {"missingAliasList", "ALIAS = %" + (tmp / "etc/none.lst") + "\n", "Cannot open file "},
        {"missingTargetList", "ACTION = POP3\nTARGET = anna %" + (tmp / "etc/none.lst") + "\n", "Cannot open file "},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A further section follows the faulty lines, so the error is not at the end of the file.
        writeFile(route, head + c.third + "CONFIG = fourth\nFROM = *\n");
        const std::string report = bannerLines() + c.text;

        const RunResult real = quillpost("third");
        EXPECT_EQ(real.exitCode, 3);
        // Only the start is compared, because the cases with a missing list give just the first
        // words of the message.
        EXPECT_EQ(real.out.substr(0, report.size()), report) << real.out;
        EXPECT_EQ(quillpost("first").exitCode, 0) << "the first section is sound";

        // The quillpost runs above use this log too; without emptying it, their lines would be
        // taken for lines of the check.
        writeFile(tmp / "check.log", "");
        const RunResult checked = check();
        EXPECT_EQ(checked.exitCode, 3);
        // Here the whole output must agree, including what follows the prefix tested above.
        EXPECT_EQ(checked.out, real.out);
        EXPECT_EQ(readFile(tmp / "check.log"), "") << "the check writes no log line";
    }
}

TEST_F(TraceCheckTest, CleanFileAndUsage)
{
    writeFile(tmp / "etc/senders.lst", "*@LOCALHOST\n");
    // Lower-case values (alt-koi, spool3), a size with a suffix, list files and a section named *
    // must all pass. The two CONFIG lines give the sections=2 expected below.
    writeFile(tmp / "etc/QUILLPS2.CFG", "CONFIG = a\nFROM = %" + (tmp / "etc/senders.lst") +
                                            "\nTO = *\nSIZE = 2M\nXLAT = alt-koi\nACTION = spool3\nTARGET = x\n"
                                            "CONFIG = *\nACTION = POP3\nTARGET = %" + (tmp / "etc/names.lst") +
                                            "\nSTOP = 1\n");
    const RunResult clean = check();
    EXPECT_EQ(clean.exitCode, 0) << clean.out;
    EXPECT_EQ(clean.out, "check ok config=" + (tmp / "etc/QUILLPST.CFG") + " route=" + (tmp / "etc/QUILLPS2.CFG") +
                             " sections=2\n");
    // quillpost has not run yet in this test, so a log file could only come from the check.
    EXPECT_FALSE(fileExists(tmp / "check.log"));

    // The trace proper takes -k, but --check answers it with a usage text of its own and exit code
    // 1, where a configuration error gives 3.
    const RunResult extra = check({"-k"});
    EXPECT_EQ(extra.exitCode, 1);
    EXPECT_EQ(extra.out, "Usage:    quillpost-trace --check [-c cfgname] [Section...]\r\n");

    // An error in the main configuration is quillpost's error too.
    writeFile(tmp / "etc/QUILLPST.CFG", "LOGFILE = " + (tmp / "check.log") + "\r\nPOP3TYPE = 9\r\n");
    // The check has to run first, since the quillpost call in the comparison below creates the
    // log.
    const RunResult bad = check();
    EXPECT_EQ(bad.exitCode, 3);
    EXPECT_FALSE(fileExists(tmp / "check.log")) << "not even the fatal line";
    EXPECT_EQ(bad.out, quillpost("a").out);
    EXPECT_TRUE(fileExists(tmp / "check.log")) << "quillpost logs it";

    writeFile(tmp / "etc/QUILLPST.CFG",
              "SPOOLDIR = " + (tmp / "spool/") + "\r\nCONFIGFILE = " + (tmp / "etc/none.cfg") + "\r\n");
    const RunResult missing = check();
    EXPECT_EQ(missing.exitCode, 3);
    EXPECT_EQ(missing.out, quillpost("a").out);
    // Equal outputs would also pass if both programs printed the same wrong text, so the message
    // and file name are looked for as well.
    EXPECT_NE(missing.out.find("Error opening config file " + (tmp / "etc/none.cfg")), std::string::npos);

    // The usage of the trace proper is quillpost's.
    const RunResult usage = run(QUILLPOST_TRACE_BINARY, {}, options());
    EXPECT_EQ(usage.exitCode, 1);
    EXPECT_EQ(usage.out, usageText());
}

// Sections named after --check must exist (in any letter case, as a pass
// finds them); the first missing one is a configuration error. List entries
// that can never match as written are warned about, and the check passes.
TEST_F(TraceCheckTest, NamedSectionsAndEntriesThatNeverMatch)
{
    const std::string route = tmp / "etc/QUILLPS2.CFG";
    // Only joe@host1 may bring a warning; the comment line and the upper-case entry may not.
    writeFile(tmp / "etc/senders.lst", "; senders\n*@LOCALHOST\njoe@host1\n");
    writeFile(tmp / "etc/quiet.lst", "QUIET\nnoisy\n");
    writeFile(tmp / "etc/QUILLPST.CFG", "MAILDIR = " + (tmp / "mail/") + "\r\nSPOOLDIR = " + (tmp / "spool/") +
                                            "\r\nNOLOG = %" + (tmp / "etc/quiet.lst") + "\r\n");
    writeFile(route, "CONFIG = inbound\nFROM = *\nTO = %" + (tmp / "etc/senders.lst") +
                         "\nACTION = POP3\nTARGET = anna\nCONFIG = Outbound\nFROM = %" + (tmp / "etc/senders.lst") +
                         " *@HOST2\nTO = *\nACTION = POP3\nTARGET = %" + (tmp / "etc/names.lst") + "\n");

    const RunResult found = check({"INBOUND", "outbound"});
    EXPECT_EQ(found.exitCode, 0) << found.out;
    const std::string why = " never-matches=\"an address is compared in upper case with a list entry as written; "
                            "write the entry in upper case\"\n";
    EXPECT_EQ(found.out,
              "warning file=" + (tmp / "etc/QUILLPST.CFG") + " key=NOLOG entry=noisy never-matches=\"a section name "
              "is compared in upper case; write the entry in upper case\"\n"
              "warning file=" + route + " line=3 key=TO list=" + (tmp / "etc/senders.lst") + " entry=joe@host1" + why +
              "warning file=" + route + " line=7 key=FROM list=" + (tmp / "etc/senders.lst") + " entry=joe@host1" +
              why + "check ok config=" + (tmp / "etc/QUILLPST.CFG") + " route=" + route + " sections=2 warnings=3\n");

    // The name other is missing too but is not reported. The comparison of the whole output also
    // shows that the warnings of the run above are not printed when a named section is missing.
    const RunResult missing = check({"inbound", "inbund", "other"});
    EXPECT_EQ(missing.exitCode, 3);
    EXPECT_EQ(missing.out, bannerLines() + "No section inbund in route file " + route + "\r\n");
}

}  // namespace
}  // namespace qp::test
