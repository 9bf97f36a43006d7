/*
 * Checks the reader of configuration lines and pairs against real files in temporary directories.
 * A table of file contents, options and expected reads drives one parameterised test, which opens
 * a reader, sets its options and makes the listed reads in turn. Separate tests cover what a table
 * row cannot show: a failed open, a read error, reopening, an over-long line, files around the
 * block size and the helpers that clean and split a line. The order is open, then options, then
 * reads, because opening resets the options.
 */
#include "config/config_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/test_util.hpp"

namespace qp {
namespace {

using test::TempDir;
using test::writeFile;

constexpr ConfigStatus ok = ConfigStatus::ok;
constexpr ConfigStatus noEquals = ConfigStatus::noEquals;
constexpr ConfigStatus end = ConfigStatus::end;

// One read and what it must give.
struct Expected {
    ConfigStatus status;
    std::string key;    // readConfigPair: the key; readConfigLine: unused
    std::string value;  // readConfigPair: the value; readConfigLine: the line
    // The count after the read. Skipped blank and comment lines are included, while reaching the
    // end adds nothing.
    std::int32_t lineNumber;
};

// The reads are made in order on one open reader, so an entry depends on those before it. The list
// may stop before the file does; what follows is then not read.
struct ReaderCase {
    const char* name;
    std::string content;
    std::uint8_t options;
    bool pairs;  // readConfigPair, else readConfigLine
    std::vector<Expected> reads;
};

constexpr std::uint8_t kCollapseTrim = CollapseBlanks | TrimValues;
constexpr std::uint8_t kAll = CollapseBlanks | UpperValues | TrimValues;

// The suite is instantiated while static objects are being set up. A local static is built on the
// first call, so the table is ready whatever that order is.
const std::vector<ReaderCase>& readerCases()
{
    static const std::vector<ReaderCase> cases = {
        {"KeyNormalisedValueKeepsCase", "  mailDir =  C:\\Mail\\  ; comment\r\n", kCollapseTrim, true,
         {{ok, "MAILDIR", "C:\\Mail\\", 1}, {end, "MAILDIR", "C:\\Mail\\", 1}}},
        {"FurtherEqualsBelongToValue", "KEY==x\n", kCollapseTrim, true, {{ok, "KEY", "=x", 1}}},
        {"LeadingEqualsGivesEmptyKey", "=value\n", kCollapseTrim, true, {{ok, "", "value", 1}}},
        {"CommentCutsValue", "KEY = a;b\nKEY = ;b\n", kCollapseTrim, true,
         {{ok, "KEY", "a", 1}, {ok, "KEY", "", 2}, {end, "KEY", "", 2}}},
        {"TabsAndBlankRunsCollapse", "KEY = a\tb\t\t c\n", kCollapseTrim, true, {{ok, "KEY", "a b c", 1}}},
        {"KeyAlwaysCollapsedTrimmedUpper", "\t my \t key = v\n", 0, true, {{ok, "MY KEY", " v", 1}}},
        {"ValueUntrimmedWithoutTrimOption", "K =  a  \n", CollapseBlanks, true, {{ok, "K", " a ", 1}}},
        {"ValueUpperCasedWithOption", "k = Mixed Case\n", kAll, true, {{ok, "K", "MIXED CASE", 1}}},
        {"BlankAndCommentLinesCounted", "; one\n; two\nnoequals\n", kCollapseTrim, true,
         {{noEquals, "OLD", "old", 3}}},
        {"WhitespaceOnlyLinesSkipped", " \t \n\n;x\nA=1\n", kCollapseTrim, true, {{ok, "A", "1", 4}}},
        {"EveryLineEndCounts", "A=1\rB=2\n\rC=3", kCollapseTrim, true,
         {{ok, "A", "1", 1}, {ok, "B", "2", 2}, {ok, "C", "3", 3}, {end, "C", "3", 3}}},
        {"EndRepeatsWithoutCounting", "A=1\n", kCollapseTrim, true,
         {{ok, "A", "1", 1}, {end, "A", "1", 1}, {end, "A", "1", 1}}},
        {"EmptyFileEndsAtOnce", "", kCollapseTrim, true, {{end, "OLD", "old", 0}}},
        {"LineBlanksKeptWithoutOptions", "   \n", 0, false, {{ok, "", "   ", 1}, {end, "", "   ", 1}}},
        {"LineCommentCutOnlyWithoutOptions", "x ; c\n", 0, false, {{ok, "", "x ", 1}}},
        {"LineCollapsedTrimmedEmptiesSkipped", "a  b ;c\n\n;only\n\tz\t\n", kCollapseTrim, false,
         {{ok, "", "a b", 1}, {ok, "", "z", 4}, {end, "", "z", 4}}},
        {"LineUpperCased", "Mixed\n", kAll, false, {{ok, "", "MIXED", 1}}},
        {"LineWithoutEqualsIsFine", "no equals here\n", kCollapseTrim, false, {{ok, "", "no equals here", 1}}},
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
    ASSERT_EQ(openConfig(dir / "cfg", reader), platform::kNoError);
    EXPECT_EQ(configLineNumber(reader), 0);
    // Must follow the open, which puts all three options back on.
    setConfigOptions(reader, c.options);

    // Seeds that show what a read leaves alone: on end or noEquals, key and value must still hold
    // these, or the result of the last good read.
    Str255 key = "OLD";
    Str255 value = "old";
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
        const Expected& e = c.reads[i];
        SCOPED_TRACE("read " + std::to_string(i + 1));
        const ConfigStatus status = c.pairs ? readConfigPair(reader, key, value) : readConfigLine(reader, value);
        EXPECT_EQ(status, e.status);
        EXPECT_EQ(configError(reader), platform::kNoError);
        if (c.pairs) {
            EXPECT_EQ(key.str(), e.key);
        }
        EXPECT_EQ(value.str(), e.value);
        EXPECT_EQ(configLineNumber(reader), e.lineNumber);
    }
    closeConfig(reader);
}

// gtest accepts only letters, digits and underscores in these names and wants them unique within
// the suite, which binds the name column of the table.
INSTANTIATE_TEST_SUITE_P(Config, ReaderTable, ::testing::ValuesIn(readerCases()),
                         [](const ::testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

// A reader whose open failed can still be asked for a pair: it gives end at once and counts no
// line.
TEST(ConfigReader, FailedOpenKeepsItsCodeAndReadsNothing)
{
    TempDir dir;
    ConfigReader reader;
    EXPECT_EQ(openConfig(dir / "missing.cfg", reader), platform::kFileNotFound);
    EXPECT_EQ(configError(reader), platform::kFileNotFound);
    Str255 key;
    Str255 value;
    EXPECT_EQ(readConfigPair(reader, key, value), end);
    EXPECT_EQ(configLineNumber(reader), 0);
}

TEST(ConfigReader, ReadErrorIsReportedAndTheLineCounted)
{
    // Reading a process's own memory file at offset 0 fails with an I/O error.
    ConfigReader reader;
    ASSERT_EQ(openConfig("/proc/self/mem", reader), platform::kNoError);
    Str255 line = "kept";
    EXPECT_EQ(readConfigLine(reader, line), ConfigStatus::readError);
    const ErrorCode code = configError(reader);
    EXPECT_NE(code, platform::kNoError);
    EXPECT_NE(platform::errorNumber(code), 254u);
    EXPECT_NE(platform::errorNumber(code), 255u);
    // The line on which reading failed is counted, so that a message can name it. An empty file,
    // in contrast, ends with the count at 0.
    EXPECT_EQ(configLineNumber(reader), 1);
    closeConfig(reader);
}

// The second open has no close before it, yet must start at the first line and drop the options 0
// set earlier. After the close, B=2 has not been read, but the next read gives end.
TEST(ConfigReader, ReopenStartsAfreshAndCloseEndsReading)
{
    TempDir dir;
    writeFile(dir / "a", "A=1\nB=2\n");
    ConfigReader reader;
    ASSERT_EQ(openConfig(dir / "a", reader), platform::kNoError);
    setConfigOptions(reader, 0);
    Str255 key;
    Str255 value;
    ASSERT_EQ(readConfigPair(reader, key, value), ok);

    ASSERT_EQ(openConfig(dir / "a", reader), platform::kNoError);
    EXPECT_EQ(configLineNumber(reader), 0);
    EXPECT_EQ(reader.options, CollapseBlanks | UpperValues | TrimValues);
    ASSERT_EQ(readConfigPair(reader, key, value), ok);
    EXPECT_EQ(key, "A");

    closeConfig(reader);
    EXPECT_EQ(readConfigPair(reader, key, value), end);
}

TEST(ConfigReader, OptionsKeepOnlyTheLowThreeBits)
{
    ConfigReader reader;
    // 0xF8 sets the five high bits, which must be masked off. No file has been opened, so options
    // can be set on a fresh reader.
    setConfigOptions(reader, 0xF8 | UpperValues);
    EXPECT_EQ(reader.options, UpperValues);
}

TEST(ConfigReader, LongLineIsCutAndStillCounted)
{
    TempDir dir;
    writeFile(dir / "long", "K = " + std::string(400, 'v') + "\nNEXT = 1\n");
    ConfigReader reader;
    ASSERT_EQ(openConfig(dir / "long", reader), platform::kNoError);
    setConfigOptions(reader, kCollapseTrim);
    Str255 key;
    Str255 value;
    ASSERT_EQ(readConfigPair(reader, key, value), ok);
    EXPECT_EQ(value.str(), std::string(251, 'v'));
    ASSERT_EQ(readConfigPair(reader, key, value), ok);
    EXPECT_EQ(key, "NEXT");
    EXPECT_EQ(configLineNumber(reader), 2);
}

// Files around the 64 KiB block the reader reads in: every line comes
// whole, the last one too, and the end comes once the file is read.
TEST(ConfigReader, FilesAroundTheBlockSizeAreReadWholeToTheirEnd)
{
    struct Case {
        std::size_t size;
        std::string_view lineEnd;
        bool finalLineEnd;
    } cases[] = {
        {4, "\n", false},         {65535, "\n", true},   {65536, "\n", true},   {65537, "\n", true},
        {65536, "\r\n", true},    {65537, "\r\n", true}, {65536, "\n", false},  {65537, "\r\n", false},
        {131073, "\r\n", false}, {200000, "\n", true},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.lineEnd.size() == 2 ? " CR LF" : " LF") +
                     (c.finalLineEnd ? "" : ", no final line end"));
        // Lines "Knnnnn=vvv...", each 100 bytes with its end, the last one
        // cut or filled to make the size; the first is shorter so that a
        // CR LF comes to lie across each block edge in one of the cases.
        std::string text;
        std::vector<std::string> keys;
        while (text.size() < c.size) {
            std::string key = "K" + std::to_string(keys.size());
            std::string line = key + "=";
            const std::size_t room = c.size - text.size();
            const std::size_t length = keys.empty() ? 99 : 100;
            // A line is the last when a full one would leave no more room than a line end and
            // another "Kn=" need. For size 4, room is 4 and the limit 99 + 1 + 2 + 1 = 103, so the
            // file is the single line "K0=v".
            const bool last = room <= length + c.lineEnd.size() + key.size() + 1;
            // The last line takes all the room left, less its line end if it has one. With 65537
            // bytes and a final CR LF, the CR is byte 65536 and the LF byte 65537, so the pair
            // straddles the block edge.
            const std::size_t body = last ? room - (c.finalLineEnd ? c.lineEnd.size() : 0) : length - c.lineEnd.size();
            // A smaller body would make the resize below cut into the key, and the key read back
            // would not match.
            if (body < line.size()) break;
            line.resize(body, 'v');
            text += line;
            if (!last || c.finalLineEnd) text += c.lineEnd;
            keys.push_back(key);
        }
        text.resize(c.size, 'v');
        writeFile(dir / "cfg", text);
        ConfigReader reader;
        ASSERT_EQ(openConfig(dir / "cfg", reader), platform::kNoError);
        Str255 key;
        Str255 value;
        std::vector<std::string> got;
        ConfigStatus status = ok;
        while ((status = readConfigPair(reader, key, value)) == ok) got.push_back(key.str());
        EXPECT_EQ(status, end);
        EXPECT_EQ(got.size(), keys.size());
        // back() on an empty vector is undefined, hence the empty strings in its place.
        EXPECT_EQ(got.empty() ? std::string() : got.back(), keys.empty() ? std::string() : keys.back());
        // A last line without a line end counts like the others.
        EXPECT_EQ(configLineNumber(reader), static_cast<std::int32_t>(keys.size()));
        closeConfig(reader);
    }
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
        // stripComment changes its argument, so it gets a copy; collapseBlanks returns a new
        // string.
        Str255 text = c.input;
        stripComment(text);
        EXPECT_EQ(text.str(), c.commentStripped);
    }

    // Without an equals sign both outputs must stay as they were, which is why they start with
    // known values.
    Str255 key = "k0";
    Str255 value = "v0";
    EXPECT_FALSE(splitPair("no pair", key, value));
    EXPECT_EQ(key, "k0");
    EXPECT_EQ(value, "v0");
    // The split is at the first equals sign and keeps the blanks on both sides; trimming is left
    // to the caller.
    EXPECT_TRUE(splitPair(" a = b = c ", key, value));
    EXPECT_EQ(key.str(), " a ");
    EXPECT_EQ(value.str(), " b = c ");
}

}  // namespace
}  // namespace qp
