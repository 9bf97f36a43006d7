// The processing cycle, with the route pass replaced by a recorder: which
// passes run, what each one sees, the log switch, nesting and deletion.
#include "driver/cycle.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/scoped_config.hpp"
#include "tests/common/test_util.hpp"
#include "config/main_config.hpp"
#include "message/address.hpp"

namespace qp::test {
namespace {

// Holds copies of what a pass saw, because the tests read it after processMessage has returned,
// when the context of that pass is no longer at hand.
struct Pass {
    std::vector<std::string> recipients;
    bool headersChangedAtStart = false;
    bool writeLog = false;
    int depth = 0;
    bool sharesRecords = false;  // the view points at the records of `recipients`
};

class CycleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        listAddString(config->locals, "localhost");
        // The hook captures this fixture, so TearDown has to remove it before the fixture is
        // destroyed.
        setRoutePassHook([this](MessageContext& context) {
            Pass pass;
            for (const AddressRecord* record : context.passRecipients) pass.recipients.push_back(record->address.str());
            pass.headersChangedAtStart = context.headersChanged;
            pass.writeLog = context.writeLog;
            pass.depth = nestingDepth();
            for (const AddressRecord* record : context.passRecipients) {
                bool found = false;
                // Compares the places of the records, not their texts: a copy with the same
                // address would not count as shared.
                for (const AddressRecord& own : context.recipients) found = found || &own == record;
                pass.sharesRecords = found;
            }
            // Recorded before duringPass runs, because duringPass may route further messages whose
            // passes land in the same list. The outer pass therefore comes first, and the flag it
            // recorded is the one it started with.
            passes.push_back(pass);
            if (duringPass) duringPass(context);
        });
    }
    void TearDown() override
    {
        setRoutePassHook(nullptr);
        // Every cycle, a refused one included, must have given back its nesting level by the end
        // of the test.
        EXPECT_EQ(nestingDepth(), 0);
    }

    // The headers passed in must end with a line end, since the one added here makes the blank
    // line before the body. The two default To: addresses are the recipients a cycle finds when
    // none are given. The same name used twice overwrites the file.
    std::string message(const std::string& name, const std::string& headers = "From: joe@host1\r\nTo: anna@host2, bob@host3\r\n")
    {
        const std::string path = tmp / name;
        writeFile(path, headers + "\r\nbody\r\n");
        return path;
    }

    // An empty recipient list makes the cycle take its recipients from the message headers. The
    // request holds only pointers to the lists, which is enough because processMessage does all
    // its work before it returns.
    void run(const std::string& file, const AddressList& recipients, bool kill = false, bool suppressLog = false,
             const std::string& config = "inbound")
    {
        MessageRequest request;
        request.config = config;
        request.givenSenders = &noAddresses;
        request.givenRecipients = &recipients;
        request.messageFile = file;
        request.killMessages = kill;
        request.suppressLog = suppressLog;
        processMessage(request);
    }

    TempDir tmp;
    ScopedMainConfig config;
    AddressList noAddresses;
    std::vector<Pass> passes;
    // Optional extra step of a pass; while empty it is skipped. It stays set from one run to the
    // next within a test, so a test that wants a plain run afterwards has to clear it.
    std::function<void(MessageContext&)> duringPass;
};

// Three given recipients make three passes of one recipient each, and the To: addresses of the
// message appear in none of them. The passes belong to one cycle, so the depth stays 1.
TEST_F(CycleTest, GivenRecipientsGetOnePassEach)
{
    AddressList given;
    parseAddressList(given, "one@a, two@b, three@c");
    run(message("m1"), given);
    // ASSERT and not EXPECT, because the loop below indexes passes and must not run on a shorter
    // list.
    ASSERT_EQ(passes.size(), 3u);
    const char* expected[] = {"one@a", "two@b", "three@c"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(passes[i].recipients, std::vector<std::string>{expected[i]}) << "pass " << i;
        EXPECT_TRUE(passes[i].sharesRecords) << "pass " << i;
        EXPECT_EQ(passes[i].depth, 1);
    }
    EXPECT_EQ(given.size(), 3u) << "the caller's list is left alone";
}

// The counterpart of the test above: without given recipients, both To: addresses share a single
// pass.
TEST_F(CycleTest, HeaderRecipientsGetOnePassSeeingAll)
{
    run(message("m1"), noAddresses);
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_EQ(passes[0].recipients, (std::vector<std::string>{"anna@host2", "bob@host3"}));
    EXPECT_TRUE(passes[0].sharesRecords);
}

