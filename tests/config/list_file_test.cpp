/*
 * Checks how list files and the words of list settings become text lists and alias groups. Each
 * test writes its files to a temporary directory that also serves as the program directory, loads
 * them and compares the result as plain strings. A lone star is either an ordinary entry or a
 * switch, depending on whether the caller passes a flag for it. Failures end the process, so they
 * are tested in a child process by exit code and message.
 */
#include "config/list_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/scoped_config.hpp"
#include "tests/common/test_util.hpp"

namespace qp {
namespace {

using test::StandardInputFrom;
using test::TempDir;
using test::withOutputOnStderr;
using test::writeFile;

// Copies the entries into standard strings, so that gtest can compare whole lists and print them
// when they differ.
std::vector<std::string> texts(const TextList& list)
{
    return {list.begin(), list.end()};
}

std::vector<std::vector<std::string>> groupsOf(const AliasGroups& groups)
{
    std::vector<std::vector<std::string>> result;
    for (const AliasGroup& group : groups) result.push_back(texts(group));
    return result;
}

class ListFileTest : public ::testing::Test {
protected:
    TempDir dir_;
    // Declared after dir_ because its initialiser uses the path of that directory; swapping the
    // two would read dir_ before it is constructed.
    test::ScopedMainConfig config_{dir_.path() + "/"};
};

struct StringsCase {
    const char* name;
    std::string content;
    std::vector<std::string> expected;
};

TEST_F(ListFileTest, StringsModeNormalisesLines)
{
    const StringsCase cases[] = {
        {"commentsAndBlanksOnly", "; nothing\n\n   \t\n;more\n", {}},
        {"emptyFile", "", {}},
        {"collapsedAndTrimmed", "a  b ;comment\n", {"a b"}},
        {"caseKeptOrderKept", "Zed\r\n\tanna@Example.ORG \r\nbob\n", {"Zed", "anna@Example.ORG", "bob"}},
        {"starIsOrdinaryWithoutSwitch", "*\n", {"*"}},
        {"lastLineWithoutEnd", "x\ny", {"x", "y"}},
    };
    for (const StringsCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir_ / "list.lst", c.content);
        // A new list for each case, since loading appends and would otherwise carry entries over
        // from the case before.
        TextList list;
        loadListFile(dir_ / "list.lst", list);
        EXPECT_EQ(texts(list), c.expected);
    }
}

TEST_F(ListFileTest, StarLineSetsTheSwitchInsteadOfAnEntry)
{
    // The star is recognised after trimming, so " * " counts. It sets the flag and adds no entry,
    // and the lines after it are still read.
    writeFile(dir_ / "users.lst", "john\n * \nmary\n");
    TextList users;
    bool scan = false;
    loadListFile(dir_ / "users.lst", users, &scan);
    EXPECT_TRUE(scan);
    EXPECT_EQ(texts(users), (std::vector<std::string>{"john", "mary"}));
}

TEST_F(ListFileTest, AppendsBehindExistingEntries)
{
    writeFile(dir_ / "more.lst", "b\n");
    TextList list;
    listAddString(list, "a");
    // The leading percent sign is optional for loadListFile: other tests pass the bare path and
    // get the same kind of result.
    loadListFile("%" + (dir_ / "more.lst"), list);
    EXPECT_EQ(texts(list), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ListFileTest, WordGroupsMakeOneGroupPerLine)
{
    // The type of the target picks the mode: with AliasGroups a line is split into words that form
    // one group. The comment line makes no group, not even an empty one, and a single word is a
    // group too.
    writeFile(dir_ / "alias.lst", "x y z\n; comment\n\tboss   chief\t\nsolo\n");
    AliasGroups groups;
    loadListFile("%" + (dir_ / "alias.lst"), groups);
    EXPECT_EQ(groupsOf(groups),
              (std::vector<std::vector<std::string>>{{"x", "y", "z"}, {"boss", "chief"}, {"solo"}}));
}

TEST_F(ListFileTest, RelativeNameFallsBackToProgramDir)
{
    const std::string name = "qp-list-only-in-programdir.lst";
    // A file of this name in the current directory would be found without the fallback, and the
    // test would no longer show that the program directory is searched.
    ASSERT_FALSE(test::fileExists(name));
    writeFile(dir_ / name, "found\n");
    TextList list;
    loadListFile("%" + name, list);
    EXPECT_EQ(texts(list), std::vector<std::string>{"found"});
}

TEST_F(ListFileTest, EveryLineReachesTheCallbackInOrder)
{
    writeFile(dir_ / "lines.lst", "one\n;skip\n two  words \n");
    std::vector<std::string> seen;
    // The callback gets lines already cleaned: the comment line is skipped and "two  words"
    // arrives trimmed and with one blank.
    forEachListFileLine("%" + (dir_ / "lines.lst"), [&](const Str255& line) { seen.push_back(line.str()); });
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two words"}));
}

TEST_F(ListFileTest, EmptyNameDoesNothing)
{
    bool called = false;
    forEachListFileLine("", [&](const Str255&) { called = true; });
    EXPECT_FALSE(called);
}

TEST_F(ListFileTest, PercentAloneReadsStandardInput)
{
    writeFile(dir_ / "stdin.txt", "from stdin ; note\n\nsecond\n");
    TextList list;
    {
        // The inner block limits the replacement of standard input to this one load.
        StandardInputFrom input(dir_ / "stdin.txt");
        loadListFile("%", list);
    }
    EXPECT_EQ(texts(list), (std::vector<std::string>{"from stdin", "second"}));
}

TEST_F(ListFileTest, WordsOfASettingAreWordsOrListFiles)
{
    writeFile(dir_ / "more.lst", "m1\n*\nm2\n");
    // Settings are split at blanks, so the path of the temporary directory must not contain one.
    const std::string more = "%" + (dir_ / "more.lst");
    // The star line of more.lst shows both meanings: with a null flag it is the entry "*" between
    // m1 and m2, with a flag it sets the switch and leaves no entry. A list file's entries go
    // where its word stands, so "a %file b" keeps b last.
    const struct {
        const char* name;
        std::string words;
        bool withSwitch;
        std::vector<std::string> expected;
        bool switched;
    } cases[] = {
        {"wordsInOrder", "a b c", false, {"a", "b", "c"}, false},
        {"listFileInPlace", "a " + more + " b", false, {"a", "m1", "*", "m2", "b"}, false},
        {"emptyWordsSkipped", " a  b ", false, {"a", "b"}, false},
        {"nothing", "", false, {}, false},
        {"starIsAWordWithoutSwitch", "*", false, {"*"}, false},
        {"starWordSetsTheSwitch", "a * b", true, {"a", "b"}, true},
        {"starLineSetsTheSwitch", more, true, {"m1", "m2"}, true},
        {"starInsideAWordIsNoStar", "a*", true, {"a*"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextList list;
        bool switched = false;
        addListWords(c.words, list, c.withSwitch ? &switched : nullptr);
        EXPECT_EQ(texts(list), c.expected);
        EXPECT_EQ(switched, c.switched);
    }
    EXPECT_TRUE(isListFileWord("%x"));
    EXPECT_TRUE(isListFileWord("%"));
    EXPECT_FALSE(isListFileWord("x%"));
    EXPECT_FALSE(isListFileWord(""));
}

TEST_F(ListFileTest, AliasValueIsOneGroupOrAListFileOfGroups)
{
    writeFile(dir_ / "alias.lst", "x y\nsolo\n");
    AliasGroups groups;
    // A plain value is always one group, here of two words despite the extra blanks. The list file
    // then adds one group for each of its lines, behind the groups already there.
    addAliasGroups("boss  chief ", groups);
    addAliasGroups("%" + (dir_ / "alias.lst"), groups);
    addAliasGroups("last", groups);
    EXPECT_EQ(groupsOf(groups),
              (std::vector<std::vector<std::string>>{{"boss", "chief"}, {"x", "y"}, {"solo"}, {"last"}}));
}

TEST_F(ListFileTest, MissingFileIsFatal)
{
    // The block runs in a child process, so its exit leaves the test program running. EXPECT_EXIT
    // matches only the error stream, hence withOutputOnStderr. The message names the file without
    // the percent sign.
    EXPECT_EXIT(
        {
            withOutputOnStderr();
            TextList list;
            loadListFile("%qp-no-such-list.lst", list);
        },
        ::testing::ExitedWithCode(3), "Cannot open file qp-no-such-list.lst\r\n");
}

TEST_F(ListFileTest, DirectoryIsNotAListFile)
{
    test::makeDirectory(dir_ / "adir");
    // A directory gives the same message as a missing file. The expected text is a regular
    // expression, so a dot in the path matches any character.
    EXPECT_EXIT(
        {
            withOutputOnStderr();
            TextList list;
            loadListFile(dir_ / "adir", list);
        },
        ::testing::ExitedWithCode(3), "Cannot open file " + (dir_ / "adir") + "\r\n");
}

TEST_F(ListFileTest, ReadErrorIsFatal)
{
    // Reading a process's own memory file at offset 0 fails with an I/O error.
    EXPECT_EXIT(
        {
            withOutputOnStderr();
            TextList list;
            loadListFile("%/proc/self/mem", list);
        },
        ::testing::ExitedWithCode(3), "Reading file /proc/self/mem error\r\n");
}

}  // namespace
}  // namespace qp
