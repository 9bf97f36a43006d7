// The translation tables, checked against their rules and against the C
// library's own converters as an independent reference.
#include "codepage/codepage.hpp"

#include <gtest/gtest.h>
#include <iconv.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qp {
namespace {

// The byte that `charset` uses for one Unicode character, or nothing when the
// page lacks it, as glibc's iconv says.
std::optional<std::uint8_t> byteFor(const char* charset, char32_t character)
{
    // The character is encoded as UTF-8 by hand, in one, two or three bytes, enough for code
    // points up to U+FFFF. U+0410 takes the second form: 0xC0 | 0x10 = 0xD0, then 0x80 | 0x10 =
    // 0x90.
    std::string utf8;
    if (character < 0x80) {
        utf8 += static_cast<char>(character);
    } else if (character < 0x800) {
        utf8 += static_cast<char>(0xC0 | (character >> 6));
        utf8 += static_cast<char>(0x80 | (character & 0x3F));
    } else {
        utf8 += static_cast<char>(0xE0 | (character >> 12));
        utf8 += static_cast<char>(0x80 | ((character >> 6) & 0x3F));
        utf8 += static_cast<char>(0x80 | (character & 0x3F));
    }
    // iconv_open takes the target charset first and the source second.
    iconv_t cd = iconv_open(charset, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // A missing converter is recorded as a test failure, because the empty result alone would
        // look like a character the page lacks.
        ADD_FAILURE() << "iconv cannot convert into " << charset;
        return std::nullopt;
    }
    // There is room for more than the one byte expected, so a longer result is seen by the pointer
    // check below instead of stopping iconv for lack of space.
    char out[8];
    char* in = utf8.data();
    std::size_t inLeft = utf8.size();
    char* outPtr = out;
    std::size_t outLeft = sizeof out;
    const std::size_t done = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    // A positive count from iconv means that it replaced characters irreversibly. Such a
    // substitute must count as "not in the page", just like an error or a result that is not
    // exactly one byte.
    if (done == static_cast<std::size_t>(-1) || done != 0 || outPtr != out + 1) return std::nullopt;
    return static_cast<std::uint8_t>(out[0]);
}

// The Unicode character of one byte of `charset`, or nothing.
std::optional<char32_t> characterOf(const char* charset, std::uint8_t byte)
{
    // Naming the byte order keeps iconv from writing a byte order mark, which would fill the
    // four-byte buffer before the character.
    iconv_t cd = iconv_open("UTF-32LE", charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv cannot convert from " << charset;
        return std::nullopt;
    }
    char in[1] = {static_cast<char>(byte)};
    char* inPtr = in;
    std::size_t inLeft = 1;
    unsigned char out[4];
    char* outPtr = reinterpret_cast<char*>(out);
    std::size_t outLeft = sizeof out;
    const std::size_t done = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    // The buffer holds exactly one UTF-32 character, so no space left means that one whole
    // character was written.
    if (done == static_cast<std::size_t>(-1) || outLeft != 0) return std::nullopt;
    // The lowest byte comes first: 10 04 00 00 becomes 0x0410.
    return static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 | out[3] << 24);
}

// The order must follow the CodePage values, since the letter test below indexes this array with
// them.
const char* const kIconvNames[] = {"CP866", "KOI8-R", "CP1251"};  // by CodePage

TEST(TranslationTables, LowerHalfPassesUnchangedInEveryTable)
{
    for (std::uint8_t number = 0; number < kTableCount; ++number) {
        const TranslationTable& table = translationTable(static_cast<TableNumber>(number));
        // ASCII is the same in all three pages, so markup and header text must survive every
        // translation.
        for (int b = 0; b < 0x80; ++b) EXPECT_EQ(table[b], b) << "table " << int(number) << " byte " << b;
    }
}

