#include "config/config_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/test_util.hpp"

namespace qp {
namespace {

using test::TempDir;
using test::writeFile;

// One read and what it must give.
struct Expected {
    std::int32_t status;
    std::string key;    // readConfigPair: the key; readConfigLine: unused
    std::string value;  // readConfigPair: the value; readConfigLine: the line
    std::int32_t lineNumber;
};

struct ReaderCase {
    const char* name;
    std::string content;
    std::uint8_t options;
    bool pairs;  // readConfigPair, else readConfigLine
    std::vector<Expected> reads;
};

constexpr std::uint8_t kCollapseTrim = CollapseBlanks | TrimValues;
constexpr std::uint8_t kAll = CollapseBlanks | UpperValues | TrimValues;

const std::vector<ReaderCase>& readerCases()
{
    static const std::vector<ReaderCase> cases = {
        {"KeyNormalisedValueKeepsCase", "  mailDir =  C:\\Mail\\  ; comment\r\n", kCollapseTrim, true,
         {{0, "MAILDIR", "C:\\Mail\\", 1}, {255, "MAILDIR", "C:\\Mail\\", 1}}},
        {"FurtherEqualsBelongToValue", "KEY==x\n", kCollapseTrim, true, {{0, "KEY", "=x", 1}}},
        {"LeadingEqualsGivesEmptyKey", "=value\n", kCollapseTrim, true, {{0, "", "value", 1}}},
        {"CommentCutsValue", "KEY = a;b\nKEY = ;b\n", kCollapseTrim, true,
         {{0, "KEY", "a", 1}, {0, "KEY", "", 2}, {255, "KEY", "", 2}}},
        {"TabsAndBlankRunsCollapse", "KEY = a\tb\t\t c\n", kCollapseTrim, true, {{0, "KEY", "a b c", 1}}},
        {"KeyAlwaysCollapsedTrimmedUpper", "\t my \t key = v\n", 0, true, {{0, "MY KEY", " v", 1}}},
        {"ValueUntrimmedWithoutTrimOption", "K =  a  \n", CollapseBlanks, true, {{0, "K", " a ", 1}}},
        {"ValueUpperCasedWithOption", "k = Mixed Case\n", kAll, true, {{0, "K", "MIXED CASE", 1}}},
        {"BlankAndCommentLinesCounted", "; one\n; two\nnoequals\n", kCollapseTrim, true,
         {{254, "OLD", "old", 3}}},
        {"WhitespaceOnlyLinesSkipped", " \t \n\n;x\nA=1\n", kCollapseTrim, true, {{0, "A", "1", 4}}},
        {"EveryLineEndCounts", "A=1\rB=2\n\rC=3", kCollapseTrim, true,
         {{0, "A", "1", 1}, {0, "B", "2", 2}, {0, "C", "3", 3}, {255, "C", "3", 3}}},
        {"EndRepeatsWithoutCounting", "A=1\n", kCollapseTrim, true,
         {{0, "A", "1", 1}, {255, "A", "1", 1}, {255, "A", "1", 1}}},
        {"EmptyFileEndsAtOnce", "", kCollapseTrim, true, {{255, "OLD", "old", 0}}},
        {"LineBlanksKeptWithoutOptions", "   \n", 0, false, {{0, "", "   ", 1}, {255, "", "   ", 1}}},
        {"LineCommentCutOnlyWithoutOptions", "x ; c\n", 0, false, {{0, "", "x ", 1}}},
        {"LineCollapsedTrimmedEmptiesSkipped", "a  b ;c\n\n;only\n\tz\t\n", kCollapseTrim, false,
         {{0, "", "a b", 1}, {0, "", "z", 4}, {255, "", "z", 4}}},
        {"LineUpperCased", "Mixed\n", kAll, false, {{0, "", "MIXED", 1}}},
        {"LineWithoutEqualsIsFine", "no equals here\n", kCollapseTrim, false, {{0, "", "no equals here", 1}}},
    };
    return cases;
}

class ReaderTable : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderTable, ReadsAsExpected)
{
    const ReaderCase& c = GetParam();
    TempDir dir;
    writeFile(dir / "cfg", c.content);

    ConfigReader reader;
    ASSERT_EQ(openConfig(dir / "cfg", reader), 0);
    EXPECT_EQ(configLineNumber(reader), 0);
    setConfigOptions(reader, c.options);

    Str255 key = "OLD";
    Str255 value = "old";
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
        const Expected& e = c.reads[i];
        SCOPED_TRACE("read " + std::to_string(i + 1));
        const std::int32_t status = c.pairs ? readConfigPair(reader, key, value) : readConfigLine(reader, value);
        EXPECT_EQ(status, e.status);
        EXPECT_EQ(takeConfigStatus(reader), e.status);
        EXPECT_EQ(takeConfigStatus(reader), 0);
        if (c.pairs) {
            EXPECT_EQ(key.str(), e.key);
        }
        EXPECT_EQ(value.str(), e.value);
        EXPECT_EQ(configLineNumber(reader), e.lineNumber);
    }
    closeConfig(reader);
}

