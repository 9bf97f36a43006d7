// The route pass through its effects: what each action hands the world
// (recorded, not done), EXEC error texts for chosen results, route-file and
// list-file failures as configuration errors, and the whole-file check.
#include "route/effects.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"
#include "tests/route/route_fixture.hpp"
#include "support/system.hpp"
#include "log/log.hpp"
#include "config/main_config.hpp"
#include "route/actions.hpp"
#include "route/route.hpp"

namespace qp {
namespace {

using test::RouteFixture;
using test::writeFile;
using Calls = std::vector<std::string>;

class EffectsTest : public RouteFixture {
protected:
    void SetUp() override
    {
        // The base set-up has to come first, because the next line dereferences config_.
        RouteFixture::SetUp();
        MainConfig& config = *config_;
        // The order matters: TARGET = ALL is expected to reach anna first and bob second, spelled
        // as they are listed here.
        for (const char* user : {"anna", "bob"}) listAddString(config.users, user);
        listAddString(config.postmasters, "postmaster");
    }

    // The recorded calls other than the working copy.
    Calls actions() const
    {
        Calls calls;
        for (const std::string& call : recording.calls) {
            // The blank after "copy" belongs to the prefix, so a call is dropped by its whole
            // first word.
            if (!call.starts_with("copy ")) calls.push_back(call);
        }
        return calls;
    }
};

TEST_F(EffectsTest, ActionsHandTheirFinalArguments)
{
    struct ActionCase {
        const char* name;
        std::string lines;   // after FROM = * and TO = *
        Calls calls;
    };
    const ActionCase cases[] = {
        {"pop3Words", "ACTION = POP3\nTARGET = anna NULL nobody * ALL\n",
         {"mailbox ANNA joe@host1 anna@host2", "unknown Unknown user \"nobody\".", "mailbox ANNA joe@host1 anna@host2",
          "mailbox anna joe@host1 anna@host2", "mailbox bob joe@host1 anna@host2"}},
        {"pop3NullAlone", "ACTION = POP3\nTARGET = null\n", {}},
        // Runs of blanks are collapsed when the line is read: no empty name.
        {"pop3BlankRuns", "ACTION = POP3\nTARGET = anna \t  bob\n",
         {"mailbox ANNA joe@host1 anna@host2", "mailbox BOB joe@host1 anna@host2"}},
        {"spoolKinds", "ACTION = SPOOL\nTARGET = out\nACTION = SPOOL1\nTARGET = a/b/\nACTION = SPOOL2\nTARGET = c\\d\n"
                       "ACTION = SPOOL3\nTARGET = e\n",
         {"spool out\\ 1 joe@host1 anna@host2", "spool a/b/ 1 joe@host1 anna@host2",
          "spool c\\d\\ 2 joe@host1 anna@host2", "spool e\\ 3 joe@host1 anna@host2"}},
        {"semaphores", "ACTION = SENDSEM\nTARGET = newmail\nTARGET = \\sem32\\Other\n",
         {"sem \\SEM32\\NEWMAIL", "sem \\SEM32\\OTHER"}},
        {"execWords", "ACTION = EXEC\nTARGET = prog.exe -x \"%FROM\" %to\nTARGET = alone.cmd\n",
         {"exec prog.exe -x|joe@host1|anna@host2|", "exec alone.cmd "}},
    };
    for (const ActionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The recording lives as long as the test, so without this a case would also see the calls
        // of the cases before it.
        recording.calls.clear();
        writeRoute("CONFIG = inbound\nFROM = *\nTO = *\n" + c.lines);
        routeRecorded();
        EXPECT_EQ(actions(), c.calls);
        // An unknown user is the one failure in the table. The size test keeps calls[1] from being
        // read for pop3NullAlone, which expects no calls at all.
        EXPECT_EQ(errorRaised, c.calls.size() > 1 && c.calls[1].starts_with("unknown "));
    }
    EXPECT_TRUE(test::listDirectory(dir / "spool").empty()) << "the pass removes its working copies";
    EXPECT_TRUE(test::listDirectory(dir / "mail").empty()) << "nothing was delivered";
}

TEST_F(EffectsTest, ExecResultsBecomeErrorTexts)
{
    // The system text ends in CR LF. The startFailed case cuts those two bytes off, since the
    // finished error text must not end in a line end.
    const std::string notFound = systemMessageText(platform::kFileNotFound).str();
    struct ExecCase {
        const char* name;
        std::uint32_t rc;
        std::string text;   // empty: no error
    };
    // A result of 65536 or more means that the program ran, and its exit code is in the low 16
    // bits: 65536 + 65536 + 3 is reported as Rc = 3. A smaller result other than 0 is a system
    // error from the start itself, so the words change to "exec error" and the system's message
    // follows on a second line.
    const ExecCase cases[] = {
        {"success", 0, ""},
        {"exitCode", 65536 + 7, "External program \"prog.exe\" error. Rc = 7"},
        {"exitCodeLow16Bits", 65536 + 65536 + 3, "External program \"prog.exe\" error. Rc = 3"},
        {"startFailed", 2,
         "External program \"prog.exe\" exec error. Rc = 2\r\n" + notFound.substr(0, notFound.size() - 2)},
    };
    for (const ExecCase& c : cases) {
        SCOPED_TRACE(c.name);
        recording.calls.clear();
        recording.programResult = c.rc;
        writeRoute("CONFIG = inbound\nFROM = *\nTO = *\nACTION = EXEC\nTARGET = prog.exe %F\n");
        routeRecorded();
        const Calls calls = actions();
        ASSERT_FALSE(calls.empty());
        // %F becomes the path of the working copy in the spool directory. The file name is made
        // during the pass, so the test can compare no more than the beginning.
        EXPECT_TRUE(calls[0].starts_with("exec prog.exe " + (dir / "spool/"))) << calls[0];
        EXPECT_EQ(calls.size(), c.text.empty() ? 1u : 2u);
        if (!c.text.empty()) {
            EXPECT_EQ(calls[1], "error " + c.text);
        }
        EXPECT_EQ(errorRaised, !c.text.empty());
    }
}

TEST(ProgramErrorText, CutAtTheLimitLeavesNoLineEnd)
{
    // "External program "" + P + "" exec error. Rc = 2" is 38 bytes plus P;
    // its CR LF follows. A cut at 255 bytes can fall right after the CR.
    struct CutCase {
        const char* name;
        std::size_t programSize;
        std::string end;   // the last bytes of the text
    };
    // With 216 bytes the text is 38 + 216 = 254 long, and the CR is byte 255, the last one kept.
    // With 215 the LF is byte 255. With 200 the CR LF ends at byte 240, which leaves room for 15
    // bytes of the system text.
    const CutCase cases[] = {
        {"cutAfterCr", 216, "Rc = 2"},
        {"cutAfterLf", 215, "Rc = 2"},
        {"cutInsideSystemText", 200, std::string(systemMessageText(platform::kFileNotFound).view().substr(0, 15))},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Str255 text = programErrorText(Str255(std::string(c.programSize, 'p')), 2);
        EXPECT_NE(text.back(), '\r');
        EXPECT_NE(text.back(), '\n');
        EXPECT_TRUE(text.view().ends_with(c.end)) << text.str();
    }
    // An exit code takes the short form, with no system text and so no line end to remove.
    EXPECT_EQ(programErrorText("x", 65536 + 1), "External program \"x\" error. Rc = 1");
}

// Failures to read the route file or its list files are configuration errors
// (the exit code the front door gives them); delivery failures are not.
TEST_F(EffectsTest, RouteFileFailuresAreConfigurationErrors)
{
    struct ReasonCase {
        const char* name;
        std::string route;    // empty: no route file
        int exitCode;
    };
    // 78 is what the hook below returns for a configuration error and 70 what it returns for any
    // other reason, so the last case shows that a missing spool directory is not counted as a
    // configuration error.
    const ReasonCase cases[] = {
        {"missingRouteFile", "", 78},
        {"missingPatternList", "CONFIG = inbound\nFROM = %" + (dir / "none.lst") + "\n", 78},
        {"missingAliasList", "CONFIG = inbound\nALIAS = %" + (dir / "none.lst") + "\n", 78},
        {"missingTargetList",
         "CONFIG = inbound\nFROM = *\nTO = *\nACTION = POP3\nTARGET = anna %" + (dir / "none.lst") + "\n", 78},
        {"lineError", "CONFIG = inbound\nSIZE = big\n", 78},
        {"missingSpoolDirectory", "CONFIG = inbound\nFROM = *\nTO = *\nACTION = SPOOL\nTARGET = " + (dir / "none") + "\n",
         70},
    };
    for (const ReasonCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.route.empty()) writeRoute(c.route);
        // The statement runs in a child process, so the hooks and the changed routeFile are gone
        // when the next case starts. The hooks must be set before route(), which ends the process.
        // The empty pattern accepts any output, so just the exit code is compared.
        EXPECT_EXIT(
            {
                test::withOutputOnStderr();
                // Only the dying child loses its route file.
                if (c.route.empty()) config_->routeFile = Str255(dir / "no-such.cfg");
                setEndHooks(EndHooks{[](EndReason reason) { return reason == EndReason::configuration ? 78 : 70; },
                                     nullptr});
                route();
            },
            ::testing::ExitedWithCode(c.exitCode), "");
    }
}

TEST_F(EffectsTest, CheckReadsEverySection)
{
    writeFile(dir / "names.lst", "anna\n");
    const std::string sound = "; first\nCONFIG = a\nFROM = %" + (dir / "names.lst") + "\nTO = *\nSIZE = 1M\n"
                              "ACTION = POP3\nTARGET = %" + (dir / "names.lst") + "\nCONFIG = b\nXLAT = koi\n"
                              "ACTION = EXEC\nTARGET = %not-a-list\nCONFIG = c\nSTOP = x\n";
    writeRoute(sound);
    EXPECT_EQ(checkRouteFile(), 3);
    EXPECT_TRUE(recording.calls.empty());

    struct CheckCase {
        const char* name;
        std::string tail;   // a fourth section
        std::string text;
    };
    const CheckCase cases[] = {
        {"badSizeLast", "CONFIG = d\nSIZE = 5G\n", " - error in line 15: SIZE \"5G\" is not a size\r\n"},
        {"badActionLast", "CONFIG = d\nACTION = FAX\n", " - error in line 15: ACTION \"FAX\" is not an action\r\n"},
        {"targetListOfPop3", "CONFIG = d\nACTION = POP3\nTARGET = %" + (dir / "none.lst") + "\n",
         "Cannot open file " + (dir / "none.lst")},
        {"actionResetsPerSection", "CONFIG = d\nTARGET = %" + (dir / "none.lst") + "\nXLAT = bad\n",
         " - error in line 16: XLAT \"bad\" is not a translation table\r\n"},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeRoute(sound + c.tail);
        // The check does not return from these files, so the result is discarded. The expected
        // text is used as a regular expression and may match anywhere in the child's output.
        EXPECT_EXIT(
            {
                test::withOutputOnStderr();
                (void)checkRouteFile();
            },
            ::testing::ExitedWithCode(3), c.text);
    }
}

}  // namespace
}  // namespace qp
