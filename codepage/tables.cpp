// tables.cpp - the six translation tables, computed at compile time.
//
// Every table is made from the characters of its two pages
// (characters.hpp) by one rule:
//   - bytes 00..7F are ASCII in every page and map to themselves;
//   - each byte whose character the target page also has maps to the
//     target's byte for that character (Ё stays Ё, © stays ©, a box-drawing
//     line stays that line);
//   - the bytes left over on each side (characters the other page lacks,
//     and Windows-1251 byte 98, which has none) are paired in ascending
//     order: the lowest left-over source byte maps to the lowest left-over
//     target byte, the next to the next, and so on. Both pages have 128
//     upper-half bytes and each shared character sits once in each, so the
//     two lists are equally long and the table is a permutation.
// Pairing two sorted lists is symmetric, so the rule applied from the other
// side gives the inverse table, and a text taken X -> Y -> X comes back byte
// for byte. The one exception is ALT-KOI, whose eight left-over pairs (Є є
// Ї ї Ў ў № ¤ against ≥ ≤ ⌠ ⌡ ÷ ≈ © ²) are kept as they have always been;
// KOI-ALT is its inverse. The static_asserts below hold the tables to these
// properties, so that a slip in the data stops the build.
#include "codepage/codepage.hpp"

#include <cstddef>
#include <cstdint>

#include "codepage/characters.hpp"