INSTANTIATE_TEST_SUITE_P(Config, ReaderTable, ::testing::ValuesIn(readerCases()),
                         [](const ::testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

TEST(ConfigReader, FailedOpenKeepsItsCodeAndReadsNothing)
{
    TempDir dir;
    ConfigReader reader;
    EXPECT_EQ(openConfig(dir / "missing.cfg", reader), static_cast<std::int32_t>(platform::kFileNotFound));
    EXPECT_EQ(takeConfigStatus(reader), static_cast<std::int32_t>(platform::kFileNotFound));
    Str255 key;
    Str255 value;
    EXPECT_EQ(readConfigPair(reader, key, value), kConfigEnd);
    EXPECT_EQ(configLineNumber(reader), 0);
}

TEST(ConfigReader, ReadErrorIsReportedAndTheLineCounted)
{
    // Reading a process's own memory file at offset 0 fails with an I/O error.
    ConfigReader reader;
    ASSERT_EQ(openConfig("/proc/self/mem", reader), 0);
    Str255 line = "kept";
    const std::int32_t status = readConfigLine(reader, line);
    EXPECT_NE(status, 0);
    EXPECT_NE(status, kConfigNoEquals);
    EXPECT_NE(status, kConfigEnd);
    EXPECT_EQ(configLineNumber(reader), 1);
    EXPECT_EQ(takeConfigStatus(reader), status);
    closeConfig(reader);
}

TEST(ConfigReader, ReopenStartsAfreshAndCloseEndsReading)
{
    TempDir dir;
    writeFile(dir / "a", "A=1\nB=2\n");
    ConfigReader reader;
    ASSERT_EQ(openConfig(dir / "a", reader), 0);
    setConfigOptions(reader, 0);
    Str255 key;
    Str255 value;
    ASSERT_EQ(readConfigPair(reader, key, value), 0);

    ASSERT_EQ(openConfig(dir / "a", reader), 0);
    EXPECT_EQ(configLineNumber(reader), 0);
    EXPECT_EQ(reader.options, CollapseBlanks | UpperValues | TrimValues);
    ASSERT_EQ(readConfigPair(reader, key, value), 0);
    EXPECT_EQ(key, "A");

    closeConfig(reader);
    EXPECT_EQ(readConfigPair(reader, key, value), kConfigEnd);
}

TEST(ConfigReader, OptionsKeepOnlyTheLowThreeBits)
{
    ConfigReader reader;
    setConfigOptions(reader, 0xF8 | UpperValues);
    EXPECT_EQ(reader.options, UpperValues);
}

TEST(ConfigReader, LongLineIsCutAndStillCounted)
{
    TempDir dir;
    writeFile(dir / "long", "K = " + std::string(400, 'v') + "\nNEXT = 1\n");
    ConfigReader reader;
    ASSERT_EQ(openConfig(dir / "long", reader), 0);
    setConfigOptions(reader, kCollapseTrim);
    Str255 key;
    Str255 value;
    ASSERT_EQ(readConfigPair(reader, key, value), 0);
    EXPECT_EQ(value.str(), std::string(251, 'v'));
    ASSERT_EQ(readConfigPair(reader, key, value), 0);
    EXPECT_EQ(key, "NEXT");
    EXPECT_EQ(configLineNumber(reader), 2);
}

struct HelperCase {
    const char* name;
    std::string input;
    std::string collapsed;
    std::string commentStripped;
};

TEST(ConfigReader, LineHelpers)
{
    const HelperCase cases[] = {
        {"plain", "abc", "abc", "abc"},
        {"leadingAndTrailingRuns", " \t a \t", " a ", " \t a \t"},
        {"innerTabRun", "a\t\t b", "a b", "a\t\t b"},
        {"otherControlBytesKept", "a\r\x01 b", "a\r\x01 b", "a\r\x01 b"},
        {"firstSemicolonCuts", "a;b;c", "a;b;c", "a"},
        {"semicolonFirst", ";x", ";x", ""},
        {"empty", "", "", ""},
    };
    for (const HelperCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(collapseBlanks(c.input).str(), c.collapsed);
        Str255 text = c.input;
        stripComment(text);
        EXPECT_EQ(text.str(), c.commentStripped);
    }

    Str255 key = "k0";
    Str255 value = "v0";
    EXPECT_FALSE(splitPair("no pair", key, value));
    EXPECT_EQ(key, "k0");
    EXPECT_EQ(value, "v0");
    EXPECT_TRUE(splitPair(" a = b = c ", key, value));
    EXPECT_EQ(key.str(), " a ");
    EXPECT_EQ(value.str(), " b = c ");
}

}  // namespace
}  // namespace qp
