// The main configuration as the binary finds and reads it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "qp_version.hpp"
#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

// Built once, before the tests run. The program prints the banner ahead of its errors, so the
// expected outputs below start with this text.
const std::string kBanner = bannerLines();

// A pattern that matches nothing: a run that reports it got past the
// configuration.
std::string nothingThere(const TempDir& dir)
{
    return dir / "nothing-here.msg";
}

// The exit code cannot tell the two outcomes apart: a rejected configuration and a message that is
// not found both end with 3. The text of the output decides instead.
bool acceptedConfiguration(const RunResult& r)
{
    // The first search shows that the run got as far as looking for the message; the other two
    // rule out a bad line and a main file that could not be opened.
    return r.out.find("File or path ") != std::string::npos && r.out.find("Config file") == std::string::npos &&
           r.out.find("Error opening config file") == std::string::npos;
}

// The log holds exactly one line: the fatal error with its stamp.
void expectLoggedFatal(const std::string& logPath, const std::string& text)
{
    const std::string logged = test::readFile(logPath);
    const std::string expected = "FATAL ERROR: " + text + " Stat=Bad\r\n";
    // A log shorter than the stamp must stop here, because substr below throws when its start lies
    // past the end. ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_GE(logged.size(), kLogStampSize) << logged;
    EXPECT_TRUE(startsWithLogStamp(logged)) << logged;
    // Comparing all that follows the stamp, up to the last CRLF, is what makes a second record
    // fail.
    EXPECT_EQ(logged.substr(kLogStampSize), expected);
}

// One faulty configuration line and the reason expected for it; the name only labels the failure
// output.
struct BadLineCase {
    const char* name;
    std::string line;
    std::string reason;   // what the message says was wrong
};

TEST(ConfigE2E, BadLineIsReportedWithItsNumberAndLogged)
{
    const BadLineCase cases[] = {
        {"unknownKey", "MAILBOXES = /var/mail", "unknown key \"MAILBOXES\""},
        {"noEquals", "MAILDIR /var/mail", "no \"=\" in \"MAILDIR /var/mail\""},
        {"emptyValue", "LOCALS =   ; nothing left", "LOCALS has no value"},
        {"badPop3Type", "POP3TYPE = MALDIR", "POP3TYPE \"MALDIR\" is not a mailbox layout"},
        {"badXlat", "XLAT = KOI8", "XLAT \"KOI8\" is not a translation table"},
        {"badErrUser", "ERRUSER = FILE", "ERRUSER \"FILE\" is not NONE, BODY or HEADER (0 to 2)"},
        {"badErrPostmaster", "ERRPOSTMASTER = 4", "ERRPOSTMASTER \"4\" is not NONE, BODY, HEADER or FILE (0 to 3)"},
        {"badSyslog", "SYSLOG = MALE",
         "SYSLOG \"MALE\" is not a syslog facility (USER, MAIL, DAEMON, LOCAL0 to LOCAL7, or NONE)"},
    };
    for (const BadLineCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string cfg = dir / "main.cfg";
        const std::string log = dir / "quill.log";
        writeFile(cfg, "; main configuration\n; written for the test\nLOGFILE = " + log + "\n" + c.line + "\n");
        const RunResult r = runQuillpost({"-c", cfg, "inbound", nothingThere(dir)});
        const std::string message = "Config file " + cfg + " - error in line 4: " + c.reason;
        EXPECT_EQ(r.exitCode, 3);
        // An exact match: nothing may follow the message, so the run ends at the bad line without
        // looking for the missing message.
        EXPECT_EQ(r.out, kBanner + message + "\r\n");
        expectLoggedFatal(log, message);
    }
}

// Unlike the table above, this file has CRLF line ends and a comment with no space after the
// semicolon; neither may shift the count.
TEST(ConfigE2E, BadLineAfterTwoCommentsIsLineThree)
{
    TempDir dir;
    const std::string cfg = dir / "main.cfg";
    writeFile(cfg, "; one\r\n;two\r\nMAILDIR /var/mail\r\n");
    const RunResult r = runQuillpost({"-c", cfg, "inbound", nothingThere(dir)});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, kBanner + "Config file " + cfg + " - error in line 3: no \"=\" in \"MAILDIR /var/mail\"\r\n");
}

// No -c, no ETC, no QUILLPST.CFG in the current folder nor in the build's
// configuration folder (an installed package's would be found there).
TEST(ConfigE2E, NothingFoundAnywhere)
{
    // With an empty kConfigDir the path would be a bare QUILLPST.CFG, looked up in the test's own
    // current folder, hence the first condition.
    if (!kConfigDir.empty() && fileExists(std::string(kConfigDir) + "QUILLPST.CFG")) {
        QP_SKIP_OR_FAIL(std::string(kConfigDir) + "QUILLPST.CFG exists on this host");
    }
    TempDir dir;
    const RunOptions options = inDirectory(dir.path());
    const RunResult r = runQuillpost({"inbound", nothingThere(dir)}, options);
    EXPECT_EQ(r.exitCode, 3);
    // rfind with position 0 tests only the beginning, so the output may go on after this line.
    EXPECT_EQ(r.out.rfind(kBanner + "Error opening config file QUILLPST.CFG\r\n", 0), 0u) << r.out;
}

