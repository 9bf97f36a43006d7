// codepage.hpp - the Cyrillic code pages, their names and translation tables.
//
// Three single-byte pages: IBM 866 (ALT), KOI8-R (KOI) and Windows-1251
// (WIN). Six constant 256-byte tables translate between them; they are
// computed at compile time from the pages' letter layouts. Called by the
// command line (-e), the main configuration and the route file (XLAT words),
// the header scanner (charset names), the route pass (the translation choice)
// and the working copy (translation of headers and body). Nothing here fails
// except parseXlat, which says so in its bool result; a lookup that finds
// nothing answers kNoCodePage or kNoTable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qp {

// A code page: ALT 0, KOI 1, WIN 2, or kNoCodePage.
using CodePage = std::uint16_t;
inline constexpr CodePage ALT = 0;
inline constexpr CodePage KOI = 1;
inline constexpr CodePage WIN = 2;
inline constexpr CodePage kNoCodePage = 0xFF;

// A translation setting: a table 0..5, 0x80 + page for one page only, 0xFF
// for no translation, 0xFFFF when the setting is absent.
using XlatCode = std::uint16_t;
inline constexpr XlatCode kXlatSinglePage = 0x80;
inline constexpr XlatCode kXlatNone = 0xFF;
inline constexpr XlatCode kXlatAbsent = 0xFFFF;

// A byte of the source page -> the byte of the target page. Tables 0..5 are
// ALT-KOI, ALT-WIN, KOI-ALT, KOI-WIN, WIN-ALT, WIN-KOI; all of them leave the
// bytes 00..7F unchanged.
using TranslationTable = std::array<std::uint8_t, 256>;
inline constexpr std::uint8_t kTableCount = 6;
inline constexpr std::uint8_t kNoTable = 0xFF;

// The table for `number` (0..5); any other number gives the identity table.
const TranslationTable& translationTable(std::uint8_t number);

// Reads an XLAT word, compared whole in upper case and without trimming:
// "ALT", "KOI", "WIN" (0x80 + page), "ALT-KOI" .. "WIN-KOI" (tables 0..5),
// "NONE", "NO", "0" (kXlatNone). On failure `code` is left as it was.
[[nodiscard]] bool parseXlat(std::string_view text, XlatCode& code);
// The page of an upper-cased, unquoted charset name ("KOI8-R", "CP866",
// "WINDOWS-1251", ...), compared byte for byte; kNoCodePage when none.
CodePage charsetToCodePage(std::string_view name);
// The charset name written for a page ("IBM866", "koi8-r", "windows-1251");
// empty for any other value.
std::string_view charsetName(CodePage page);

// The table translating `source` into `target`, or kNoTable for equal pages.
// Both are taken modulo 4; page 3 has no tables.
std::uint8_t tableFor(CodePage source, CodePage target);
// The pages a table translates from and into; kNoCodePage for a number
// outside 0..5.
CodePage tableSource(std::uint8_t table);
CodePage tableTarget(std::uint8_t table);

// Replaces each of the first `count` bytes by its entry in the table, in
// place. Callers skip the call for kNoTable; a number outside 0..5 leaves the
// bytes as they are.
void translateBuffer(std::uint8_t table, char* buffer, std::size_t count);

// The translation chosen for a working copy.
struct Translation {
    std::uint8_t table = kNoTable;  // kNoTable: no translation
    CodePage source = 0;
    CodePage target = 0;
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
//     (or kXlatNone), or equal pages, mean no translation: kNoTable with
//     source and target 0.
// Otherwise `target` is the page whose charsetName() the copy declares.
// codepage/ knows nothing of messages: when the table is not kNoTable the
// caller sets the context's headersChanged and the Content-Type slot's
// rewrite flag, so that the copy's charset parameter is written anew.
Translation chooseTranslation(CodePage charset, XlatCode mainXlat, XlatCode routeXlat, XlatCode encoding);

}  // namespace qp
