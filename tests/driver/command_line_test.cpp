/*
 * Drives the command-line parser with whole argument vectors and checks the shared settings it
 * leaves behind, the usage exit and the fatal exit. Each case goes through Argv, which builds a
 * C-style argv, into parseCommandLine; results are read back from runSettings(), and cases that
 * end the process run through parseQuietly in a death-test child. The fixture moves into a
 * temporary directory, so relative address-file names in the words resolve there. The last tests
 * call the word splitter, the version and help scan and the program-folder setup directly.
 */
#include "driver/command_line.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qp_version.hpp"
#include "codepage/codepage.hpp"
#include "config/main_config.hpp"
#include "support/system.hpp"
#include "tests/common/test_util.hpp"

namespace qp {
namespace {

using test::TempDir;
using test::writeFile;

// An argv for the words (program name first).
class Argv {
public:
    // The program name goes in before any pointer is taken, because the insertion moves the
    // strings and would leave earlier pointers dangling. The pointers lead into the strings' own
    // buffers, so an Argv is used in place and its words do not change afterwards.
    explicit Argv(std::vector<std::string> words) : words_(std::move(words))
    {
        words_.insert(words_.begin(), "quillpost");
        for (std::string& word : words_) pointers_.push_back(word.data());
        // argv[argc] is null, as it is for main. argc() counts words_ and so leaves this entry
        // out: the word "in" gives an argc of 2 and three pointers.
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

// The Argv is gone once this returns, so what the tests then read from runSettings() must not
// point into the words.
void parse(std::vector<std::string> words)
{
    Argv argv(std::move(words));
    parseCommandLine(argv.argc(), argv.argv());
}

// For the death tests: the usage text and fatal reports go to /dev/null in
// the dying child, keeping the test output readable.
void parseQuietly(std::vector<std::string> words)
{
    // Descriptor 1 itself is replaced, which silences output however it reaches standard output.
    // That lasts for the life of the process, so this function is called only inside EXPECT_EXIT,
    // whose statement runs in a child.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
    // Should the parse accept the line and return, the death test fails, because EXPECT_EXIT wants
    // the statement itself to end the process.
    parse(std::move(words));
}

std::string addresses(const AddressList& list)
{
    std::string text;
    // The comma goes in front of every address after the first, as in "a@x,b@y". An empty list
    // gives "", which equals the default in Expected.
    for (const AddressRecord& record : list) text += (text.empty() ? "" : ",") + record.address.str();
    return text;
}

// The expected code comes from parseXlat itself, so the Settings cases check that -e stores the
// code of that word, not which code it is. An unknown word fails the test but does not stop it.
XlatCode xlat(const char* word)
{
    XlatCode code = kXlatAbsent;
    EXPECT_TRUE(parseXlat(word, code)) << word;
    return code;
}

// The settings a case checks, as one comparable text.
struct Expected {
    // A case names only the fields it sets. The others keep these defaults and are compared too,
    // so each case also checks that nothing else was set.
    std::string config{};
    std::string filename{};
    std::string filename2{};
    std::string cfgName{};
    std::string subject{};
    std::string from{};
    std::string to{};
    std::string flags{};  // letters of the set flags: k l b w n
    XlatCode encoding = kXlatAbsent;
};

// The letters come in this fixed order whatever the order of the words: "-l -K" still gives "kl".
// The -0 switch has no letter; ZeroIsSetOnlyWhereAnOptionStands covers it.
std::string flagLetters(const RunSettings& s)
{
    std::string letters;
    if (s.killMessages) letters += 'k';
    if (s.listMode) letters += 'l';
    if (s.buildMode) letters += 'b';
    if (s.weaselMode) letters += 'w';
    if (s.suppressLog) letters += 'n';
    return letters;
}

// -w reads its address file, so the parse runs in a directory holding the
// address files the cases name.
class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Saved before the chdir, because TearDown has to go back there. TempDir is a member and
        // is destroyed after TearDown, when the process has already left the directory.
        ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
        writeFile(dir / "ADDR.LST", "first@a.org\r\nsecond@b.org, third@c.org\r\n");
        writeFile(dir / "OTHER.LST", "other@x.org\r\nfourth@d.org\r\n");
        // With -w the first address becomes the sender and the rest the recipients. This file
        // yields no sender, and ONE.LST yields a sender but no recipient.
        writeFile(dir / "EMPTY.LST", "; nothing but a comment\r\n\r\n");
        writeFile(dir / "ONE.LST", "lonely@a.org\r\n");
        writeFile(dir / "RCPT.LST", "r1@a.org\r\nr2@b.org\r\n");
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(previous_), 0); }