namespace qp {

namespace {

using characters::CodePoints;
using characters::kNoCharacter;

constexpr int kUnmatched = -1;

// The byte (0x80..0xFF) at which `points` holds `character`, or kUnmatched.
constexpr int byteOf(const CodePoints& points, char16_t character)
{
    if (character == kNoCharacter) return kUnmatched;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (points[i] == character) return static_cast<int>(0x80 + i);
    }
    return kUnmatched;
}

constexpr TranslationTable identityTable()
{
    TranslationTable table{};
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(i);
    return table;
}

// The table from page `from` into page `to` by the rule above.
constexpr TranslationTable pairByCharacter(const CodePoints& from, const CodePoints& to)
{
    TranslationTable table = identityTable();
    std::array<bool, 256> sourceLeft{};
    std::array<bool, 256> targetLeft{};
    for (std::size_t b = 0x80; b < 0x100; ++b) targetLeft[b] = true;
    for (std::size_t b = 0x80; b < 0x100; ++b) {
        const int target = byteOf(to, from[b - 0x80]);
        if (target == kUnmatched) {
            sourceLeft[b] = true;
            continue;
        }
        table[b] = static_cast<std::uint8_t>(target);
        targetLeft[static_cast<std::size_t>(target)] = false;
    }
    std::size_t next = 0x80;
    for (std::size_t b = 0x80; b < 0x100; ++b) {
        if (!sourceLeft[b]) continue;
        while (!targetLeft[next]) ++next;
        table[b] = static_cast<std::uint8_t>(next++);
    }
    return table;
}

// ALT-KOI's own pairs for the eight IBM 866 characters KOI8-R lacks.
struct Pairing {
    std::uint8_t alt;
    std::uint8_t koi;
};
constexpr Pairing kAltKoiPairings[] = {
    {0xF2, 0x99}, {0xF3, 0x98}, {0xF4, 0x93}, {0xF5, 0x9B},
    {0xF6, 0x9F}, {0xF7, 0x97}, {0xFC, 0xBF}, {0xFD, 0x9D},
};

constexpr TranslationTable makeAltToKoi()
{
    TranslationTable table = pairByCharacter(characters::kIbm866, characters::kKoi8R);
    for (const Pairing& pairing : kAltKoiPairings) table[pairing.alt] = pairing.koi;
    return table;
}

constexpr TranslationTable inverseOf(const TranslationTable& forward)
{
    TranslationTable table{};
    for (std::size_t i = 0; i < table.size(); ++i) table[forward[i]] = static_cast<std::uint8_t>(i);
    return table;
}

// In TableNumber order.
constexpr std::array<TranslationTable, kTableCount> makeTables()
{
    using characters::kIbm866;
    using characters::kKoi8R;
    using characters::kWindows1251;
    const TranslationTable altKoi = makeAltToKoi();
    return {altKoi,
            pairByCharacter(kIbm866, kWindows1251),
            inverseOf(altKoi),
            pairByCharacter(kKoi8R, kWindows1251),
            pairByCharacter(kWindows1251, kIbm866),
            pairByCharacter(kWindows1251, kKoi8R)};
}

constexpr std::array<TranslationTable, kTableCount> kTables = makeTables();
constexpr TranslationTable kIdentity = identityTable();

constexpr const TranslationTable& tableAt(TableNumber number) { return kTables[static_cast<std::size_t>(number)]; }

constexpr bool isPermutation(const TranslationTable& table)
{
    std::array<bool, 256> seen{};
    for (const std::uint8_t value : table) {
        if (seen[value]) return false;
        seen[value] = true;
    }
    return true;
}

constexpr bool isInverse(const TranslationTable& forward, const TranslationTable& backward)
{
    for (std::size_t i = 0; i < forward.size(); ++i) {
        if (backward[forward[i]] != i) return false;
    }
    return true;
}

// The pages of each table and the table back, in TableNumber order.
struct TablePages {
    CodePage source;
    CodePage target;
    TableNumber back;
};
constexpr TablePages kTablePages[kTableCount] = {
    {ALT, KOI, TableNumber::koiAlt}, {ALT, WIN, TableNumber::winAlt}, {KOI, ALT, TableNumber::altKoi},
    {KOI, WIN, TableNumber::winKoi}, {WIN, ALT, TableNumber::altWin}, {WIN, KOI, TableNumber::koiWin},
};

// Every character the two pages share lands on its own byte, and ALT-KOI's
// own pairs join only bytes whose characters the other page lacks.
constexpr bool keepsSharedCharacters(TableNumber number)
{
    const TablePages& pages = kTablePages[static_cast<std::size_t>(number)];
    const CodePoints& from = characters::ofPage(pages.source);
    const CodePoints& to = characters::ofPage(pages.target);
    const TranslationTable& table = tableAt(number);
    for (std::size_t b = 0; b < 0x80; ++b) {
        if (table[b] != b) return false;
    }
    for (std::size_t b = 0x80; b < 0x100; ++b) {
        const int target = byteOf(to, from[b - 0x80]);
        if (target != kUnmatched && table[b] != target) return false;
        if (target == kUnmatched && byteOf(from, to[table[b] - 0x80]) != kUnmatched) return false;
    }
    return true;
}

constexpr bool allTablesSound()
{
    for (std::uint8_t n = 0; n < kTableCount; ++n) {
        const auto number = static_cast<TableNumber>(n);
        if (!isPermutation(tableAt(number)) || !keepsSharedCharacters(number)) return false;
        // The table back is the inverse.
        const TranslationTable& back = tableAt(kTablePages[n].back);
        if (!isInverse(tableAt(number), back)) return false;
    }
    return true;
}

static_assert(allTablesSound(), "each table keeps the shared characters, is a permutation and undoes its reverse");

constexpr const TranslationTable& kAltKoi = tableAt(TableNumber::altKoi);
constexpr const TranslationTable& kAltWin = tableAt(TableNumber::altWin);
constexpr const TranslationTable& kKoiWin = tableAt(TableNumber::koiWin);
constexpr const TranslationTable& kWinKoi = tableAt(TableNumber::winKoi);

// Entries that show the rules were followed.
static_assert(kAltKoi[0x80] == 0xE1 && kAltKoi[0xA0] == 0xC1, "А and а");
static_assert(kAltKoi[0xF0] == 0xB3 && kAltKoi[0xF1] == 0xA3, "Ё and ё");
static_assert(kAltKoi[0xC4] == 0x80, "horizontal line");
static_assert(kAltKoi[0xF2] == 0x99 && kAltKoi[0xFD] == 0x9D, "ALT-KOI keeps its pairs");
static_assert(kKoiWin[0xE1] == 0xC0, "KOI-WIN А");
static_assert(kKoiWin[0xB3] == 0xA8 && kKoiWin[0xA3] == 0xB8, "KOI-WIN Ё and ё");
static_assert(kKoiWin[0xBF] == 0xA9, "KOI-WIN ©");
static_assert(kKoiWin[0x80] == 0x80, "KOI-WIN first left-over pair");
static_assert(kWinKoi[0xC0] == 0xE1 && kWinKoi[0xA8] == 0xB3 && kWinKoi[0xB8] == 0xA3, "WIN-KOI А, Ё, ё");
static_assert(kAltWin[0xF0] == 0xA8 && kAltWin[0xF1] == 0xB8, "ALT-WIN Ё and ё");
static_assert(kAltWin[0xFC] == 0xB9 && kAltWin[0xFF] == 0xA0, "ALT-WIN № and no-break space");

}  // namespace

const TranslationTable& translationTable(TableNumber number)
{
    return static_cast<std::size_t>(number) < kTableCount ? tableAt(number) : kIdentity;
}

}  // namespace qp
