// The translation tables, checked against their rules and against the C
// library's own converters as an independent reference.
#include "codepage/codepage.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "iconv_helper.hpp"

namespace qp {
namespace {

using test::byteFor;
using test::characterOf;
using test::kIconvNames;

const char* iconvName(CodePage page) { return kIconvNames[static_cast<std::size_t>(page)]; }

constexpr TableNumber kSingleByteTables[] = {TableNumber::altKoi, TableNumber::altWin, TableNumber::koiAlt,
                                             TableNumber::koiWin, TableNumber::winAlt, TableNumber::winKoi};

TEST(TranslationTables, LowerHalfPassesUnchangedInEveryTable)
{
    for (const TableNumber number : kSingleByteTables) {
        const TranslationTable& table = translationTable(number);
        for (int b = 0; b < 0x80; ++b) EXPECT_EQ(table[b], b) << "table " << int(number) << " byte " << b;
    }
}

// Each table is a permutation, the table back undoes it, and so a round
// trip X -> Y -> X gives back all 256 bytes.
TEST(TranslationTables, EveryTableIsAPermutationAndEveryRoundTripRestoresAllBytes)
{
    for (const TableNumber number : kSingleByteTables) {
        const TranslationTable& there = translationTable(number);
        const TranslationTable& back = translationTable(tableFor(tableTarget(number), tableSource(number)));
        std::array<bool, 256> seen{};
        for (int b = 0; b < 256; ++b) {
            EXPECT_FALSE(seen[there[b]]) << "table " << int(number) << ": byte " << int(there[b]) << " hit twice";
            seen[there[b]] = true;
            EXPECT_EQ(back[there[b]], b) << "table " << int(number) << " byte " << b;
        }
    }
}

// The upper-half characters two pages share: the 66 letters, and the 48
// box-drawing signs with ° · ∙ √ ■ and the no-break space (IBM 866 and
// KOI8-R); Є є Ї ї Ў ў ° · № ¤ and the no-break space (IBM 866 and
// Windows-1251); ° · © and the no-break space (KOI8-R and Windows-1251).
int sharedCount(CodePage a, CodePage b)
{
    if (a != WIN && b != WIN) return 66 + 54;
    if (a == ALT || b == ALT) return 66 + 11;
    return 66 + 4;
}

// Every byte whose character the target page also has goes to the target's
// byte for it, as iconv says (compared on every upper-half byte that has a
// character); a byte whose character the target lacks goes to a byte whose
// character the source lacks.
TEST(TranslationTables, EverySharedCharacterMapsAsIconvMapsIt)
{
    for (const TableNumber number : kSingleByteTables) {
        const char* source = iconvName(tableSource(number));
        const char* target = iconvName(tableTarget(number));
        const TranslationTable& table = translationTable(number);
        int shared = 0;
        for (int b = 0x80; b < 0x100; ++b) {
            const auto character = characterOf(source, static_cast<std::uint8_t>(b));
            const auto same = character ? byteFor(target, *character) : std::nullopt;
            if (same) {
                ++shared;
                EXPECT_EQ(table[b], *same) << source << " -> " << target << " byte " << std::hex << b;
                continue;
            }
            const auto targetCharacter = characterOf(target, table[b]);
            if (targetCharacter) {
                EXPECT_FALSE(byteFor(source, *targetCharacter))
                    << source << " -> " << target << ": byte " << std::hex << b << " lands on U+"
                    << int(*targetCharacter) << ", which the source has";
            }
        }
        EXPECT_EQ(shared, sharedCount(tableSource(number), tableTarget(number))) << source << " -> " << target;
    }
}

// The bytes left over are paired in ascending order, except in ALT-KOI,
// which keeps its own eight pairs (and KOI-ALT, their inverse).
TEST(TranslationTables, LeftOverBytesArePairedAsDocumented)
{
    const std::array<std::pair<std::uint8_t, std::uint8_t>, 8> altKoiPairs = {
        {{0xF2, 0x99}, {0xF3, 0x98}, {0xF4, 0x93}, {0xF5, 0x9B},
         {0xF6, 0x9F}, {0xF7, 0x97}, {0xFC, 0xBF}, {0xFD, 0x9D}}};
    for (const auto& [alt, koi] : altKoiPairs) {
        EXPECT_EQ(translationTable(TableNumber::altKoi)[alt], koi) << std::hex << int(alt);
        EXPECT_EQ(translationTable(TableNumber::koiAlt)[koi], alt) << std::hex << int(koi);
    }
    for (const TableNumber number : kSingleByteTables) {
        if (number == TableNumber::altKoi || number == TableNumber::koiAlt) continue;
        const char* source = iconvName(tableSource(number));
        const char* target = iconvName(tableTarget(number));
        const TranslationTable& table = translationTable(number);
        int previous = -1;
        for (int b = 0x80; b < 0x100; ++b) {
            const auto character = characterOf(source, static_cast<std::uint8_t>(b));
            if (character && byteFor(target, *character)) continue;
            EXPECT_GT(table[b], previous) << source << " -> " << target << " byte " << std::hex << b;
            previous = table[b];
        }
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
    const Case cases[] = {
        {"KOI-WIN letter A", TableNumber::koiWin, 0xE1, 0xC0},
        {"KOI-WIN capital Yo", TableNumber::koiWin, 0xB3, 0xA8},
        {"KOI-WIN small yo", TableNumber::koiWin, 0xA3, 0xB8},
        {"KOI-WIN copyright sign", TableNumber::koiWin, 0xBF, 0xA9},
        {"KOI-WIN first box line to the first left-over byte", TableNumber::koiWin, 0x80, 0x80},
        {"WIN-KOI letter A", TableNumber::winKoi, 0xC0, 0xE1},
        {"WIN-KOI capital Yo", TableNumber::winKoi, 0xA8, 0xB3},
        {"WIN-KOI small yo", TableNumber::winKoi, 0xB8, 0xA3},
        {"WIN-KOI no-break space", TableNumber::winKoi, 0xA0, 0x9A},
        {"ALT-WIN capital Yo", TableNumber::altWin, 0xF0, 0xA8},
        {"ALT-WIN small yo", TableNumber::altWin, 0xF1, 0xB8},
        {"ALT-WIN Ukrainian Ie", TableNumber::altWin, 0xF2, 0xAA},
        {"ALT-WIN numero sign", TableNumber::altWin, 0xFC, 0xB9},
        {"ALT-WIN no-break space", TableNumber::altWin, 0xFF, 0xA0},
        {"ALT-WIN first shade to the first left-over byte", TableNumber::altWin, 0xB0, 0x80},
        {"WIN-ALT letter A", TableNumber::winAlt, 0xC0, 0x80},
        {"WIN-ALT small ya", TableNumber::winAlt, 0xFF, 0xEF},
        {"WIN-ALT capital Yo", TableNumber::winAlt, 0xA8, 0xF0},
        {"ALT-KOI capital Yo", TableNumber::altKoi, 0xF0, 0xB3},
        {"ALT-KOI pairing Ukrainian Ie", TableNumber::altKoi, 0xF2, 0x99},
        {"ALT-KOI pairing numero sign", TableNumber::altKoi, 0xFC, 0xBF},
    };
    for (const Case& c : cases) EXPECT_EQ(translationTable(c.table)[c.from], c.to) << c.name;
}

// Each letter А..я, Ё and ё, converted by iconv into the source and the
// target page, must be what the table gives: «ещё» stays «ещё».
TEST(TranslationTables, LettersAgreeWithIconvInAllSixDirections)
{
    std::vector<char32_t> letters = {0x0401, 0x0451};
    for (char32_t c = 0x0410; c <= 0x044F; ++c) letters.push_back(c);
    for (const TableNumber number : kSingleByteTables) {
        const TranslationTable& table = translationTable(number);
        const char* source = iconvName(tableSource(number));
        const char* target = iconvName(tableTarget(number));
        for (const char32_t letter : letters) {
            const auto from = byteFor(source, letter);
            const auto to = byteFor(target, letter);
            ASSERT_TRUE(from && to) << source << " -> " << target << " U+" << std::hex << int(letter);
            EXPECT_EQ(table[*from], *to) << source << " -> " << target << " U+" << std::hex << int(letter);
        }
    }
}

TEST(TranslationTables, NumberOutsideTheSixGivesIdentity)
{
    for (std::uint8_t n = kTableCount; n <= kAllTableCount; ++n) {
        const TranslationTable& table = translationTable(static_cast<TableNumber>(n));
        for (int b = 0; b < 256; ++b) ASSERT_EQ(table[b], b) << "table " << int(n);
    }
    const TranslationTable& table = translationTable(kNoTable);
    for (int b = 0; b < 256; ++b) EXPECT_EQ(table[b], b);
}

}  // namespace
}  // namespace qp