    TempDir dir;
    char previous_[4096] = {};
};

TEST_F(CommandLineTest, Settings)
{
    // An option that takes a value takes the next word, even one that looks like an option: "-s -k
    // inbound" sets the subject to "-k" and leaves the kill flag off. Empty words are dropped
    // before that pairing, so "-s", "", "X" gives the subject "X". The first positional keeps its
    // spelling, while the later ones are upper-cased. With -w the addresses from the file replace
    // those given by -f and -t.
    struct Case {
        const char* name;
        std::vector<std::string> words;
        Expected expected;
    } cases[] = {
        {"positionals", {"Inbound", "msg.txt"}, {.config = "Inbound", .filename = "MSG.TXT"}},
        {"configOnly", {"inbound"}, {.config = "inbound"}},
        {"optionCase", {"-T", "Anna@Host", "-t", "bob@host", "inbound"},
         {.config = "inbound", .to = "Anna@Host,bob@host"}},
        {"wholeWordOptionsOnly", {"-kl", "-x"}, {.config = "-kl", .filename = "-X"}},
        {"firstPositionalMayLookLikeOption", {"-x", "file"}, {.config = "-x", .filename = "FILE"}},
        {"valueTakesAnyWord", {"-s", "-k", "inbound"}, {.config = "inbound", .subject = "-k"}},
        {"emptyWordDropped", {"-s", "", "X", "inbound"}, {.config = "inbound", .subject = "X"}},
        {"tabStaysInWord", {"-s", "a\tb", "in\tbound"}, {.config = "in\tbound", .subject = "a\tb"}},
        {"flags", {"-K", "-l", "-n", "-0", "inbound", "list.txt"},
         {.config = "inbound", .filename = "LIST.TXT", .flags = "kln"}},
        {"lastValueWins", {"-c", "one.cfg", "-C", "Two.cfg", "-s", "a", "-S", "B", "-e", "koi", "-E", "win", "in"},
         {.config = "in", .cfgName = "Two.cfg", .subject = "B", .encoding = xlat("win")}},
        {"addressesAccumulate", {"-f", "a@x", "-F", "b@y, c@z", "-t", "d@w", "-t", "%RCPT.LST", "in"},
         {.config = "in", .from = "a@x,b@y,c@z", .to = "d@w,r1@a.org,r2@b.org"}},
        {"encodingPair", {"-e", "KOI-WIN", "in"}, {.config = "in", .encoding = xlat("koi-win")}},
        {"buildDefaults", {"-b", "in", "body.txt"},
         {.config = "in", .filename = "BODY.TXT", .from = "Quillpost", .to = "postmaster", .flags = "b"}},
        {"buildKeepsGiven", {"-b", "-t", "x@y", "in", "body.txt"},
         {.config = "in", .filename = "BODY.TXT", .from = "Quillpost", .to = "x@y", .flags = "b"}},
        {"buildKeepsGivenSender", {"-b", "-f", "me@here", "in", "body.txt"},
         {.config = "in", .filename = "BODY.TXT", .from = "me@here", .to = "postmaster", .flags = "b"}},
        {"weasel", {"-t", "ignored@x", "-f", "ignored@y", "-w", "in", "msg", "addr.lst"},
         {.config = "in", .filename = "MSG", .filename2 = "ADDR.LST", .from = "first@a.org",
          .to = "second@b.org,third@c.org", .flags = "w"}},
        {"weaselLaterPositionalWins", {"in", "-w", "msg", "addr.lst", "other.lst"},
         {.config = "in", .filename = "MSG", .filename2 = "OTHER.LST", .from = "other@x.org",
          .to = "fourth@d.org", .flags = "w"}},
    };
    // All cases run in one process, so each parse must start from fresh settings. The case after
    // optionCase expects an empty recipient list although optionCase left two addresses there.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        parse(c.words);
        const RunSettings& s = runSettings();
        EXPECT_EQ(s.config.str(), c.expected.config);
        EXPECT_EQ(s.filename.str(), c.expected.filename);
        EXPECT_EQ(s.filename2.str(), c.expected.filename2);
        EXPECT_EQ(s.cfgName.str(), c.expected.cfgName);
        EXPECT_EQ(s.subject.str(), c.expected.subject);
        EXPECT_EQ(addresses(s.fromList), c.expected.from);
        EXPECT_EQ(addresses(s.toList), c.expected.to);
        EXPECT_EQ(flagLetters(s), c.expected.flags);
        EXPECT_EQ(s.encoding, c.expected.encoding);
    }
}

