// codepage.hpp - the Cyrillic code pages, their names and translation tables.
//
// Three single-byte pages, IBM 866 (ALT), KOI8-R (KOI) and Windows-1251
// (WIN), and UTF-8 (UTF). Six constant 256-byte tables translate between the
// single-byte pages, each a permutation computed at compile time from the
// pages' characters (tables.cpp says how). Six more table numbers name the
// conversions to and from UTF-8; they change the length of the text and are
// carried out by the converters of codepage/utf8.hpp, never in place.
// Called by the command line (-e), the main configuration and the route file
// (XLAT words), the header scanner (charset names), the route pass (the
// translation choice) and the working copy (translation of headers and
// body). Nothing here fails except the parseXlat functions, which say so in
// their bool result; a lookup that finds nothing answers kNoCodePage or
// kNoTable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qp {

// A code page. The pages are also named qp::ALT, qp::KOI, qp::WIN, qp::UTF.
enum class CodePage : std::uint8_t { ALT, KOI, WIN, UTF, none = 0xFF };
using CodePage::ALT;
using CodePage::KOI;
using CodePage::UTF;
using CodePage::WIN;
inline constexpr CodePage kNoCodePage = CodePage::none;

// A translation, named source-target; none when nothing is translated.
// 0..5 are the single-byte tables, 6..11 the conversions to and from UTF-8.
enum class TableNumber : std::uint8_t {
    altKoi, altWin, koiAlt, koiWin, winAlt, winKoi,
    altUtf, koiUtf, winUtf, utfAlt, utfKoi, utfWin,
    none = 0xFF
};
// The single-byte tables are the first kTableCount numbers; all translations
// the first kAllTableCount.
inline constexpr std::uint8_t kTableCount = 6;
inline constexpr std::uint8_t kAllTableCount = 12;
inline constexpr TableNumber kNoTable = TableNumber::none;

// Whether a table changes the length of the text (the six UTF-8
// conversions). Such a table has no 256-byte table and cannot be applied in
// place: translateBuffer leaves the text unchanged for it, and the text has
// to go through a StreamConverter (codepage/utf8.hpp). false for the
// single-byte tables, kNoTable and any other value.
constexpr bool changesLength(TableNumber table)
{
    return table >= TableNumber::altUtf && table <= TableNumber::utfWin;
}

// The most bytes one input byte can become under any table: a byte of a
// single-byte page whose character lies at U+0800 or above is three bytes of
// UTF-8. (UTF-8 into a single-byte page never grows by more than a constant:
// see maxConvertedSize in codepage/utf8.hpp.)
inline constexpr std::size_t kMaxGrowthPerByte = 3;

// The factor by which `table` can lengthen a text: 3 into UTF-8, 1 for every
// other value (UTF-8 into a single-byte page shrinks, but for the stand-in
// "..." of three UTF-8 bytes).
constexpr std::size_t maxGrowthFactor(TableNumber table)
{
    return table >= TableNumber::altUtf && table <= TableNumber::winUtf ? kMaxGrowthPerByte : 1;
}

// A translation setting (an XLAT word, the -e value): absent when not given,
// none for no translation, a table (which fixes both pages) or a single page.
// Only the member that the kind names is meaningful; the other keeps its
// "no" value, so that equal settings compare equal.
struct XlatCode {
    enum class Kind : std::uint8_t { absent, none, table, page };
    Kind kind = Kind::absent;
    TableNumber table = kNoTable;
    CodePage page = kNoCodePage;

    static constexpr XlatCode ofTable(TableNumber number) { return {Kind::table, number, kNoCodePage}; }
    static constexpr XlatCode ofPage(CodePage single) { return {Kind::page, kNoTable, single}; }
    bool operator==(const XlatCode&) const = default;
};
inline constexpr XlatCode kXlatAbsent{};
inline constexpr XlatCode kXlatNone{XlatCode::Kind::none};

