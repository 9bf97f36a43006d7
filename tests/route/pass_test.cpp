// The route pass: the route file's sections and line errors and the rule
// decision, driven with real route files and observed through an EXEC
// recorder and the pass's log record.
#include "route/route.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/scoped_config.hpp"
#include "tests/common/test_util.hpp"
#include "tests/route/route_fixture.hpp"
#include "config/main_config.hpp"

namespace qp {
namespace {

using test::RouteFixture;
using test::writeFile;

class PassTest : public RouteFixture {
protected:
    // Call this after the pass: size is then the size the pass left behind, which can differ from
    // that of the message as it came in.
    std::string logOf(const std::string& label, const std::string& from, const std::string& to, bool bad) const
    {
        return "Cfg=" + label + " From=" + from + " To=" + to + " Size=" + std::to_string(size) +
               " Stat=" + (bad ? "Bad" : "Ok");
    }
};

struct RuleCase {
    const char* name;
    std::string section;                // lines after "CONFIG = inbound"
    std::vector<std::string> acted;     // recorder lines
    // The defaults describe a message that keeps its sender and its first recipient and is routed
    // without error. A case that sets bad has to spell out from and to as well, because the fields
    // are filled in order.
    std::string from = "joe@host1";     // log record
    std::string to = "anna@host2";
    bool bad = false;
};

// A target acts when the FROM test, the TO test and the size limit all pass. Several FROM lines
// before a TO are alternatives, and one match is enough. A TO with no FROM before it fails, but a
// target with no rule before it at all acts, with an empty %F. When no target applies, the record
// says Bad and names the first recipient. A target with no ACTION does nothing and still counts as
// applied.
TEST_F(PassTest, RuleDecisions)
{
    // An alias is written with the new address first, then the one it replaces. It takes effect
    // once the sender test has passed and before the recipient test, so TO = CAROL@* can match a
    // message sent to anna. It stays in force when that recipient test then fails: the next rule
    // sees carol.
    const std::string exec = "ACTION = EXEC\n";
    const std::string all = "FROM = *\nTO = *\n";
    // STOP ends the section when the target just before it applied. It is ignored after a target
    // whose rule failed, and also when an ACTION line stands between the two. The rule itself
    // outlives that ACTION line, so target b still acts there. A value of * for MASQUERADE or SIZE
    // cancels the earlier setting.
    const RuleCase cases[] = {
        {"everyMessage", exec + all + record("a"), {"a|joe@host1|anna@host2|"}},
        {"toWithoutFromNeverApplies", exec + "TO = *\n" + record("a"), {}, "joe@host1", "anna@host2", true},
        {"firstMatchingRecipient", exec + "FROM = *\nTO = *@ELSE.WHERE\n" + record("a"),
         {"a|joe@host1|bob@else.where|"}, "joe@host1", "bob@else.where"},
        {"fromLinesAddUp", exec + "FROM = nobody@x\nFROM = *@host1\nTO = *\n" + record("a"),
         {"a|joe@host1|anna@host2|"}},
        {"allRulesFail", exec + "FROM = nobody\nTO = *\n" + record("a") + "FROM = *\nTO = nobody\n" + record("b"),
         {}, "joe@host1", "anna@host2", true},
        {"stopAfterApplied", exec + all + record("a") + "STOP = here\n" + all + record("b"),
         {"a|joe@host1|anna@host2|"}},
        {"stopAfterFailedIsIgnored", exec + "FROM = nobody\nTO = *\n" + record("a") + "STOP = here\n" + all +
                                         record("b"),
         {"b|joe@host1|anna@host2|"}},
        {"stopAfterActionIsIgnored", exec + all + record("a") + exec + "STOP = here\n" + record("b"),
         {"a|joe@host1|anna@host2|", "b|joe@host1|anna@host2|"}},
        {"twoTargetsBothAct", exec + all + record("a") + record("b"),
         {"a|joe@host1|anna@host2|", "b|joe@host1|anna@host2|"}},
        {"twoTargetsNeitherActs", exec + "FROM = nobody\nTO = *\n" + record("a") + record("b"), {}, "joe@host1",
         "anna@host2", true},
        {"noActionYetStillApplies", all + "TARGET = anything\n", {}},
        {"nullTargetAppliesWithoutCopy", "ACTION = POP3\n" + all + "TARGET = null\n" + exec + record("b"), {}},
        {"targetBeforeAnyRule", exec + record("a", "%F %FROM %TO"), {"a||joe@host1|anna@host2|"}},
        {"aliasBeforeRecipientTest", "ALIAS = carol@host2 anna@host2\n" + exec + "FROM = *\nTO = CAROL@*\n" +
                                         record("a"),
         {"a|joe@host1|carol@host2|"}, "joe@host1", "carol@host2"},
        {"aliasStaysAfterFailedRecipientTest",
         "ALIAS = carol@host2 anna@host2\n" + exec + "FROM = *\nTO = nobody\n" + record("a") + all + record("b"),
         {"b|joe@host1|carol@host2|"}, "joe@host1", "carol@host2"},
        {"aliasWaitsForSenderTest",
         "ALIAS = carol@host2 anna@host2\n" + exec + "FROM = nobody\nTO = *\n" + record("a") +
             "FROM = *\nTO = CAROL@*\n" + record("b"),
         {"b|joe@host1|carol@host2|"}, "joe@host1", "carol@host2"},
        {"masquerade", "MASQUERADE = host9\n" + exec + all + record("a"), {"a|joe@host9|anna@host2|"},
         "joe@host9"},
        {"masqueradeCancelled", "MASQUERADE = host9\nMASQUERADE = *\n" + exec + all + record("a"),
         {"a|joe@host1|anna@host2|"}},
        {"recipientWithoutAtGetsDefaultDomain", exec + "FROM = *\nTO = CARL@*\n" + record("a"),
         {"a|joe@host1|carl@host2|"}, "joe@host1", "carl@host2"},
        {"sizeWithinLimit", "SIZE = 10K\n" + exec + all + record("a"), {"a|joe@host1|anna@host2|"}},
        {"sizeOverLimit", "SIZE = 20\n" + exec + all + record("a"), {}, "joe@host1", "anna@host2", true},
        {"sizeLimitLifted", "SIZE = 20\nSIZE = *\n" + exec + all + record("a"), {"a|joe@host1|anna@host2|"}},
        {"listFilePatterns", exec + "FROM = %senders.lst\nTO = *\n" + record("a"), {"a|joe@host1|anna@host2|"}},
    };
    // Patterns in the route file match in any letter case, as *@host1 does above, but those in a
    // list file are compared as written and must be in upper case. The text after the semicolon is
    // a comment.
    writeFile(dir / "senders.lst", "nobody@host1 ; written in lower case: never matches\nJOE@*\n");
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        recording.execs.clear();
        // The log is emptied too, so that logRecords() returns the record of this case alone.
        test::writeFile(dir / "route.log", "");
        // The sections before and after would match the message as well. If either were applied,
        // "other" or "later" would show up among the recorded lines.
        writeRoute("CONFIG = other\nFROM = *\nTO = *\nACTION = EXEC\n" + record("other") + "CONFIG = inbound\n" +
                   c.section + "CONFIG = later\n" + record("later"));
        // The three recipients serve different cases: anna is the first, bob is reached by his
        // domain alone, and carl has no domain and gets host2.
        routeRecorded("inbound", "From: joe@host1\r\nTo: anna@host2, bob@else.where, carl\r\n");
        EXPECT_EQ(recording.execs, c.acted);
        // A pass writes exactly one record, whether or not a target acted.
        EXPECT_EQ(logRecords(), std::vector<std::string>{logOf("inbound", c.from, c.to, c.bad)});
        EXPECT_EQ(errorRaised, c.bad);
        EXPECT_EQ(test::listDirectory(dir / "spool"), std::vector<std::string>{}) << "working copy left behind";
    }
}

// Without LOCALS the route pass has no default domain: a recipient written
// without one reaches the action as written, with no "@" added.
TEST_F(PassTest, RecipientWithoutAtKeepsItsFormWithoutLocals)
{
    // The recipient test passes on * here, so the plain name goes through to %TO unchanged.
    listClear(config_->locals);
    writeRoute("CONFIG = inbound\nACTION = EXEC\nFROM = *\nTO = *\n" + record("a"));
    routeRecorded("inbound", "From: joe@host1\r\nTo: carl\r\n");
    EXPECT_EQ(recording.execs, std::vector<std::string>{"a|joe@host1|carl|"});
    EXPECT_FALSE(errorRaised);
}

TEST_F(PassTest, SectionSelection)
{
    struct SectionCase {
        const char* name;
        std::string route;
        std::string section;             // the cycle's section name
        std::vector<std::string> acted;
        std::string label;               // after "Cfg="
    };
    const std::string rule = "ACTION = EXEC\nFROM = *\nTO = *\n";
    // Section names are compared without regard to letter case, but blanks count. The record shows
    // the name as the route file spells it, or "?" when the section is not found. Before the
    // section, lines are checked for their key and "=" but not for their values, so ACTION =
    // TELEPORT passes. Reading ends at the next CONFIG line, so "no equals here" and NOSUCHKEY do
    // no harm. That also makes the first of two equal names win.
    const SectionCase cases[] = {
        {"otherLetterCase", "CONFIG = InBound\n" + rule + record("a"), "inBOUND", {"a|joe@host1|anna@host2|"},
         "InBound"},
        {"otherSpacing", "CONFIG = in bound\n" + rule + record("a"), "inbound", {}, "?"},
        {"missingSection", "CONFIG = outbound\n" + rule + record("a"), "inbound", {}, "?"},
        {"firstOfTwoSameNames",
         "CONFIG = inbound\n" + rule + record("a") + "CONFIG = INBOUND\n" + rule + record("b") + "no equals here\n",
         "inbound", {"a|joe@host1|anna@host2|"}, "inbound"},
        {"errorsAfterSectionUnread", "CONFIG = inbound\n" + rule + record("a") + "CONFIG = next\nNOSUCHKEY = 1\n",
         "inbound", {"a|joe@host1|anna@host2|"}, "inbound"},
        {"valuesOutsideUnchecked", "CONFIG = before\nACTION = TELEPORT\nSIZE = 1Q\nCONFIG = inbound\n" + rule +
                                       record("a"),
         "inbound", {"a|joe@host1|anna@host2|"}, "inbound"},
    };
    for (const SectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        recording.execs.clear();
        test::writeFile(dir / "route.log", "");
        writeRoute(c.route);
        routeRecorded(c.section);
        EXPECT_EQ(recording.execs, c.acted);
        // No case here acts without success, so an empty acted list stands for Bad.
        EXPECT_EQ(logRecords(), std::vector<std::string>{logOf(c.label, "joe@host1", "anna@host2", c.acted.empty())});
    }
}

TEST_F(PassTest, RouteFileIsReadAnewForEveryPass)
{
    writeRoute("CONFIG = inbound\nACTION = EXEC\nFROM = *\nTO = *\n" + record("first"));
    route();
    // The same file is overwritten between the passes. If the first contents were kept in memory,
    // "first" would appear twice.
    writeRoute("CONFIG = inbound\nACTION = EXEC\nFROM = *\nTO = *\n" + record("second"));
    route();
    EXPECT_EQ(acted(), (std::vector<std::string>{"first|joe@host1|anna@host2|", "second|joe@host1|anna@host2|"}));
}

TEST_F(PassTest, WorkingCopyGrowingPastTheLimit)
{
    // The message itself fits; the masqueraded From line makes the copy too
    // big, so the rule does not apply and the next one sees the new size.
    const std::string headers = "From: joe@host1\r\nTo: anna@host2\r\n";
    // The limit equals the size of the message, 33 + 2 + 8 = 43 bytes, so the first size test just
    // passes. The masquerade replaces the 5 bytes of host1 by 28, and the From line alone then
    // takes the copy 23 bytes over.
    const std::int64_t messageSize = static_cast<std::int64_t>(headers.size() + 2 + 8);
    writeRoute("CONFIG = inbound\nSIZE = " + std::to_string(messageSize) +
               "\nMASQUERADE = a-much-longer-domain.example\nACTION = EXEC\nFROM = *\nTO = *\n" + record("a") +
               "SIZE = *\nFROM = *\nTO = *\n" + record("b"));
    route("inbound", headers);
    EXPECT_GT(size, messageSize);
    // SIZE = * lifts the limit ahead of the second rule, while the masquerade is still in force
    // and shows in the sender.
    EXPECT_EQ(acted(), std::vector<std::string>{"b|joe@a-much-longer-domain.example|anna@host2|"});
}

// A main configuration without CONFIGFILE: loading it makes programDir()
// its directory, and the route file is QUILLPS2.CFG there.
TEST_F(PassTest, DefaultRouteFileIsInTheProgramDirectory)
{
    const test::ScopedMainConfig scoped;
    test::makeDirectory(dir / "etc");
    writeFile(dir / "etc/main.cfg", "SPOOLDIR = " + (dir / "spool") + "\n");
    loadMainConfig(Str255(dir / "etc/main.cfg"));
    // The load above runs before this file exists, so it cannot depend on the route file being
    // there.
    writeFile(dir / "etc/QUILLPS2.CFG", "CONFIG = inbound\nACTION = EXEC\nFROM = *\nTO = *\n" + record("a"));
    route();
    EXPECT_EQ(mainConfig().routeFile, dir / "etc/QUILLPS2.CFG");
    EXPECT_EQ(acted(), std::vector<std::string>{"a|joe@host1|anna@host2|"});
}

struct FatalCase {
    const char* name;
    std::string route;
    int line;
    // Characters with a meaning in regular expressions need a backslash here, as the * in the
    // first case has.
    std::string reason;  // a regular expression
};

TEST_F(PassTest, RouteFileErrorsNameTheLine)
{
    const FatalCase cases[] = {
        {"noEqualsBeforeSection", "; comment\nCONFIG = other\nFROM *\nCONFIG = inbound\n", 3, "no \"=\" in \"FROM \\*\""},
        {"unknownKeyBeforeSection", "CONFIG = other\n\nDESTINATION = x\nCONFIG = inbound\n", 3, "unknown key \"DESTINATION\""},
        {"emptyValue", "CONFIG = inbound\nFROM =   ; nothing\n", 2, "FROM has no value"},
        {"unknownKeyInside", "CONFIG = inbound\nFROM = *\nTOO = *\n", 3, "unknown key \"TOO\""},
        {"badAction", "CONFIG = inbound\nACTION = MAIL\n", 2, "ACTION \"MAIL\" is not an action"},
        {"badXlat", "CONFIG = inbound\nXLAT = KOI8\n", 2, "XLAT \"KOI8\" is not a translation table"},
        {"badXlatUtf", "CONFIG = inbound\nFROM = *\nXLAT = UTF-8\n", 3, "XLAT \"UTF-8\" is not a translation table"},
        {"sizeWithUnit", "CONFIG = inbound\nSIZE = 10KB\n", 2, "SIZE \"10KB\" is not a size"},
        {"sizeNotNumber", "CONFIG = inbound\nSIZE = lots\n", 2, "SIZE \"lots\" is not a size"},
        {"noEqualsInsideAfterRules", "CONFIG = inbound\nACTION = EXEC\nFROM = *\nTO = *\nTARGET = /bin/true\nSTOP\n",
         6, "no \"=\" in \"STOP\""},
    };
    for (const FatalCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeRoute(c.route);
        const std::string expected = "Config file " + (dir / "route.cfg") + " - error in line " +
                                     std::to_string(c.line) + ": " + c.reason + "\r\n";
        // The pattern is matched against the child's standard error, so the output has to be sent
        // there before route() runs. No end hooks are set here, and a configuration error then
        // exits with 3.
        EXPECT_EXIT(
            {
                test::withOutputOnStderr();
                route();
            },
            ::testing::ExitedWithCode(3), expected);
    }
}

// Effects that keep the bytes of each working copy and do nothing else.
class CopyKeeper final : public RouteEffects {
public:
    Str255 writeWorkingCopy(MessageContext& context, TableNumber translation, CodePage targetPage,
                            CopyUse /*use*/) override
    {
        // The real function makes the copy, so the test sees the translation that a delivery would
        // get.
        const Str255 name = qp::readOnlyWorkingCopy(context, translation, targetPage);
        // The bytes are read at once, because the pass removes its working copies before it
        // returns.
        copies.push_back(test::readFile(name.str()));
        // When nothing has to be translated, the function hands back the message file's own name
        // instead of making a new file.
        shared.push_back(name == context.messageFile);
        return name;
    }
    void deliverToMailbox(const Str255&, const Delivery&) override {}
    void spoolToDirectory(const Str255&, int, const Delivery&) override {}
    // 0 is the result for success, so a program target would raise no error.
    std::uint32_t runProgram(const Str255&, const std::vector<std::string>&) override { return 0; }
    void postSemaphore(const Str255&) override {}
    void reportDeliveryError(MessageContext& context, const Str255&, FailureKind) override
    {
        // The flag must still be set, or a failed pass would look like a good one.
        context.errorRaised = true;
    }