TEST(TranslationTables, AltKoiIsAPermutationAndKoiAltItsInverse)
{
    const TranslationTable& altKoi = translationTable(TableNumber::altKoi);
    const TranslationTable& koiAlt = translationTable(TableNumber::koiAlt);
    std::array<bool, 256> seen{};
    for (int b = 0; b < 256; ++b) {
        // The byte is tested before it is marked. With 256 inputs and no output hit twice, every
        // output value is used once, which is what makes a lossless inverse possible.
        EXPECT_FALSE(seen[altKoi[b]]) << "byte " << int(altKoi[b]) << " hit twice";
        seen[altKoi[b]] = true;
        EXPECT_EQ(koiAlt[altKoi[b]], b);
        EXPECT_EQ(altKoi[koiAlt[b]], b);
    }
}

TEST(TranslationTables, TellingEntries)
{
    struct Case {
        const char* name;
        TableNumber table;
        std::uint8_t from;
        std::uint8_t to;
    };
    // Translations into or out of WIN are not one-to-one. In WIN-KOI both 0xC0, the WIN letter A,
    // and 0x80, the IBM 866 one, become 0xE1, so a round trip through WIN cannot restore every
    // byte.
    const Case cases[] = {
        {"KOI-WIN letter A", TableNumber::koiWin, 0xE1, 0xC0},
        {"KOI-WIN box line keeps its IBM 866 byte", TableNumber::koiWin, 0x80, 0xC4},
        {"KOI-WIN capital Yo keeps its IBM 866 byte", TableNumber::koiWin, 0xB3, 0xF0},
        {"KOI-WIN small yo keeps its IBM 866 byte", TableNumber::koiWin, 0xA3, 0xF1},
        {"WIN-KOI letter A", TableNumber::winKoi, 0xC0, 0xE1},
        {"WIN-KOI byte 80 read as IBM 866 A", TableNumber::winKoi, 0x80, 0xE1},
        {"WIN-KOI capital Yo read as IBM 866", TableNumber::winKoi, 0xA8, 0xC9},
        {"WIN-KOI small yo read as IBM 866", TableNumber::winKoi, 0xB8, 0xA6},
        {"ALT-WIN capital Yo passes", TableNumber::altWin, 0xF0, 0xF0},
        {"ALT-WIN box drawing passes", TableNumber::altWin, 0xC4, 0xC4},
        {"WIN-ALT letter A", TableNumber::winAlt, 0xC0, 0x80},
        {"WIN-ALT small ya", TableNumber::winAlt, 0xFF, 0xEF},
        {"ALT-KOI pairing Ukrainian Ie", TableNumber::altKoi, 0xF2, 0x99},
        {"ALT-KOI pairing numero sign", TableNumber::altKoi, 0xFC, 0xBF},
        {"ALT-KOI pairing currency sign", TableNumber::altKoi, 0xFD, 0x9D},
    };
    for (const Case& c : cases) EXPECT_EQ(translationTable(c.table)[c.from], c.to) << c.name;
}