// A byte of the source page -> the byte of the target page. All six tables
// leave the bytes 00..7F unchanged, give each character that both pages
// have its byte in the target page, and are permutations: the inverse table
// undoes each one.
using TranslationTable = std::array<std::uint8_t, 256>;

// The single-byte table `number`; any other value (a UTF-8 conversion among
// them) gives the identity table.
const TranslationTable& translationTable(TableNumber number);

// Reads an XLAT word, compared whole in upper case and without trimming:
// "ALT", "KOI", "WIN", "UTF" (a single page), "ALT-KOI" .. "WIN-KOI" and
// "ALT-UTF", "KOI-UTF", "WIN-UTF", "UTF-ALT", "UTF-KOI", "UTF-WIN" (a
// table), "NONE", "NO", "0" (kXlatNone). On failure `code` is left as it was.
[[nodiscard]] bool parseXlat(std::string_view text, XlatCode& code);
// The page of an upper-cased, unquoted charset name ("KOI8-R", "CP866",
// "WINDOWS-1251", "UTF-8", ...), compared byte for byte; kNoCodePage when
// none. "KOI8-U" and "X-KOI8-U" are KOI (see charsetVariant); "UTF-8" and
// "UTF8" are UTF.
CodePage charsetToCodePage(std::string_view name);
// The charset name written for a page ("IBM866", "koi8-r", "windows-1251",
// "utf-8"); empty for any other value.
std::string_view charsetName(CodePage page);

// How the bytes of a text declared in a KOI charset are to be read. KOI8-U
// holds eight Ukrainian letters where KOI8-R has box-drawing characters;
// the single-byte tables read both as KOI8-R, the conversion into UTF-8
// keeps the letters (StreamConverter, codepage/utf8.hpp).
enum class CharsetVariant : std::uint8_t { standard, koi8u };
// koi8u for the upper-cased names "KOI8-U" and "X-KOI8-U", else standard.
CharsetVariant charsetVariant(std::string_view name);

// The table translating `source` into `target`, or kNoTable for equal pages.
// Both values are taken modulo 4, so any value is safe.
TableNumber tableFor(CodePage source, CodePage target);
// The pages a table translates from and into; kNoCodePage for a value
// outside the twelve tables.
CodePage tableSource(TableNumber table);
CodePage tableTarget(TableNumber table);

// Replaces each of the first `count` bytes by its entry in the table, in
// place. Callers skip the call for kNoTable. Any value outside the six
// single-byte tables leaves the bytes as they are: a UTF-8 conversion
// (changesLength) cannot be done in place, and this call never does part of
// one.
void translateBuffer(TableNumber table, char* buffer, std::size_t count);

// The translation chosen for a working copy. Without a table (kNoTable) both
// pages are ALT and mean nothing.
struct Translation {
    TableNumber table = kNoTable;
    CodePage source = ALT;
    CodePage target = ALT;
};

// Chooses the translation of a working copy from the message's charset
// (kNoCodePage when none was recognised), the main configuration's XLAT, the
// route pass's XLAT and the cycle's encoding (the -e value, BUILDENC in build
// mode, kXlatNone for delivery-error messages); each XlatCode is kXlatAbsent
// when not given.
//   - The route XLAT, when given, replaces the main XLAT. A table there fixes
//     source and target; a single page names the page to translate into.
//   - The encoding, when given, comes last: a table fixes source and target;
//     a single page names the page the message is written in.
//   - Without a target the target is the source; a missing source or target
//     (or kXlatNone), or equal pages, mean no translation: Translation{}.
// Otherwise `target` is the page whose charsetName() the copy declares.
// UTF is a page like the others: a UTF-8 source or target gives one of the
// conversion tables (changesLength).
// codepage/ knows nothing of messages: when the table is not kNoTable the
// caller sets the context's headersChanged and the Content-Type slot's
// rewrite flag, so that the copy's charset parameter is written anew.
Translation chooseTranslation(CodePage charset, XlatCode mainXlat, XlatCode routeXlat, XlatCode encoding);

}  // namespace qp
