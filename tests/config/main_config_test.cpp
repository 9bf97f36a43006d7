/*
 * Checks loading of the main configuration into the shared settings, together with the user lookup
 * and the mailbox layout table that depend on it. Tests write a configuration into a temporary
 * directory, load it, and compare mainConfig() and the other state a load changes: programDir(),
 * the log file name and the syslog facility. A bad configuration ends the program, so those cases
 * run in a child process that must exit with code 3 and the right message. As the state is shared
 * by the whole process, results are checked before the next load.
 */
#include "config/main_config.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "tests/common/scoped_config.hpp"
#include "tests/common/test_util.hpp"
#include "config/run_state.hpp"
#include "log/log.hpp"
#include "support/text.hpp"

namespace qp {
namespace {

using test::TempDir;
using test::writeFile;

// Copies the list into a vector, which gtest can compare with a literal list and print when they
// differ.
std::vector<std::string> texts(const TextList& list)
{
    return {list.begin(), list.end()};
}

using Strings = std::vector<std::string>;

using test::withOutputOnStderr;

// Each test gets a directory holding its configuration, which is also
// programDir(); the configuration, programDir(), the environment and the
// log name are put back afterwards.
class MainConfigTest : public ::testing::Test {
protected:
    // Both spellings are cleared because the lookup takes the variable name in any case; a value
    // from the caller's environment would otherwise decide which file is found.
    void SetUp() override
    {
        unsetenv("ETC");
        unsetenv("etc");
    }
    void TearDown() override
    {
        // A LOGFILE key also sets the log's own file name, which would otherwise go on pointing
        // into this test's directory.
        setLogFileName("");
        unsetenv("ETC");
        unsetenv("etc");
    }

    // Returns the full path to pass to the loader. Without a name it reuses main.cfg, so a loop
    // can load one text after another.
    std::string writeConfig(const std::string& text, const std::string& name = "main.cfg")
    {
        writeFile(dir_ / name, text);
        return dir_ / name;
    }

    // The result refers to the shared configuration, so a reference from an earlier call does not
    // keep the earlier values after another load.
    const MainConfig& load(const std::string& text)
    {
        loadMainConfig(Str255(writeConfig(text)));
        return mainConfig();
    }

