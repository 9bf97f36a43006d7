// tables.cpp - the six translation tables, computed at compile time.
//
// The only hand-written data are the characters of the upper halves of
// IBM 866 and KOI8-R (as Unicode code points, from the published code-page
// definitions) and the eight pairings for the characters that one page has
// and the other lacks. Everything else follows from those by rule, and the
// static_asserts below hold the tables to the properties they must have.
#include "codepage/codepage.hpp"

#include <cstddef>
#include <cstdint>

namespace qp {

namespace {

using CodePoints = std::array<char16_t, 128>;  // bytes 0x80..0xFF

constexpr CodePoints kAltCharacters = {
    // 0x80: А..П
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    // 0x90: Р..Я
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    // 0xA0: а..п
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    // 0xB0: shades and box drawing
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    // 0xC0: box drawing
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    // 0xD0: box drawing and blocks
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    // 0xE0: р..я
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
    // 0xF0: Ё ё Є є Ї ї Ў ў ° ∙ · √ № ¤ ■ no-break space
    0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0,
};

constexpr CodePoints kKoiCharacters = {
    // 0x80: box drawing and blocks
    0x2500, 0x2502, 0x250C, 0x2510, 0x2514, 0x2518, 0x251C, 0x2524,
    0x252C, 0x2534, 0x253C, 0x2580, 0x2584, 0x2588, 0x258C, 0x2590,
    // 0x90: shades and signs
    0x2591, 0x2592, 0x2593, 0x2320, 0x25A0, 0x2219, 0x221A, 0x2248,
    0x2264, 0x2265, 0x00A0, 0x2321, 0x00B0, 0x00B2, 0x00B7, 0x00F7,
    // 0xA0: double box drawing, ё at A3
    0x2550, 0x2551, 0x2552, 0x0451, 0x2553, 0x2554, 0x2555, 0x2556,
    0x2557, 0x2558, 0x2559, 0x255A, 0x255B, 0x255C, 0x255D, 0x255E,
    // 0xB0: double box drawing, Ё at B3, © at BF
    0x255F, 0x2560, 0x2561, 0x0401, 0x2562, 0x2563, 0x2564, 0x2565,
    0x2566, 0x2567, 0x2568, 0x2569, 0x256A, 0x256B, 0x256C, 0x00A9,
    // 0xC0: юабцдефгхийклмнопярстужвьызшэщчъ
    0x044E, 0x0430, 0x0431, 0x0446, 0x0434, 0x0435, 0x0444, 0x0433,
    0x0445, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E,
    0x043F, 0x044F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0436, 0x0432,
    0x044C, 0x044B, 0x0437, 0x0448, 0x044D, 0x0449, 0x0447, 0x044A,
    // 0xE0: the same letters in upper case
    0x042E, 0x0410, 0x0411, 0x0426, 0x0414, 0x0415, 0x0424, 0x0413,
    0x0425, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E,
    0x041F, 0x042F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0416, 0x0412,
    0x042C, 0x042B, 0x0417, 0x0428, 0x042D, 0x0429, 0x0427, 0x042A,
};

// The IBM 866 characters that KOI8-R lacks (Є є Ї ї Ў ў № ¤), each given a
// KOI8-R byte whose character IBM 866 lacks, so that ALT-KOI stays a
// permutation and survives a round trip.
struct Pairing {
    std::uint8_t alt;
    std::uint8_t koi;
};
constexpr Pairing kPairings[] = {
    {0xF2, 0x99}, {0xF3, 0x98}, {0xF4, 0x93}, {0xF5, 0x9B},
    {0xF6, 0x9F}, {0xF7, 0x97}, {0xFC, 0xBF}, {0xFD, 0x9D},
};

constexpr int kUnmatched = -1;

// The KOI8-R byte that holds the same character as IBM 866 byte `alt`
// (0x80..0xFF), or kUnmatched.
constexpr int koiByteOf(std::size_t alt)
{
    const char16_t character = kAltCharacters[alt - 0x80];
    for (std::size_t i = 0; i < kKoiCharacters.size(); ++i) {
        if (kKoiCharacters[i] == character) return static_cast<int>(0x80 + i);
    }
    return kUnmatched;
}

constexpr const Pairing* pairingOf(std::size_t alt)
{
    for (const Pairing& pairing : kPairings) {
        if (pairing.alt == alt) return &pairing;
    }
    return nullptr;
}

// Every upper-half byte is covered exactly once: by a shared character or by
// a pairing, never both. Checked here so that a slip in the data above stops
// the build instead of leaving a hole in the table.
constexpr bool everyAltByteCoveredOnce()
{
    for (std::size_t alt = 0x80; alt < 0x100; ++alt) {
        const bool matched = koiByteOf(alt) != kUnmatched;
        const bool paired = pairingOf(alt) != nullptr;
        if (matched == paired) return false;
    }
    return true;
}

constexpr TranslationTable identityTable()
{
    TranslationTable table{};
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr TranslationTable makeAltToKoi()
{
    TranslationTable table = identityTable();
    for (std::size_t alt = 0x80; alt < 0x100; ++alt) {
        const int koi = koiByteOf(alt);
        if (koi != kUnmatched) table[alt] = static_cast<std::uint8_t>(koi);
    }
    for (const Pairing& pairing : kPairings) table[pairing.alt] = pairing.koi;
    return table;
}

constexpr TranslationTable inverseOf(const TranslationTable& forward)
{
    TranslationTable table{};
    for (std::size_t i = 0; i < table.size(); ++i) table[forward[i]] = static_cast<std::uint8_t>(i);
    return table;
}

// Only the 64 letters А..я move: IBM 866 keeps them at 80..AF and E0..EF,
// Windows-1251 at C0..FF. Box drawing, Ё, ё and the signs are left alone.
constexpr TranslationTable makeAltToWin()
{
    TranslationTable table = identityTable();
    for (std::size_t i = 0x80; i <= 0xAF; ++i) table[i] = static_cast<std::uint8_t>(i + 0x40);
    for (std::size_t i = 0xE0; i <= 0xEF; ++i) table[i] = static_cast<std::uint8_t>(i + 0x10);
    return table;
}

constexpr TranslationTable makeWinToAlt()
{
    TranslationTable table = identityTable();
    for (std::size_t i = 0xC0; i <= 0xEF; ++i) table[i] = static_cast<std::uint8_t>(i - 0x40);
    for (std::size_t i = 0xF0; i <= 0xFF; ++i) table[i] = static_cast<std::uint8_t>(i - 0x10);
    return table;
}

// second(first(byte)) for every byte.
constexpr TranslationTable compose(const TranslationTable& first, const TranslationTable& second)
{
    TranslationTable table{};
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = second[first[i]];
    return table;
}

// In TableNumber order.
constexpr std::array<TranslationTable, kTableCount> makeTables()
{
    const TranslationTable altKoi = makeAltToKoi();
    const TranslationTable koiAlt = inverseOf(altKoi);
    const TranslationTable altWin = makeAltToWin();
    const TranslationTable winAlt = makeWinToAlt();
    return {altKoi, altWin, koiAlt, compose(koiAlt, altWin), winAlt, compose(winAlt, altKoi)};
}

constexpr std::array<TranslationTable, kTableCount> kTables = makeTables();
constexpr TranslationTable kIdentity = identityTable();

constexpr const TranslationTable& tableAt(TableNumber number) { return kTables[static_cast<std::size_t>(number)]; }
constexpr const TranslationTable& kAltKoi = tableAt(TableNumber::altKoi);
constexpr const TranslationTable& kAltWin = tableAt(TableNumber::altWin);
constexpr const TranslationTable& kKoiAlt = tableAt(TableNumber::koiAlt);
constexpr const TranslationTable& kKoiWin = tableAt(TableNumber::koiWin);
constexpr const TranslationTable& kWinKoi = tableAt(TableNumber::winKoi);

constexpr bool isPermutation(const TranslationTable& table)
{
    std::array<bool, 256> seen{};
    for (const std::uint8_t value : table) {
        if (seen[value]) return false;
        seen[value] = true;
    }
    return true;
}

constexpr bool lowerHalfUnchanged()
{
    for (const TranslationTable& table : kTables) {
        for (std::size_t i = 0; i < 0x80; ++i) {
            if (table[i] != i) return false;
        }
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

static_assert(everyAltByteCoveredOnce(), "each IBM 866 byte needs exactly one KOI8-R byte");
static_assert(isPermutation(kAltKoi), "ALT-KOI must be a permutation");
static_assert(isInverse(kAltKoi, kKoiAlt), "KOI-ALT must undo ALT-KOI");
static_assert(lowerHalfUnchanged(), "bytes 00..7F must pass unchanged");

// Entries that show the rules were followed.
static_assert(kAltKoi[0x80] == 0xE1 && kAltKoi[0xA0] == 0xC1, "А and а");
static_assert(kAltKoi[0xF0] == 0xB3 && kAltKoi[0xF1] == 0xA3, "Ё and ё");
static_assert(kAltKoi[0xC4] == 0x80, "horizontal line");
static_assert(kKoiWin[0xE1] == 0xC0, "KOI-WIN А");
static_assert(kKoiWin[0x80] == 0xC4, "KOI-WIN box line");
static_assert(kKoiWin[0xB3] == 0xF0 && kKoiWin[0xA3] == 0xF1, "KOI-WIN Ё and ё");
static_assert(kWinKoi[0xC0] == 0xE1 && kWinKoi[0x80] == 0xE1, "WIN-KOI А and 80");
static_assert(kWinKoi[0xA8] == 0xC9 && kWinKoi[0xB8] == 0xA6, "WIN-KOI Ё and ё");
static_assert(kAltWin[0xF0] == 0xF0, "ALT-WIN Ё");

}  // namespace

const TranslationTable& translationTable(TableNumber number)
{
    return static_cast<std::size_t>(number) < kTableCount ? tableAt(number) : kIdentity;
}

}  // namespace qp