TEST_F(CycleTest, PerRecipientPassesStartFromTheAnalysedHeaderState)
{
    AddressList given;
    parseAddressList(given, "one@a, two@b, three@c");
    // A pass that changes the flag either way must not hand that to the next.
    duringPass = [](MessageContext& context) { context.headersChanged = !context.headersChanged; };

    // The analysis leaves the flag clear for this message. The first pass turns it on, yet the
    // second must start with it off again.
    run(message("plain"), given);
    ASSERT_EQ(passes.size(), 3u);
    for (const Pass& pass : passes) EXPECT_FALSE(pass.headersChangedAtStart);

    // An alias that rewrites the To: header leaves the analysis with the flag set.
    passes.clear();
    // The group contains anna@host2, which is in the default To: header, and that is what makes
    // the analysis change the header. The given recipients do not keep the headers from being
    // analysed. Now the passes turn the flag off, and each must still start with it on.
    AliasGroup group;
    listAddString(group, "new@x");
    listAddString(group, "anna@host2");
    config->aliases.add(std::move(group));
    run(message("aliased"), given);
    ASSERT_EQ(passes.size(), 3u);
    for (const Pass& pass : passes) EXPECT_TRUE(pass.headersChangedAtStart);
}

// The section name is compared in upper case with the stored entries as they stand. "InBound"
// becomes INBOUND and matches that entry, while an entry stored as "inbound" can match no section.
// The -n switch turns the log off whatever the list holds.
TEST_F(CycleTest, LogSwitch)
{
    struct Case {
        const char* label;
        std::vector<std::string> noLog;  // as stored by the configuration loader
        std::string config;
        bool suppressLog;
        bool writeLog;
    };
    const std::vector<Case> cases = {
        {"nothing set", {}, "inbound", false, true},
        {"-n", {}, "inbound", true, false},
        {"-n wins over a NOLOG that does not name it", {"OTHER"}, "inbound", true, false},
        {"NOLOG names the section", {"OTHER", "INBOUND"}, "inbound", false, false},
        {"section given in mixed case", {"INBOUND"}, "InBound", false, false},
        {"lower-case entry of a list file never equals", {"inbound"}, "inbound", false, true},
        {"other section", {"INBOUND"}, "outbound", false, true},
    };
    for (const Case& c : cases) {
        // The configuration lasts for the whole test, so entries of the previous case would
        // otherwise still switch the log off.
        listClear(config->noLog);
        for (const std::string& entry : c.noLog) listAddString(config->noLog, entry);
        passes.clear();
        run(message("m1"), noAddresses, false, c.suppressLog, c.config);
        ASSERT_EQ(passes.size(), 1u) << c.label;
        EXPECT_EQ(passes[0].writeLog, c.writeLog) << c.label;
    }
}

TEST_F(CycleTest, NoLogFromTheMainConfiguration)
{
    // Written in the configuration itself the name counts in any case; from
    // a list file only as written, and lower case never equals.
    writeFile(tmp / "nolog.lst", "outbound\r\nLOCAL\r\n");
    // The slash binds tighter than the plus signs, so the path of nolog.lst is built first and
    // then joined into the line.
    writeFile(tmp / "main.cfg", "NOLOG = InBound %" + tmp / "nolog.lst" + "\r\n");
    loadMainConfig(Str255(tmp / "main.cfg"));
    const std::vector<std::pair<std::string, bool>> cases = {
        {"inbound", false}, {"INBOUND", false}, {"outbound", true}, {"local", false}, {"other", true}};
    // Inside this loop config is the section name of the case and hides the fixture's
    // configuration of the same name.
    for (const auto& [config, writeLog] : cases) {
        passes.clear();
        run(message("m1"), noAddresses, false, false, config);
        ASSERT_EQ(passes.size(), 1u) << config;
        EXPECT_EQ(passes[0].writeLog, writeLog) << config;
    }
}

// An error message as error mail routes it; `kill` false keeps its file.
void routeErrorMessage(const std::string& file, bool kill = true)
{
    // One list serves as both senders and recipients, and it must outlive processMessage. Its
    // single address gives each nested cycle that is not refused exactly one pass.
    AddressList one;
    parseAddressList(one, "postmaster@localhost");
    MessageRequest request = errorMessageRequest("errors", one, one, file);
    request.killMessages = kill;
    processMessage(request);
}

