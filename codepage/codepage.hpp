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

// A code page. The three pages are also named qp::ALT, qp::KOI, qp::WIN.
enum class CodePage : std::uint8_t { ALT, KOI, WIN, none = 0xFF };
using CodePage::ALT;
using CodePage::KOI;
using CodePage::WIN;
inline constexpr CodePage kNoCodePage = CodePage::none;

// A translation table, named source-target; none when nothing is translated.
enum class TableNumber : std::uint8_t { altKoi, altWin, koiAlt, koiWin, winAlt, winKoi, none = 0xFF };
inline constexpr std::uint8_t kTableCount = 6;
inline constexpr TableNumber kNoTable = TableNumber::none;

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
// leave the bytes 00..7F unchanged.
using TranslationTable = std::array<std::uint8_t, 256>;

// The table `number`; any value outside the six gives the identity table.
const TranslationTable& translationTable(TableNumber number);

// Reads an XLAT word, compared whole in upper case and without trimming:
// "ALT", "KOI", "WIN" (a single page), "ALT-KOI" .. "WIN-KOI" (a table),
// "NONE", "NO", "0" (kXlatNone). On failure `code` is left as it was.
[[nodiscard]] bool parseXlat(std::string_view text, XlatCode& code);
// The page of an upper-cased, unquoted charset name ("KOI8-R", "CP866",
// "WINDOWS-1251", ...), compared byte for byte; kNoCodePage when none.
CodePage charsetToCodePage(std::string_view name);
// The charset name written for a page ("IBM866", "koi8-r", "windows-1251");
// empty for any other value.
std::string_view charsetName(CodePage page);

// The table translating `source` into `target`, or kNoTable for equal pages.
// Both values are taken modulo 4, and 3 has no tables, so any value is safe.
TableNumber tableFor(CodePage source, CodePage target);
// The pages a table translates from and into; kNoCodePage for a value
// outside the six tables.
CodePage tableSource(TableNumber table);
CodePage tableTarget(TableNumber table);

// Replaces each of the first `count` bytes by its entry in the table, in
// place. Callers skip the call for kNoTable; any value outside the six
// tables leaves the bytes as they are.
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
// codepage/ knows nothing of messages: when the table is not kNoTable the
// caller sets the context's headersChanged and the Content-Type slot's
// rewrite flag, so that the copy's charset parameter is written anew.
Translation chooseTranslation(CodePage charset, XlatCode mainXlat, XlatCode routeXlat, XlatCode encoding);

}  // namespace qp