// The word -0 counts even after the positionals, but not when an option before it takes it as its
// value. The cases that expect false follow two that expect true, so they also show that the
// switch is reset by each parse.
TEST_F(CommandLineTest, ZeroIsSetOnlyWhereAnOptionStands)
{
    const struct {
        const char* name;
        std::vector<std::string> words;
        bool zero;
    } cases[] = {
        {"absent", {"in"}, false},
        {"option", {"-0", "in"}, true},
        {"afterThePositionals", {"in", "msg", "-0"}, true},
        {"valueOfC", {"-c", "-0", "in"}, false},
        {"valueOfT", {"-t", "-0", "in"}, false},
        {"valueOfF", {"-f", "-0", "in"}, false},
        {"valueOfS", {"-s", "-0", "in"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        parse(c.words);
        EXPECT_EQ(runSettings().zeroExitCode, c.zero);
    }
}

// Exit status 1 means the line itself cannot be used. In noConfig the -s takes "x" as the subject,
// which leaves no positional for the configuration. A third positional is accepted only once -w
// has been read: "in msg addr.lst -w" is refused here, while "in -w msg addr.lst" passes in
// Settings.
TEST_F(CommandLineTest, UnusableLinesShowUsage)
{
    struct Case {
        const char* name;
        std::vector<std::string> words;
    } cases[] = {
        {"noArguments", {}},
        {"onlyEmptyWords", {"", ""}},
        {"pendingValue", {"in", "-t"}},
        {"noConfig", {"-k", "-s", "x"}},
        {"listWithoutFile", {"-l", "in"}},
        {"weaselWithoutAddressFile", {"-w", "in", "msg"}},
        {"thirdPositionalBeforeWeasel", {"in", "msg", "addr.lst", "-w"}},
        {"thirdPositionalWithoutWeasel", {"in", "msg", "addr.lst"}},
        {"rejectedEncoding", {"-e", "KOI8", "in"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty pattern matches whatever the child writes to standard error, so the exit
        // status alone decides.
        EXPECT_EXIT(parseQuietly(c.words), ::testing::ExitedWithCode(1), "");
    }
}

// These lines are well formed, so they end with the fatal status 3 and not with the usage status
// 1.
TEST_F(CommandLineTest, WeaselAddressFileProblemsAreFatal)
{
    EXPECT_EXIT(parseQuietly({"-w", "in", "msg", "empty.lst"}), ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(parseQuietly({"-w", "in", "msg", "one.lst"}), ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(parseQuietly({"-w", "in", "msg", "missing.lst"}), ::testing::ExitedWithCode(3), "");
}

TEST_F(CommandLineTest, NamesKeepTheCallersSpellingBesideTheUpperCasedOne)
{
    writeFile(dir / "addr.lst", "mine@a.org\r\nrcpt@b.org\r\n");
    parse({"-w", "in", "Msg.txt", "addr.lst"});
    const RunSettings& s = runSettings();
    EXPECT_EQ(s.filename.str(), "MSG.TXT");
    EXPECT_EQ(s.filenameAsTyped.str(), "Msg.txt");
    EXPECT_EQ(s.filename2.str(), "ADDR.LST");
    EXPECT_EQ(s.filename2AsTyped.str(), "addr.lst");
    // The caller's address file, not the ADDR.LST beside it.
    EXPECT_EQ(addresses(s.fromList), "mine@a.org");
    EXPECT_EQ(addresses(s.toList), "rcpt@b.org");
}

TEST_F(CommandLineTest, NamesLongerThanANameAreNeverCut)
{
    // Each would name a different (existing) file once cut to 255 bytes.
    const std::string cut(255, 'n');
    // The file with the cut name holds a sender and a recipient, so a name cut from 256 to 255
    // bytes would be read without complaint and the child would not end with status 3.
    writeFile(dir / cut, "first@a.org\r\nsecond@b.org\r\n");
    const std::string longName = cut + "x";
    const struct {
        const char* name;
        std::vector<std::string> words;
    } cases[] = {
        {"pattern", {"in", longName}},
        {"list", {"-l", "in", longName}},
        {"weaselMessage", {"-w", "in", longName, "addr.lst"}},
        {"weaselAddresses", {"-w", "in", "msg", longName}},
        {"toFile", {"-t", "%" + longName, "in", "msg"}},
        {"configFile", {"-c", longName, "in", "msg"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(parseQuietly(c.words), ::testing::ExitedWithCode(3), "");
    }
}

// argCount() leaves out the program name in words[0] and the dropped empty word: four words go in
// and 3 are counted. Spaces and quotes inside a word are kept as they are. A word of 300 bytes is
// cut to 255 here.
TEST(SplitCommandLine, WordsAreTheArguments)
{
    const std::string longWord(300, 'w');
    Argv argv({"a b", "", "\"q\"", longWord});
    const ArgumentVector words = splitCommandLine(argv.argc(), argv.argv());
    ASSERT_EQ(words.argCount(), 3u);
    EXPECT_EQ(words.words[0].str(), "quillpost");
    EXPECT_EQ(words.words[1].str(), "a b");
    EXPECT_EQ(words.words[2].str(), "\"q\"");
    EXPECT_EQ(words.words[3].str(), longWord.substr(0, 255));

    // With no arguments there is no program name to leave out either; the count must still be 0,
    // and the null argv must not be read.
    EXPECT_EQ(splitCommandLine(0, nullptr).argCount(), 0u);
}

// --version, --help and -h are answered wherever they stand, except as the
// value of an option; the first one counts.
TEST(InfoRequest, WordsThatAskForTheVersionOrHelp)
{
    // Words are compared whole and in any case, so "--HELP" counts and "--versions" does not. The
    // scan has to know which options take a value: in "-s --help" the word belongs to -s, but -k
    // takes none, so "-k -h" asks for help.
    struct Case {
        std::vector<std::string> words;
        InfoRequest expected;
    } cases[] = {
        {{"--version"}, InfoRequest::version},
        {{"--HELP"}, InfoRequest::help},
        {{"-h"}, InfoRequest::help},
        {{"-H", "--version"}, InfoRequest::help},
        {{"-k", "inbound", "--Version"}, InfoRequest::version},
        {{"-s", "--help", "inbound"}, InfoRequest::none},
        {{"-c", "-h", "-t", "--version", "inbound"}, InfoRequest::none},
        {{"-k", "-h"}, InfoRequest::help},
        {{"inbound", "--versions"}, InfoRequest::none},
        {{}, InfoRequest::none},
    };
    for (Case& c : cases) {
        Argv argv(c.words);
        EXPECT_EQ(infoRequest(argv.argc(), argv.argv()), c.expected) << ::testing::PrintToString(c.words);
    }
}

// An installed build looks in its configuration folder where the program's
// own folder would be; a build without one keeps the program's folder.
TEST(InitProgram, TheProgramFolderIsTheConfigurationFolderOfAnInstalledBuild)
{
    initProgram();
    // The build fixes kConfigDir, so a given build runs just one of these two branches.
    if (kConfigDir.empty()) {
        EXPECT_EQ(programDir().str(), programDirectory().str());
    } else {
        EXPECT_EQ(programDir().str(), std::string(kConfigDir));
    }
}

}  // namespace
}  // namespace qp
