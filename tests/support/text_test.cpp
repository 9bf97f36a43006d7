// Tests of the text helpers: number conversions, padding, trimming,
// upper-casing, word splitting and separators.
#include "support/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "support/str255.hpp"

namespace qp {
namespace {

// One row of a number table. `value` counts only when `ok` is true; in refused rows the 0 is a
// filler that is never compared.
template <typename Value>
struct NumberCase {
    const char* name;
    std::string text;
    bool ok;
    Value value;
};

// Each case through `parse`, into a value that starts as `start`: the
// result as the case says and, when the text is a number, its value.
template <typename Value, std::size_t N>
void expectNumbers(bool (*parse)(std::string_view, Value&), const NumberCase<Value> (&cases)[N], Value start)
{
    for (const NumberCase<Value>& c : cases) {
        // Names the row in a failure message; the quotes make blanks and empty text visible.
        SCOPED_TRACE(std::string(c.name) + ": \"" + c.text + "\"");
        // Each table passes a start value that none of its accepted rows expects (12345, and 7 for
        // bytes), so a parser that returns true without storing a result fails.
        Value value = start;
        const bool ok = parse(c.text, value);
        EXPECT_EQ(ok, c.ok);
        // A disagreement on `ok` is already reported above, so the value is compared only when
        // both sides call the text a number.
        if (ok && c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST(StrToInt, NumberSyntax)
{
    // Decimal is limited by the signed range, while hex is taken as a 32-bit pattern: 2147483648
    // is refused, but $80000000 gives INT32_MIN. The limit for hex is the value, not the digit
    // count, so $000000001 passes with nine digits and $100000000 does not. The byte B0 is the
    // digit 0 with its top bit set, so a parser that dropped that bit would read 10.
    const NumberCase<std::int32_t> cases[] = {
        {"spaces around", "  12  ", true, 12},
        {"plus sign", "+7", true, 7},
        {"minus sign", "-42", true, -42},
        {"zero", "0", true, 0},
        {"leading zeros", "007", true, 7},
        {"largest decimal", "2147483647", true, 2147483647},
        {"smallest decimal", "-2147483648", true, INT32_MIN},
        {"decimal past the largest", "2147483648", false, 0},
        {"decimal far past the largest", "99999999999999999999", false, 0},
        {"hex", "$1F", true, 31},
        {"hex lower case", "$ff", true, 255},
        {"negative hex", "-$10", true, -16},
        {"hex all bits", "$FFFFFFFF", true, -1},
        {"hex high bit", "$80000000", true, INT32_MIN},
        {"hex leading zeros still fit", "$000000001", true, 1},
        {"hex past 32 bits", "$100000000", false, 0},
        {"trailing letter", "12a", false, 0},
        {"lone minus", "-", false, 0},
        {"lone plus", "+", false, 0},
        {"lone dollar", "$", false, 0},
        {"sign and dollar only", "-$", false, 0},
        {"empty", "", false, 0},
        {"spaces only", "   ", false, 0},
        {"space inside", "1 2", false, 0},
        {"space after sign", "- 1", false, 0},
        {"trailing tab is not a space", "12\t", false, 0},
        {"leading tab is not a space", "\t12", false, 0},
        {"two signs", "--1", false, 0},
        {"hex digit in decimal", "1F", false, 0},
        {"dollar after digits", "1$F", false, 0},
        {"high byte", "1\xB0", false, 0},
    };
    expectNumbers(strToInt, cases, std::int32_t{12345});
}

TEST(StrToByte, KeepsTheLowEightBits)
{
    // A number too large for a byte is not refused but reduced modulo 256: 300 is 256 + 44 and
    // gives 44, and -1 has all bits set and gives 255. Only bad syntax returns false.
    const NumberCase<std::uint8_t> cases[] = {
        {"largest byte", "255", true, 255},     {"one past", "256", true, 0},
        {"low bits of 300", "300", true, 44},   {"minus one", "-1", true, 255},
        {"hex past a byte", "$1FF", true, 255}, {"spaces around", " 9 ", true, 9},
        {"letter", "x", false, 0},              {"empty", "", false, 0},
    };
    expectNumbers(strToByte, cases, std::uint8_t{7});
}

TEST(IntToStr, DigitsAndSign)
{
    EXPECT_EQ(intToStr(0), "0");
    EXPECT_EQ(intToStr(12), "12");
    EXPECT_EQ(intToStr(-16), "-16");
    EXPECT_EQ(intToStr(INT32_MAX), "2147483647");
    EXPECT_EQ(intToStr(INT32_MIN), "-2147483648");
    // Needs a 64-bit argument, and the positive counterpart of this value does not fit in a signed
    // 64-bit integer, so plain negation before taking digits would overflow.
    EXPECT_EQ(intToStr(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(intToStr(99999999), "99999999");
}

TEST(PadLeft, FillsToTheWidthOnly)
{
    // Padding never shortens a text that is already wide enough. In the last row the width of 1000
    // is held to the 255 characters a Str255 can take: 254 fill characters, with the text kept at
    // the right end.
    const struct {
        const char* name;
        std::string text;
        char fill;
        std::size_t width;
        std::string expected;
    } cases[] = {
        {"one digit to two", "7", '0', 2, "07"},
        {"already wide", "123", '0', 2, "123"},
        {"exact width", "12", '0', 2, "12"},
        {"empty text", "", ' ', 3, "   "},
        {"width zero", "ab", '0', 0, "ab"},
        {"width past capacity", "x", '.', 1000, std::string(254, '.') + "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(padLeft(c.text, c.fill, c.width).str(), c.expected) << c.name;
    }
}

TEST(Trim, BlanksAreAllBytesUpToSpace)
{
    // Rows with a NUL give the length explicitly, because building a std::string from a plain
    // literal would stop at the first NUL. The high bytes guard the comparison with space: as
    // signed chars they are negative and would wrongly count as blanks.
    const struct {
        const char* name;
        std::string text;
        std::string right;
        std::string both;
    } cases[] = {
        {"blanks only", " \t\r\n ", "", ""},
        {"empty", "", "", ""},
        {"both ends", "  a b \t", "  a b", "a b"},
        {"control bytes", std::string("\x01x\x1F", 3), std::string("\x01x", 2), "x"},
        {"NUL is a blank", std::string("\0x\0", 3), std::string("\0x", 2), "x"},
        {"high bytes are not blanks", "\xA0x\xFF", "\xA0x\xFF", "\xA0x\xFF"},
        {"nothing to trim", "abc", "abc", "abc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimRight(c.text).str(), c.right) << c.name;
        EXPECT_EQ(trim(c.text).str(), c.both) << c.name;
    }
}

TEST(Upper, OnlyAsciiLetters)
{
    // The backquote and the brace are the bytes just before a and just after z, so they catch a
    // range that is off by one.
    EXPECT_EQ(upperStr("abz AZ 09 \xE0\xFF{`"), "ABZ AZ 09 \xE0\xFF{`");
    Str255 text("Mixed.Case@host");
    upperInPlace(text);
    EXPECT_EQ(text, "MIXED.CASE@HOST");
    EXPECT_TRUE(equalsUpper("Anna", "aNNA"));
    EXPECT_FALSE(equalsUpper("Anna", "Ann"));
    // E0 and C0 differ by 20 hex, just as ASCII case pairs do, so clearing that bit without a
    // letter check would make them equal.
    EXPECT_FALSE(equalsUpper("\xE0", "\xC0"));  // Cyrillic letters keep their case
}

TEST(NextWord, SplitsAtEachSingleSpace)
{
    // Each call removes one word and one space. From "a  b" the first call leaves " b", so the
    // second yields an empty word. From "a " it leaves nothing, so no empty word follows.
    const struct {
        const char* name;
        std::string input;
        std::vector<std::string> words;
    } cases[] = {
        {"two words", "a b", {"a", "b"}},
        {"one word", "a", {"a"}},
        {"empty", "", {}},
        {"two spaces give an empty word", "a  b", {"a", "", "b"}},
        {"leading space", " a", {"", "a"}},
        {"trailing space", "a ", {"a"}},
        {"tab does not separate", "a\tb c", {"a\tb", "c"}},
    };
    for (const auto& c : cases) {
        Str255 rest(c.input);
        Str255 word("untouched");
        std::vector<std::string> words;
        while (nextWord(rest, word)) words.push_back(word.str());
        EXPECT_EQ(words, c.words) << c.name;
        EXPECT_TRUE(rest.empty()) << c.name;
    }

    // With nothing left, the call returns false and leaves the word as it was.
    Str255 rest;
    Str255 word("kept");
    EXPECT_FALSE(nextWord(rest, word));
    EXPECT_EQ(word, "kept");
}

TEST(NextWord, WordAndRestMayBeTheSameText)
{
    Str255 text("first second");
    // Both references name one object, so the rest has to be what remains stored at the end; the
    // word "first" is lost.
    ASSERT_TRUE(nextWord(text, text));
    EXPECT_EQ(text, "second");
}

TEST(AddBackslash, UsesTheSeparatorThePathHas)
{
    // A slash is added only when the path has slashes and no backslash; otherwise a backslash is
    // used, even for an empty path. A path already ending in its separator stays unchanged.
    const struct {
        const char* name;
        std::string path;
        std::string expected;
    } cases[] = {
        {"backslash path", "c:\\mail", "c:\\mail\\"},
        {"ends in backslash", "c:\\mail\\", "c:\\mail\\"},
        {"slash path", "/var/mail", "/var/mail/"},
        {"ends in slash", "/var/mail/", "/var/mail/"},
        {"mixed path takes backslash", "c:/mail\\x", "c:/mail\\x\\"},
        {"no separator", "mail", "mail\\"},
        {"empty", "", "\\"},
    };
    for (const auto& c : cases) {
        Str255 path(c.path);
        addBackslash(path);
        EXPECT_EQ(path.str(), c.expected) << c.name;
    }

    Str255 full(std::string(255, 'd'));
    addBackslash(full);
    EXPECT_EQ(full.size(), 255u);  // cut, not overrun
}

std::string localText(const char* format)
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    // The formats used here need 8 and 10 characters plus the terminating NUL, so 32 bytes are
    // enough.
    char text[32] = {};
    std::strftime(text, sizeof text, format, &parts);
    return text;
}

TEST(DateAndTime, LocalClockWithLeadingZeros)
{
    // Taken between two readings of the C library's clock, so that a second
    // boundary cannot make the comparison flaky.
    const std::string timeBefore = localText("%H:%M:%S");
    const std::string dateBefore = localText("%d/%m/%Y");
    const std::string time = timeText().str();
    const std::string date = dateText().str();
    const std::string timeAfter = localText("%H:%M:%S");
    const std::string dateAfter = localText("%d/%m/%Y");
    EXPECT_TRUE(time == timeBefore || time == timeAfter) << time;
    // Midnight may fall between the readings, so the date too may match either side.
    EXPECT_TRUE(date == dateBefore || date == dateAfter) << date;
}

TEST(DateAndTime, TextsOfOneReading)
{
    // Small values show the zero padding: year 999 fills four digits, and hour 0 becomes 00. The
    // weekday and the hundredths appear in neither text.
    const platform::DateTime when{999, 3, 5, 0, 0, 7, 9, 0};  // year, month, day, weekday, h, min, s, 1/100 s
    EXPECT_EQ(dateText(when), "05/03/0999");
    EXPECT_EQ(timeText(when), "00:07:09");
}

}  // namespace
}  // namespace qp