    // Must stay before config_, which is initialised from its path; members are built in the order
    // they are declared.
    TempDir dir_;
    test::ScopedMainConfig config_{dir_.path() + "/"};
};

TEST_F(MainConfigTest, DefaultsAndPostProcessing)
{
    // The comment line gives the loader no key, so what is checked below comes from the defaults
    // and from what the load derives from the file's own path.
    const MainConfig& c = load("; nothing but a comment\n");
    EXPECT_EQ(c.mailDir, "c:\\mptn\\etc\\mail\\");
    EXPECT_EQ(c.spoolDir, "c:\\mptn\\etc\\spool\\");
    EXPECT_TRUE(c.users.empty());
    EXPECT_FALSE(c.scanUserDirectories);
    EXPECT_EQ(texts(c.locals), Strings{"localhost"});
    EXPECT_EQ(texts(c.postmasters), Strings{"postmaster"});
    // Without a CONFIGFILE key the route file is looked for beside the configuration that was
    // loaded, not at a fixed path.
    EXPECT_EQ(c.routeFile.str(), dir_ / "QUILLPS2.CFG");
    EXPECT_TRUE(c.logFile.empty());
    EXPECT_TRUE(c.aliases.empty());
    EXPECT_EQ(c.pop3Type, Pop3Type::POP3D);
    EXPECT_EQ(c.xlat, kXlatAbsent);
    EXPECT_EQ(c.buildEnc, kXlatAbsent);
    EXPECT_TRUE(c.noLog.empty());
    EXPECT_TRUE(c.errCfg.empty());
    EXPECT_EQ(c.errUser, ErrorReport::NONE);
    EXPECT_EQ(c.errPostmaster, ErrorReport::BODY);
    EXPECT_EQ(c.configFile.str(), dir_ / "main.cfg");
    EXPECT_EQ(programDir().str(), dir_.path() + "/");
    EXPECT_TRUE(logFileName().empty());
}

TEST_F(MainConfigTest, EveryKeyIsApplied)
{
    // The comment in the list file must be cut as well, leaving the alias with two names.
    writeFile(dir_ / "aliases.lst", "boss chief ; the boss\n");
    const MainConfig& c = load(
        "MailDir = /var/mail\n"
        "SPOOLDIR = c:\\spool\n"
        "USERS = john Mary\n"
        "LOCALS = example.org *.example.net\n"
        "POSTMASTERS = admin\n"
        "CONFIGFILE = routes.cfg\n"
        "LOGFILE = " + (dir_ / "q.log") + "\n"
        "ALIAS = anna ann a.n\n"
        "ALIAS = %aliases.lst\n"
        "POP3TYPE = os2pops\n"
        "XLAT = koi-win\n"
        "BUILDENC = Win\n"
        "NOLOG = inbound Test\n"
        "ERRCFG = errors\n"
        "ERRUSER = header\n"
        "ERRPOSTMASTER = FILE\n");
    // A missing final separator is added in the style of the path: "/var/mail" gets a slash and
    // "c:\spool" a backslash.
    EXPECT_EQ(c.mailDir, "/var/mail/");
    EXPECT_EQ(c.spoolDir, "c:\\spool\\");
    EXPECT_EQ(texts(c.users), (Strings{"john", "Mary"}));
    EXPECT_EQ(texts(c.locals), (Strings{"example.org", "*.example.net"}));
    EXPECT_EQ(texts(c.postmasters), Strings{"admin"});
    EXPECT_EQ(c.routeFile, "routes.cfg");
    EXPECT_EQ(c.logFile.str(), dir_ / "q.log");
    EXPECT_EQ(logFileName().str(), dir_ / "q.log");
    ASSERT_EQ(c.aliases.size(), 2u);
    // Aliases keep the order of the file: first the one written directly, then the one read from
    // the list file.
    EXPECT_EQ(texts(*c.aliases.begin()), (Strings{"anna", "ann", "a.n"}));
    EXPECT_EQ(texts(*(c.aliases.begin() + 1)), (Strings{"boss", "chief"}));
    EXPECT_EQ(c.pop3Type, Pop3Type::OS2POPS);
    // The two keys give different kinds of code here: "koi-win" selects a table, while "Win"
    // selects a page. Both are recognised whatever their case.
    EXPECT_EQ(c.xlat, XlatCode::ofTable(TableNumber::koiWin));
    EXPECT_EQ(c.buildEnc, XlatCode::ofPage(WIN));
    EXPECT_EQ(texts(c.noLog), (Strings{"INBOUND", "TEST"}));
    EXPECT_EQ(c.errCfg, "errors");
    EXPECT_EQ(c.errUser, ErrorReport::HEADER);
    EXPECT_EQ(c.errPostmaster, ErrorReport::FILE);
}

// For keys with a single value the last line wins, while list keys add up over their lines. The
// defaults localhost and postmaster do not appear, as they stand in only when the file gives none.
TEST_F(MainConfigTest, RepeatedKeys)
{
    const MainConfig& c = load(
        "MAILDIR = /first\n"
        "LOCALS = one.org\n"
        "MAILDIR = /second/\n"
        "LOCALS = two.org three.org\n"
        "POSTMASTERS = pm1\n"
        "POSTMASTERS = pm2\n"
        "ERRCFG = a\n"
        "ERRCFG = b\n");
    EXPECT_EQ(c.mailDir, "/second/");
    EXPECT_EQ(texts(c.locals), (Strings{"one.org", "two.org", "three.org"}));
    EXPECT_EQ(texts(c.postmasters), (Strings{"pm1", "pm2"}));
    EXPECT_EQ(c.errCfg, "b");
}

// One configuration line and the four settings afterwards. The settings the line does not name are
// expected at their defaults.
struct ChoiceCase {
    const char* line;
    Pop3Type pop3Type;
    ErrorReport errUser;
    ErrorReport errPostmaster;
    XlatCode xlat;
};

TEST_F(MainConfigTest, AcceptedNamedAndNumberedValues)
{
    // Names are taken in any case and numbers may be written with a dollar sign, so "$3" gives the
    // same layout as "weasel". Where a setting has both forms, either leads to the same value:
    // ERRUSER = 2 is HEADER.
    const ChoiceCase cases[] = {
        {"POP3TYPE = 2", Pop3Type::OS2POPS, ErrorReport::NONE, ErrorReport::BODY, kXlatAbsent},
        {"POP3TYPE = weasel", Pop3Type::WEASEL, ErrorReport::NONE, ErrorReport::BODY, kXlatAbsent},
        {"POP3TYPE = $3", Pop3Type::WEASEL, ErrorReport::NONE, ErrorReport::BODY, kXlatAbsent},
        {"POP3TYPE = Pop3d", Pop3Type::POP3D, ErrorReport::NONE, ErrorReport::BODY, kXlatAbsent},
        {"POP3TYPE = Maildir", Pop3Type::MAILDIR, ErrorReport::NONE, ErrorReport::BODY, kXlatAbsent},
        {"POP3TYPE = mbox", Pop3Type::MBOX, ErrorReport::NONE, ErrorReport::BODY, kXlatAbsent},
        {"ERRUSER = 2", Pop3Type::POP3D, ErrorReport::HEADER, ErrorReport::BODY, kXlatAbsent},
        {"ERRUSER = Body", Pop3Type::POP3D, ErrorReport::BODY, ErrorReport::BODY, kXlatAbsent},
        {"ERRPOSTMASTER = none", Pop3Type::POP3D, ErrorReport::NONE, ErrorReport::NONE, kXlatAbsent},
        {"ERRPOSTMASTER = 3", Pop3Type::POP3D, ErrorReport::NONE, ErrorReport::FILE, kXlatAbsent},
        {"XLAT = none", Pop3Type::POP3D, ErrorReport::NONE, ErrorReport::BODY, kXlatNone},
        {"XLAT = alt", Pop3Type::POP3D, ErrorReport::NONE, ErrorReport::BODY, XlatCode::ofPage(ALT)},
    };
    // The rows share one process, so a load must begin from the defaults; a POP3TYPE left over
    // from an earlier row would fail the ERRUSER rows.
    for (const ChoiceCase& cc : cases) {
        SCOPED_TRACE(cc.line);
        const MainConfig& c = load(std::string(cc.line) + "\n");
        EXPECT_EQ(c.pop3Type, cc.pop3Type);
        EXPECT_EQ(c.errUser, cc.errUser);
        EXPECT_EQ(c.errPostmaster, cc.errPostmaster);
        EXPECT_EQ(c.xlat, cc.xlat);
    }
}

struct BadLineCase {
    const char* name;
    std::string text;
    int line;
    // Used as part of a regular expression, so parentheses that belong to the message have to be
    // escaped.
    std::string reason;   // what follows "error in line N: "
};

TEST_F(MainConfigTest, BadLinesAreFatalWithTheirNumberAndWhatWasWrong)
{
    const std::string report = "NONE, BODY, HEADER or FILE \\(0 to 3\\)";
    const BadLineCase cases[] = {
        {"unknownKey", "; c\nMAILDIR = /m\nNOSUCHKEY = 1\n", 3, "unknown key \"NOSUCHKEY\""},
        {"misspeltKey", "MAILDRI = /m\n", 1, "unknown key \"MAILDRI\""},
        {"noEquals", "; c\n; c\nMAILDIR   /m\n", 3, "no \"=\" in \"MAILDIR /m\""},
        {"emptyValue", "\n\nLOCALS =   ; nothing\n", 3, "LOCALS has no value"},
        {"emptyKey", "= value\n", 1, "no key before \"=\""},
        {"pop3TypeFour", "POP3TYPE = 4\n", 1, "POP3TYPE \"4\" is not a mailbox layout"},
        {"pop3TypeFive", "POP3TYPE = 5\n", 1, "POP3TYPE \"5\" is not a mailbox layout"},
        {"pop3TypeZero", "POP3TYPE = 0\n", 1, "POP3TYPE \"0\" is not a mailbox layout"},
        {"pop3TypeOverByte", "POP3TYPE = 258\n", 1, "POP3TYPE \"258\" is not a mailbox layout"},
        {"pop3TypeWord", "POP3TYPE = MALDIR\n", 1, "POP3TYPE \"MALDIR\" is not a mailbox layout"},
        {"errUserFile", "ERRUSER = FILE\n", 1, "ERRUSER \"FILE\" is not NONE, BODY or HEADER \\(0 to 2\\)"},
        {"errUserThree", "ERRUSER = 3\n", 1, "ERRUSER \"3\" is not NONE, BODY or HEADER \\(0 to 2\\)"},
        {"errPostmasterFour", "ERRPOSTMASTER = 4\n", 1, "ERRPOSTMASTER \"4\" is not " + report},
        {"errPostmasterWord", "ERRPOSTMASTER = mail\n", 1, "ERRPOSTMASTER \"mail\" is not " + report},
        {"xlatUnknownName", "XLAT = KOI8\n", 1, "XLAT \"KOI8\" is not a translation table"},
        {"buildEncNumber", "BUILDENC = 1\n", 1, "BUILDENC \"1\" is not a translation table"},
        {"syslogMisspelt", "SYSLOG = MALE\n", 1, "SYSLOG \"MALE\" is not a syslog facility"},
        {"syslogLocal8", "SYSLOG = LOCAL8\n", 1, "SYSLOG \"LOCAL8\" is not a syslog facility"},
        {"badLineAfterGoodOnes", "MAILDIR = /m\r\n\r\n;\r\nLOCALS = x\r\nUSERS\r\n", 5, "no \"=\" in \"USERS\""},
    };
    for (const BadLineCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeConfig(c.text);
        // The statement runs in a child process, so the exit does not end the test program. gtest
        // matches the child's stderr alone, which is why the output is sent there first.
        EXPECT_EXIT(
            {
                withOutputOnStderr();
                loadMainConfig(Str255(path));
            },
            ::testing::ExitedWithCode(3),
            "Config file " + path + " - error in line " + std::to_string(c.line) + ": " + c.reason);
    }
}

TEST_F(MainConfigTest, SyslogTakesAFacilityOrNone)
{
    struct Case {
        const char* value;
        // The syslog facility number, or no value when syslog is off.
        std::optional<std::uint8_t> facility;
    } cases[] = {{"MAIL", 2}, {"local3", 19}, {"Daemon", 3}, {"USER", 1}, {"NONE", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        loadMainConfig(Str255(writeConfig(std::string("SYSLOG = ") + c.value + "\n")));
        EXPECT_EQ(mainConfig().syslogFacility, c.facility);
        // The load has to hand the facility on to the log; a correct field in the configuration
        // alone would not show that.
        EXPECT_EQ(syslogFacility(), c.facility);
    }
    // Loads with a facility first, so that the second load has something to switch off.
    loadMainConfig(Str255(writeConfig("SYSLOG = MAIL\n")));
    loadMainConfig(Str255(writeConfig("MAILDIR = /m\n")));
    EXPECT_EQ(syslogFacility(), std::nullopt) << "off again without the key";
}

TEST_F(MainConfigTest, ReadErrorIsALineError)
{
    EXPECT_EXIT(
        {
            withOutputOnStderr();
            loadMainConfig(Str255("/proc/self/mem"));
        },
        ::testing::ExitedWithCode(3), "Config file /proc/self/mem - error in line 1: cannot be read \\(.+\\)\r\n");
}

TEST_F(MainConfigTest, LineErrorAfterLogFileIsLogged)
{
    const std::string log = dir_ / "q.log";
    const std::string path = writeConfig("LOGFILE = " + log + "\nBAD LINE\n");
    EXPECT_EXIT(
        {
            withOutputOnStderr();
            loadMainConfig(Str255(path));
        },
        ::testing::ExitedWithCode(3), "error in line 2");
    // The child wrote the log, and the file outlives it, so the parent can read it here.
    const std::string logged = test::readFile(log);
    // The search begins at the blank before FATAL, so whatever the log puts ahead of it on the
    // line is not compared.
    EXPECT_NE(logged.find(" FATAL ERROR: Config file " + path + " - error in line 2: no \"=\" in \"BAD LINE\" Stat=Bad\r\n"),
              std::string::npos)
        << logged;
}

TEST_F(MainConfigTest, ListFilesAreFoundInTheConfigurationDirectory)
{
    // programDir() points elsewhere before the load: the relative names must
    // be resolved against the directory of the configuration file.
    TempDir other;
    setProgramDir(Str255(other.path() + "/"));
    // A star read from a list file counts as if written after USERS: it turns the scan on and is
    // not kept as a user. In the LOCALS list below, a star stays an ordinary entry.
    writeFile(dir_ / "users.lst", "anna\n*\n");
    writeFile(dir_ / "locals.lst", "*\nexample.org\n");
    writeFile(dir_ / "nolog.lst", "Mixed\nUPPER\n");
    const MainConfig& c = load(
        "MAILDIR = " + (dir_ / "no-mailboxes") + "\n"
        "USERS = john %users.lst\n"
        "LOCALS = %locals.lst\n"
        "NOLOG = inbound %nolog.lst\n");
    EXPECT_EQ(programDir().str(), dir_.path() + "/");
    EXPECT_TRUE(c.scanUserDirectories);
    EXPECT_EQ(texts(c.users), (Strings{"john", "anna"}));
    EXPECT_EQ(texts(c.locals), (Strings{"*", "example.org"}));
    // Words written directly after NOLOG are upper-cased, while entries from the list file keep
    // their case.
    EXPECT_EQ(texts(c.noLog), (Strings{"INBOUND", "Mixed", "UPPER"}));
}

// The names found in one and the same mail directory when it is read with the given layout.
struct ScanCase {
    const char* name;
    const char* pop3Type;
    Strings expected;
};

TEST_F(MainConfigTest, UserScanFollowsTheMailboxLayout)
{
    const std::string mail = dir_ / "mail";
    test::makeDirectory(mail);
    test::makeDirectory(mail + "/bob");
    test::makeDirectory(mail + "/anna");
    test::makeDirectory(mail + "/.hidden");
    // Plain files are mailboxes for POP3D and MBOX, directories for the other three layouts. The
    // lock file is left out for MBOX alone, and names that start with a dot are left out
    // everywhere.
    writeFile(mail + "/carl", "mailbox file");
    writeFile(mail + "/carl.lock", "");
    writeFile(mail + "/.profile", "hidden file");
    // Links are never mailboxes, whatever they point to.
    ASSERT_EQ(::symlink((mail + "/bob").c_str(), (mail + "/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink((mail + "/carl").c_str(), (mail + "/filelink").c_str()), 0);
    ASSERT_EQ(::symlink("/etc/passwd", (mail + "/passwd").c_str()), 0);

    const ScanCase cases[] = {
        {"weaselDirectories", "WEASEL", {"john", "anna", "bob"}},
        {"os2popsDirectories", "2", {"john", "anna", "bob"}},
        {"maildirDirectories", "MAILDIR", {"john", "anna", "bob"}},
        {"pop3dFiles", "POP3D", {"john", "carl", "carl.lock"}},
        {"mboxFilesWithoutDotLocks", "MBOX", {"john", "carl"}},
    };
    for (const ScanCase& sc : cases) {
        SCOPED_TRACE(sc.name);
        (void)load("USERS = john *\nPOP3TYPE = " + std::string(sc.pop3Type) + "\nMAILDIR = " + mail + "\n");
        // The configured user comes first and the scanned names follow in sorted order, so anna
        // precedes bob although bob was made first.
        EXPECT_EQ(texts(localUsers()), sc.expected);
    }
}

// isLocalUser can answer for one name without reading the whole mail directory. For every layout
// its answers must agree with the list that the full scan gives.
TEST_F(MainConfigTest, OneUserIsFoundWithoutTheScanAndGetsTheScansAnswer)
{
    const std::string mail = dir_ / "mail";
    test::makeDirectory(mail);
    test::makeDirectory(mail + "/bob");
    test::makeDirectory(mail + "/Anna");
    writeFile(mail + "/carl", "mailbox file");
    writeFile(mail + "/carl.lock", "");
    ASSERT_EQ(::symlink((mail + "/bob").c_str(), (mail + "/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink((mail + "/carl").c_str(), (mail + "/filelink").c_str()), 0);
    // The names are in upper case, while the directory holds "Anna" and "bob", so a match has to
    // ignore case. The dot and the empty name would lead to the mail directory itself and must not
    // pass as users.
    const char* names[] = {"JOHN", "BOB", "ANNA", "CARL", "CARL.LOCK", "DIRLINK", "FILELINK", "NOBODY", ".", ""};
    for (const char* type : {"POP3D", "OS2POPS", "WEASEL", "MAILDIR", "MBOX"}) {
        (void)load("USERS = john *\nPOP3TYPE = " + std::string(type) + "\nMAILDIR = " + mail + "\n");
        // The answers are collected before localUsers() is called, as afterwards they could come
        // from the scanned list.
        std::vector<bool> quick;
        for (const char* name : names) quick.push_back(isLocalUser(name));
        (void)localUsers();
        for (std::size_t i = 0; i < std::size(names); ++i) {
            bool inList = false;
            // Scanned names keep the case they have on disk and are raised to upper case just for
            // this comparison.
            for (const std::string& user : localUsers()) inList = inList || upperStr(user) == names[i];
            EXPECT_EQ(quick[i], inList) << type << " " << names[i];
        }
    }
    // A known user costs no scan.
    (void)load("USERS = john *\nPOP3TYPE = OS2POPS\nMAILDIR = " + mail + "\n");
    EXPECT_TRUE(isLocalUser("BOB"));
    EXPECT_TRUE(isLocalUser("JOHN"));
    // The loop above ran full scans, so this also shows that a new load clears the flag.
    EXPECT_FALSE(runState().usersScanned);
}

// The star works in any position and is not itself a user. A mail directory that does not exist is
// no error; the configured names remain.
TEST_F(MainConfigTest, UserScanOfMissingDirectoryAddsNothing)
{
    (void)load("USERS = * john\nMAILDIR = " + (dir_ / "nowhere") + "\n");
    EXPECT_EQ(texts(localUsers()), Strings{"john"});
}

TEST_F(MainConfigTest, NoScanWithoutStar)
{
    test::makeDirectory(dir_ / "mail");
    test::makeDirectory(dir_ / "mail/anna");
    // The directory anna would be a mailbox in this layout, so it would show if an absent USERS
    // key were taken as a star.
    const MainConfig& c = load("POP3TYPE = WEASEL\nMAILDIR = " + (dir_ / "mail") + "\n");
    EXPECT_TRUE(c.users.empty());
}

struct EtcCase {
    const char* name;
    const char* variable;
    // Appended to the directory in the variable, to try it with and without a final separator.
    std::string suffix;
};

TEST_F(MainConfigTest, FoundThroughEtcWithAnyNameCaseAndSeparator)
{
    TempDir etc;
    writeFile(etc / "QUILLPST.CFG", "ERRCFG = from-etc\n");
    const EtcCase cases[] = {
        {"noTrailingSeparator", "ETC", ""},
        {"trailingSeparator", "ETC", "/"},
        {"lowerCaseName", "etc", ""},
    };
    for (const EtcCase& ec : cases) {
        SCOPED_TRACE(ec.name);
        // Environment names differ by case on the host, so both are cleared; otherwise the
        // variable of an earlier row could answer for this one.
        unsetenv("ETC");
        unsetenv("etc");
        setenv(ec.variable, (etc.path() + ec.suffix).c_str(), 1);
        // An empty name makes the loader look for QUILLPST.CFG by itself.
        loadMainConfig(Str255());
        EXPECT_EQ(mainConfig().errCfg, "from-etc");
        // Exactly one separator joins directory and name, whether or not the variable already
        // ended in one.
        EXPECT_EQ(mainConfig().configFile.str(), etc.path() + "/QUILLPST.CFG");
        EXPECT_EQ(programDir().str(), etc.path() + "/");
    }
}

TEST_F(MainConfigTest, BackslashDirectoryIsKeptAsWritten)
{
    // A configuration named with backslashes keeps them in configFile and
    // programDir; the platform turns them into host paths when opening.
    writeFile(dir_ / "QUILLPST.CFG", "ERRCFG = backslashed\n");
    std::string etc = dir_.path();
    // Replaces every slash, so the path holds nothing but backslashes and the separator added by
    // the loader must follow suit.
    for (char& ch : etc) {
        if (ch == '/') ch = '\\';
    }
    setenv("ETC", etc.c_str(), 1);
    loadMainConfig(Str255());
    EXPECT_EQ(mainConfig().errCfg, "backslashed");
    EXPECT_EQ(mainConfig().configFile.str(), etc + "\\QUILLPST.CFG");
    EXPECT_EQ(programDir().str(), etc + "\\");
}

TEST_F(MainConfigTest, FallsBackToTheProgramDirectory)
{
    // Run from an empty directory, so that a QUILLPST.CFG in the current
    // directory (the first try without ETC) cannot be found either.
    TempDir emptyDir;
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(emptyDir.path().c_str()), 0);
    writeFile(dir_ / "QUILLPST.CFG", "ERRCFG = from-program-dir\n");
    // The pass without ETC has to come first, because the second pass leaves the variable set.
    for (const bool withEtc : {false, true}) {
        SCOPED_TRACE(withEtc ? "ETC names an empty directory" : "ETC unset");
        if (withEtc) setenv("ETC", emptyDir.path().c_str(), 1);
        // Set again in each pass, since a load changes programDir() to the directory of the file
        // it found.
        setProgramDir(Str255(dir_.path() + "/"));
        loadMainConfig(Str255());
        EXPECT_EQ(mainConfig().errCfg, "from-program-dir");
        EXPECT_EQ(mainConfig().configFile.str(), dir_ / "QUILLPST.CFG");
        EXPECT_EQ(programDir().str(), dir_.path() + "/");
    }
    // The loop uses EXPECT, which does not leave the test, so a failed check still gets here and
    // later tests start in the right directory.
    ASSERT_EQ(chdir(saved), 0);
}

// A name without a directory part leaves nothing for programDir(), which becomes empty and does
// not keep its earlier value.
TEST_F(MainConfigTest, BareNameInCurrentDirectoryEmptiesProgramDir)
{
    writeFile(dir_ / "bare.cfg", "ERRCFG = bare\n");
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    loadMainConfig(Str255("bare.cfg"));
    // Goes back before the checks, so that their outcome cannot affect the working directory.
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(mainConfig().errCfg, "bare");
    EXPECT_TRUE(programDir().empty());
}

TEST_F(MainConfigTest, NotFoundAnywhereIsFatal)
{
    TempDir emptyEtc;
    setenv("ETC", emptyEtc.path().c_str(), 1);
    // With no name given, the message shows the bare default name. The second case below passes a
    // path, and the message repeats it as it was given.
    EXPECT_EXIT(
        {
            withOutputOnStderr();
            loadMainConfig(Str255());
        },
        ::testing::ExitedWithCode(3), "Error opening config file QUILLPST.CFG\r\n");
    const std::string missing = dir_ / "missing.cfg";
    EXPECT_EXIT(
        {
            withOutputOnStderr();
            loadMainConfig(Str255(missing));
        },
        ::testing::ExitedWithCode(3), "Error opening config file " + missing + "\r\n");
}


// Every value a Pop3Type can hold: an enumerator has its row (with its own
// type, and a name POP3TYPE takes back, in any case), anything else stops
// the program rather than fall back to another layout.
TEST(LayoutTable, EveryPop3TypeHasItsRowAndNoOtherValueHasOne)
{
    std::size_t enumerators = 0;
    // The counter is an int because a byte could not pass 255 and the loop would not end.
    for (int value = 0; value <= 255; ++value) {
        const auto type = static_cast<Pop3Type>(value);
        if (!isPop3Type(type)) {
            // The death runs in a child process, so the loop goes on with the next value.
            EXPECT_DEATH((void)layoutOf(type), "panic: no mailbox layout for POP3TYPE value " + std::to_string(value))
                << value;
            continue;
        }
        ++enumerators;
        const LayoutRow& row = layoutOf(type);
        EXPECT_EQ(row.type, type) << value;
        EXPECT_EQ(pop3TypeNamed(row.name), type) << row.name;
        Str255 lower(row.name);
        for (std::size_t i = 0; i < lower.size(); ++i) lower[i] = static_cast<char>(std::tolower(lower[i]));
        EXPECT_EQ(pop3TypeNamed(lower.view()), type) << row.name;
        // A row with number 0 can be chosen by name only; 0 itself is refused as a POP3TYPE value.
        if (row.number != 0) {
            EXPECT_EQ(pop3TypeNamed(std::to_string(row.number)), type) << row.name;
        }
        // A directory mailbox is what holds one file per message.
        EXPECT_EQ(row.mailboxIsDirectory, row.filePerMessage) << row.name;
    }
    // Each enumerator was shown above to get a row of its own type, so equal counts leave no room
    // for a spare or repeated row.
    EXPECT_EQ(enumerators, layoutRows().size()) << "one row per enumerator, none twice";
}

}  // namespace
}  // namespace qp
