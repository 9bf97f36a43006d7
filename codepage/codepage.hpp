// codepage.hpp - the Cyrillic code pages, their names and translation tables.
//
// Three single-byte pages: IBM 866 (ALT), KOI8-R (KOI) and Windows-1251
// (WIN). Six constant 256-byte tables translate between them; they are
// computed at compile time from the pages' letter layouts. The operations
// here never fail except the name parsers, which say so in their result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/str255.hpp"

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

using TranslationTable = std::array<std::uint8_t, 256>;
inline constexpr std::uint8_t kNoTable = 0xFF;

// The table for `number` (0..5).
const TranslationTable& translationTable(std::uint8_t number);

// Reads an XLAT word ("KOI", "alt-win", "none", ...); on failure `code` is
// left as it was.
[[nodiscard]] bool parseXlat(std::string_view text, XlatCode& code);
// The page of an upper-cased, unquoted charset name; kNoCodePage when none.
CodePage charsetToCodePage(std::string_view name);
// The charset name written for a page ("IBM866", "koi8-r", "windows-1251").
std::string_view charsetName(CodePage page);

// The table translating `source` into `target` (pages 0..2), or kNoTable.
std::uint8_t tableFor(CodePage source, CodePage target);
CodePage tableSource(std::uint8_t table);
CodePage tableTarget(std::uint8_t table);

void translateBuffer(std::uint8_t table, char* buffer, std::size_t count);
void translateString(std::uint8_t table, Str255& text);

// The translation chosen for a working copy.
struct Translation {
    std::uint8_t table = kNoTable;  // kNoTable: no translation
    CodePage source = 0;
    CodePage target = 0;
};

// Chooses from the message's charset, the main configuration's XLAT, the
// route pass's XLAT and the cycle's encoding (each kXlatAbsent when not
// given). The caller marks the Content-Type header for rewriting when the
// table is not kNoTable.
Translation chooseTranslation(CodePage charset, XlatCode mainXlat, XlatCode routeXlat, XlatCode encoding);

}  // namespace qp