    std::vector<std::string> copies;
    // Filled together with copies: the same index means the same call.
    std::vector<bool> shared;  // the copy was the message file itself
};

TEST_F(PassTest, EachTextPartIsTranslatedWithItsOwnCharset)
{
    // KOI8-R, Windows-1251 and IBM 866 "При", and the multipart's own
    // charset, which names nothing.
    const std::string koi = "\xf0\xd2\xc9";
    const std::string win = "\xcf\xf0\xe8";
    const std::string alt = "\x8f\xe0\xa8";
    const std::string utf = "\xd0\x9f\xd1\x80\xd0\xb8";
    // The third part has no Content-Type line, so it shows what happens to text without a declared
    // charset.
    const auto multipart = [](const std::string& a, const std::string& b, const std::string& c) {
        return "--b\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\n" + a +
               "\r\n--b\r\nContent-Type: text/plain; charset=windows-1251\r\n\r\n" + b +
               "\r\n--b\r\n\r\n" + c + "\r\n--b--\r\n";
    };
    const std::string headers = "From: joe@host1\r\nTo: anna@host2\r\n"
                                "Content-Type: multipart/mixed; boundary=b; charset=ibm866\r\n";
    struct Case {
        const char* label;
        std::string mainXlat;
        std::string routeXlat;
        XlatCode encoding;
        std::string body;  // the copy's body; empty: the copy is the message itself
    };
    // The text is taken by value and translated in place, so the caller's string stays as it was.
    // The cases use this for bytes that are read in a page other than their own.
    const auto tr = [](TableNumber table, std::string text) {
        translateBuffer(table, text.data(), text.size());
        return text;
    };
    // The copy's body: the three parts with their labels.
    const auto copied = [](const std::string& labelA, const std::string& a, const std::string& labelB,
                           const std::string& b, const std::string& labelC, const std::string& c) {
        // An empty name leaves out the whole Content-Type line. The blank line that ends the
        // part's headers is added by the caller and stays.
        const auto label = [](const std::string& name) {
            return name.empty() ? std::string() : "Content-Type: text/plain; charset=" + name + "\r\n";
        };
        return "--b\r\n" + label(labelA) + "\r\n" + a + "\r\n--b\r\n" + label(labelB) + "\r\n" + b +
               "\r\n--b\r\n" + label(labelC) + "\r\n" + c + "\r\n--b--\r\n";
    };
    // A single page converts the labelled parts, each from its own charset, and leaves the
    // unlabelled part alone. A table, or a page together with -e, ignores the labels: every part
    // is read in the source page and gets the target's label. The Windows-1251 part is then read
    // as KOI8-R and comes out as other letters, which is why tr() supplies the expected bytes. The
    // route's XLAT wins over the main one. Input that is not valid UTF-8 gives a "?" for each of
    // its three bytes here.
    const Case cases[] = {
        {"a single page translates each part from its own page", "ALT", "", kXlatAbsent,
         copied("IBM866", alt, "IBM866", alt, "", koi)},
        {"the route's single page", "ALT", "WIN", kXlatAbsent,
         copied("windows-1251", win, "windows-1251", win, "", koi)},
        {"a table overrides the declarations and covers the unlabelled part", "KOI-WIN", "", kXlatAbsent,
         copied("windows-1251", win, "windows-1251", tr(TableNumber::koiWin, win), "windows-1251", win)},
        {"-e names the page the text is in", "ALT", "", XlatCode::ofPage(KOI),
         copied("IBM866", alt, "IBM866", tr(TableNumber::koiAlt, win), "IBM866", alt)},
        {"the route's single page UTF", "ALT", "utf", kXlatAbsent, copied("utf-8", utf, "utf-8", utf, "", koi)},
        {"-e names the page the text is in, UTF among them", "UTF", "", XlatCode::ofPage(KOI),
         copied("utf-8", utf, "utf-8", "\xd0\xbe\xd0\x9f\xd0\xa5", "utf-8", utf)},
        {"a table out of UTF-8", "", "UTF-WIN", kXlatAbsent, copied("windows-1251", "???", "windows-1251", "???",
                                                                 "windows-1251", "???")},
        {"-e alone translates nothing", "", "", XlatCode::ofPage(KOI), ""},
        {"-e NONE translates nothing", "KOI-WIN", "", kXlatNone, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        XlatCode xlat;
        if (!c.mainXlat.empty()) {
            ASSERT_TRUE(parseXlat(c.mainXlat, xlat));
        }
        // Assigned in every case, also when mainXlat is empty, so that no case inherits the table
        // of the one before.
        config_->xlat = xlat;
        writeRoute("CONFIG = inbound\n" + (c.routeXlat.empty() ? "" : "XLAT = " + c.routeXlat + "\n") +
                   "FROM = *\nTO = *\nACTION = SPOOL\nTARGET = " + (dir / "drop") + "\n");
        MessageContext context;
        analyse(context, headers, multipart(koi, win, koi));
        context.encoding = c.encoding;
        // A new keeper for each case: one SPOOL target must ask for exactly one copy, and the
        // ASSERT on that count protects the index 0 below.
        CopyKeeper keeper;
        routeMessage(context, keeper, nullptr);
        ASSERT_EQ(keeper.copies.size(), 1u);
        const std::string& copy = keeper.copies[0];
        if (c.body.empty()) {
            // With nothing to translate, the copy must be the message file itself, and there is no
            // separate body to compare.
            EXPECT_TRUE(keeper.shared[0]);
            continue;
        }
        // The first empty line ends the message's own headers. The parts have empty lines too, but
        // they come later.
        const std::size_t at = copy.find("\r\n\r\n");
        ASSERT_NE(at, std::string::npos);
        // The message's headers must come through unchanged, including the multipart's own
        // charset=ibm866, which is neither used nor relabelled.
        EXPECT_EQ(copy.substr(0, at + 4), headers + "\r\n");
        EXPECT_EQ(copy.substr(at + 4), c.body);
    }
}

TEST_F(PassTest, MissingRouteFileIsFatal)
{
    // The exit code is the same 3 as for a bad line, but the message has no line number, since
    // nothing could be read.
    EXPECT_EXIT(
        {
            test::withOutputOnStderr();
            // Only the dying child loses its route file.
            config_->routeFile = Str255(dir / "no-such.cfg");
            route();
        },
        ::testing::ExitedWithCode(3), "Error opening config file " + (dir / "no-such.cfg"));
}

}  // namespace
}  // namespace qp