// The callback has no stop of its own; the depth limit alone ends the recursion. The message top
// runs at depth 1, err0 at 2 and err1 at 3, and err2 is refused: three passes, but three nested
// files.
TEST_F(CycleTest, NestingRefusesTheFourthCycleAndDeletesItsFile)
{
    // Each pass routes an "error message" of its own, as error mail does.
    std::vector<std::string> nested;
    duringPass = [&](MessageContext&) {
        const std::string file = message("err" + std::to_string(nested.size()));
        // Added before the file is routed, because the number in the next name comes from the size
        // of this list. Adding it afterwards would give every nested message the name err0.
        nested.push_back(file);
        routeErrorMessage(file);
    };
    run(message("top"), noAddresses);
    ASSERT_EQ(passes.size(), 3u);
    EXPECT_EQ(passes[0].depth, 1);
    EXPECT_EQ(passes[1].depth, 2);
    EXPECT_EQ(passes[2].depth, 3);
    ASSERT_EQ(nested.size(), 3u);
    for (const std::string& file : nested) EXPECT_FALSE(fileExists(file)) << file << " (kill is on, refused or not)";
    EXPECT_TRUE(fileExists(tmp / "top"));

    // A refused message without kill stays; the next top-level one runs at depth 1.
    passes.clear();
    bool refusedRanNoPass = false;
    duringPass = [&](MessageContext&) {
        // Depths 1 and 2 each route one message further down; only at depth 3 is the refused one
        // tried. The flag starts out false, so the test also fails if depth 3 is never reached.
        if (nestingDepth() < 3) {
            routeErrorMessage(message("deeper" + std::to_string(nestingDepth())));
            return;
        }
        const std::size_t before = passes.size();
        routeErrorMessage(message("refused"), false);
        refusedRanNoPass = passes.size() == before;
    };
    run(message("top2"), noAddresses);
    EXPECT_TRUE(refusedRanNoPass);
    EXPECT_TRUE(fileExists(tmp / "refused"));
    // With the callback still set, the next message would nest again and record more than one
    // pass.
    duringPass = nullptr;
    passes.clear();
    run(message("next"), noAddresses);
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_EQ(passes[0].depth, 1);
}

// What the end-of-message hook saw: the message file still there, the
// passes done, and the depth it ran at.
struct MessageEnd {
    std::string file;
    bool fileThere = false;
    std::size_t passesBefore = 0;
    int depth = 0;
};
// Kept outside the fixture because recordMessageEnd is a plain function that captures nothing.
std::vector<MessageEnd> messageEnds;
// Read by the hook without a null check, so it must be set before a message is run with the hook
// in place. It points into a fixture and is good only for as long as that test runs.
const std::vector<Pass>* observedPasses = nullptr;

void recordMessageEnd(MessageContext& context)
{
    messageEnds.push_back(MessageEnd{context.messageFile.str(), fileExists(context.messageFile.str()),
                                     observedPasses->size(), nestingDepth()});
}

// The hook runs once per message, not once per pass. Two given recipients make two passes, and
// each routes one nested message with one pass, hence the 4 passes counted when it is called.
TEST_F(CycleTest, MessageEndHookRunsForTopLevelMessagesBeforeDeletion)
{
    messageEnds.clear();
    observedPasses = &passes;
    setMessageEndHook(recordMessageEnd);
    // Each top-level pass routes one nested message, as error mail does.
    duringPass = [&](MessageContext&) {
        if (nestingDepth() == 1) routeErrorMessage(message("err"));
    };
    AddressList given;
    parseAddressList(given, "one@a, two@b");
    const std::string file = message("top");
    run(file, given, true);
    setMessageEndHook(nullptr);
    run(message("unhooked"), noAddresses, true);

    ASSERT_EQ(messageEnds.size(), 1u) << "nested cycles do not call it, and nothing after it is removed";
    EXPECT_EQ(messageEnds[0].file, file);
    EXPECT_TRUE(messageEnds[0].fileThere);
    EXPECT_EQ(messageEnds[0].passesBefore, 4u) << "both passes and their nested ones ran first";
    EXPECT_EQ(messageEnds[0].depth, 1);
    EXPECT_FALSE(fileExists(file)) << "deleted after the hook";
}

// Both runs ask for deletion, yet the file stays: the early return comes before the step that
// deletes.
TEST_F(CycleTest, EmptyConfigOrFileReturnsAtOnce)
{
    const std::string file = message("m1");
    run(file, noAddresses, true, false, "");
    run("", noAddresses, true);
    EXPECT_TRUE(passes.empty());
    EXPECT_TRUE(fileExists(file));
}

TEST_F(CycleTest, KillDeletesTheFileAfterThePasses)
{
    AddressList given;
    parseAddressList(given, "one@a, two@b");
    std::vector<bool> presentDuringPass;
    duringPass = [&](MessageContext& context) { presentDuringPass.push_back(fileExists(context.messageFile.str())); };

    const std::string kept = message("kept");
    run(kept, given, false);
    EXPECT_TRUE(fileExists(kept));

    const std::string killed = message("killed");
    run(killed, given, true);
    EXPECT_FALSE(fileExists(killed));
    // Two passes for each of the two files. A deletion after the first pass of the killed message
    // would make the last entry false.
    EXPECT_EQ(presentDuringPass, (std::vector<bool>{true, true, true, true}));
}

}  // namespace
}  // namespace qp::test