// Every IBM 866 character that KOI8-R also has goes to its KOI8-R byte; the
// eight it lacks go to the eight KOI8-R bytes IBM 866 lacks, as paired here.
TEST(TranslationTables, AltKoiAgreesWithIconvForEverySharedCharacter)
{
    // Each pair is an IBM 866 byte followed by the KOI8-R byte it is sent to.
    const std::array<std::pair<std::uint8_t, std::uint8_t>, 8> pairings = {
        {{0xF2, 0x99}, {0xF3, 0x98}, {0xF4, 0x93}, {0xF5, 0x9B},
         {0xF6, 0x9F}, {0xF7, 0x97}, {0xFC, 0xBF}, {0xFD, 0x9D}}};
    const TranslationTable& altKoi = translationTable(TableNumber::altKoi);
    int unshared = 0;
    for (int b = 0x80; b < 0x100; ++b) {
        const auto character = characterOf("CP866", static_cast<std::uint8_t>(b));
        // This must be an ASSERT, which leaves the test, because the value is dereferenced next.
        ASSERT_TRUE(character.has_value()) << "byte " << b;
        const auto koi = byteFor("KOI8-R", *character);
        if (koi) {
            EXPECT_EQ(altKoi[b], *koi) << "IBM 866 byte " << b;
            continue;
        }
        ++unshared;
        bool paired = false;
        for (const auto& [alt, target] : pairings) {
            if (alt != b) continue;
            paired = true;
            EXPECT_EQ(altKoi[b], target) << "IBM 866 byte " << b;
            const auto koiCharacter = characterOf("KOI8-R", target);
            ASSERT_TRUE(koiCharacter.has_value());
            // The target byte must stand for a character IBM 866 lacks. Otherwise that character's
            // own IBM 866 byte would map there too, and the table would no longer be a
            // permutation.
            EXPECT_FALSE(byteFor("CP866", *koiCharacter).has_value())
                << "KOI8-R byte " << int(target) << " has an IBM 866 character";
        }
        EXPECT_TRUE(paired) << "IBM 866 byte " << b << " has no KOI8-R character and no pairing";
    }
    // Each unshared byte was found among the eight pairings, so a count of eight also proves that
    // no listed pair is superfluous.
    EXPECT_EQ(unshared, 8);
}

// Each letter А..я, converted by iconv into the source and the target page,
// must be what the table gives. Ё and ё are compared only for ALT-KOI and
// KOI-ALT: the other tables move just the 64 basic letters and let Ё and ё
// through as their IBM 866 bytes, as their rules say.
TEST(TranslationTables, LettersAgreeWithIconvInAllSixDirections)
{
    struct Direction {
        const char* name;
        TableNumber table;
        bool translatesYo;
    };
    const Direction directions[] = {
        {"ALT-KOI", TableNumber::altKoi, true},  {"ALT-WIN", TableNumber::altWin, false},
        {"KOI-ALT", TableNumber::koiAlt, true},  {"KOI-WIN", TableNumber::koiWin, false},
        {"WIN-ALT", TableNumber::winAlt, false}, {"WIN-KOI", TableNumber::winKoi, false},
    };
    for (const Direction& direction : directions) {
        const TranslationTable& table = translationTable(direction.table);
        // The iconv names come from the table's own source and target, so a table filed under the
        // wrong number fails here.
        const char* source = kIconvNames[static_cast<std::size_t>(tableSource(direction.table))];
        const char* target = kIconvNames[static_cast<std::size_t>(tableTarget(direction.table))];
        std::vector<char32_t> letters;
        // U+0410 to U+044F are the 64 basic letters in one run. Ё (U+0401) and ё (U+0451) lie
        // outside it and are added separately.
        for (char32_t c = 0x0410; c <= 0x044F; ++c) letters.push_back(c);
        if (direction.translatesYo) {
            letters.push_back(0x0401);
            letters.push_back(0x0451);
        }
        for (const char32_t letter : letters) {
            const auto from = byteFor(source, letter);
            const auto to = byteFor(target, letter);
            ASSERT_TRUE(from && to) << direction.name << " U+" << std::hex << int(letter);
            // For the letter А in ALT-KOI, iconv gives 0x80 as the source byte and 0xE1 as the
            // target byte, so the table must hold 0xE1 at index 0x80.
            EXPECT_EQ(table[*from], *to) << direction.name << " U+" << std::hex << int(letter);
        }
    }
}

TEST(TranslationTables, NumberOutsideTheSixGivesIdentity)
{
    // 6 is the first number after the valid 0 to 5. The identity table lets a caller apply the
    // result of a lookup even when no translation was chosen.
    for (const TableNumber number : {static_cast<TableNumber>(6), kNoTable}) {
        const TranslationTable& table = translationTable(number);
        for (int b = 0; b < 256; ++b) EXPECT_EQ(table[b], b);
    }
}

}  // namespace
}  // namespace qp