TEST(ConfigE2E, MissingDashCFileIsNamed)
{
    TempDir dir;
    const std::string cfg = dir / "absent.cfg";
    const RunResult r = runQuillpost({"-c", cfg, "inbound", nothingThere(dir)});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out.rfind(kBanner + "Error opening config file " + cfg + "\r\n", 0), 0u) << r.out;
}

TEST(ConfigE2E, FoundThroughEtcWithOrWithoutTrailingSeparator)
{
    for (const std::string suffix : {"", "/"}) {
        SCOPED_TRACE("suffix '" + suffix + "'");
        TempDir etc;
        // The program runs in a second, empty folder, so the configuration cannot be found through
        // the current one.
        TempDir work;
        writeFile(etc / "QUILLPST.CFG", "MAILDIR = " + (etc / "mail") + "\nbroken line\n");
        RunOptions options;
        options.cwd = work.path();
        options.env["etc"] = etc.path() + suffix;
        const RunResult r = runQuillpost({"inbound", nothingThere(work)}, options);
        EXPECT_EQ(r.exitCode, 3);
        // Both suffixes must give the same path with a single slash before QUILLPST.CFG, never a
        // doubled one.
        EXPECT_EQ(r.out, kBanner + "Config file " + etc.path() + "/QUILLPST.CFG - error in line 2: no \"=\" in \"broken line\"\r\n");
    }
}

TEST(ConfigE2E, ValidConfigurationIsAcceptedAndNamesTheLog)
{
    TempDir dir;
    const std::string cfg = dir / "main.cfg";
    const std::string log = dir / "quill.log";
    test::makeDirectory(dir / "mail");
    test::makeDirectory(dir / "mail/anna");
    test::makeDirectory(dir / "spool");
    writeFile(dir / "aliases.lst", "boss chief\n");
    writeFile(dir / "locals.lst", "; local domains\nexample.org\n");
    // Keyword values are mixed in case on purpose, such as header beside FILE. The file routes.cfg
    // is never created, yet the run must still get as far as looking for the message.
    writeFile(cfg,
              "MAILDIR = " + (dir / "mail") + "\n"
              "SPOOLDIR = " + (dir / "spool") + "\n"
              "USERS = john *\n"
              "LOCALS = %locals.lst example.net\n"
              "POSTMASTERS = admin\n"
              "CONFIGFILE = " + (dir / "routes.cfg") + "\n"
              "LOGFILE = " + log + "\n"
              "ALIAS = %aliases.lst\n"
              "POP3TYPE = weasel\n"
              "XLAT = koi-win\n"
              "BUILDENC = WIN\n"
              "NOLOG = quiet\n"
              "ERRCFG = errors\n"
              "ERRUSER = header\n"
              "ERRPOSTMASTER = FILE\n");
    const RunResult r = runQuillpost({"-c", cfg, "inbound", nothingThere(dir)});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_TRUE(acceptedConfiguration(r)) << r.out;
    // The log was told its name by the configuration.
    EXPECT_NE(test::readFile(log).find("FATAL ERROR: File or path "), std::string::npos);
}

TEST(ConfigE2E, MissingListFileIsFatal)
{
    TempDir dir;
    const std::string cfg = dir / "main.cfg";
    // The missing list comes second, after a plain entry, so a valid first word does not hide the
    // failure. The error names the file without its percent sign.
    writeFile(cfg, "LOCALS = example.org %no-such.lst\n");
    const RunOptions options = inDirectory(dir.path());
    const RunResult r = runQuillpost({"-c", cfg, "inbound", nothingThere(dir)}, options);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out.rfind(kBanner + "Cannot open file no-such.lst\r\n", 0), 0u) << r.out;
}

TEST(ConfigE2E, ListFromStandardInputIsAccepted)
{
    TempDir dir;
    const std::string cfg = dir / "main.cfg";
    // A percent sign with no name after it takes the list from standard input.
    writeFile(cfg, "SPOOLDIR = " + dir.path() + "\nPOSTMASTERS = %\n");
    RunOptions options;
    options.input = "admin ; first\nroot\n";
    const RunResult r = runQuillpost({"-c", cfg, "inbound", nothingThere(dir)}, options);
    EXPECT_EQ(r.exitCode, 3);
    // This shows that the list was read without an error, not which entries were taken from it.
    EXPECT_TRUE(acceptedConfiguration(r)) << r.out;
}

}  // namespace
}  // namespace qp::test
