// codepage.cpp - code-page names, table choice and in-place translation.
#include "codepage/codepage.hpp"

#include "support/text.hpp"

namespace qp {

namespace {

struct XlatWord {
    std::string_view word;
    XlatCode code;
};

// In the order they are tried; the first equal word wins.
constexpr XlatWord kXlatWords[] = {
    {"ALT", kXlatSinglePage + ALT},
    {"KOI", kXlatSinglePage + KOI},
    {"WIN", kXlatSinglePage + WIN},
    {"ALT-KOI", 0},
    {"ALT-WIN", 1},
    {"KOI-ALT", 2},
    {"KOI-WIN", 3},
    {"WIN-ALT", 4},
    {"WIN-KOI", 5},
    {"NONE", kXlatNone},
    {"NO", kXlatNone},
    {"0", kXlatNone},
};

// Four names per page, in page order: the page of entry i is i / 4.
constexpr std::string_view kCharsetNames[] = {
    "IBM866",       "CP866",  "X-CP866",  "X-CP866-U",
    "KOI8-R",       "KOI8-U", "X-KOI8-R", "X-KOI8-U",
    "WINDOWS-1251", "CP1251", "X-CP1251", "WINDOWS1251",
};
constexpr std::size_t kNamesPerPage = 4;

constexpr std::string_view kOutputCharsetNames[] = {"IBM866", "koi8-r", "windows-1251"};

// Indexed by (target mod 4) * 4 + (source mod 4).
constexpr std::uint8_t kPairTable[16] = {
    kNoTable, 2,        4,        kNoTable,  // into ALT from ALT, KOI, WIN, 3
    0,        kNoTable, 5,        kNoTable,  // into KOI
    1,        3,        kNoTable, kNoTable,  // into WIN
    kNoTable, kNoTable, kNoTable, kNoTable,  // into 3
};

constexpr CodePage kTableTargets[kTableCount] = {KOI, WIN, ALT, WIN, ALT, KOI};

constexpr std::uint8_t kPageMask = 0x7F;  // drops the single-page mark

bool isTableNumber(XlatCode code) { return code < kXlatSinglePage; }

// A table number fixes both pages; anything else is left to the caller.
bool takeTablePages(XlatCode code, XlatCode& source, XlatCode& target)
{
    if (!isTableNumber(code)) return false;
    source = tableSource(static_cast<std::uint8_t>(code));
    target = tableTarget(static_cast<std::uint8_t>(code));
    return true;
}

}  // namespace

bool parseXlat(std::string_view text, XlatCode& code)
{
    for (const XlatWord& entry : kXlatWords) {
        if (equalsUpper(text, entry.word)) {
            code = entry.code;
            return true;
        }
    }
    return false;
}

CodePage charsetToCodePage(std::string_view name)
{
    for (std::size_t i = 0; i < std::size(kCharsetNames); ++i) {
        if (name == kCharsetNames[i]) return static_cast<CodePage>(i / kNamesPerPage);
    }
    return kNoCodePage;
}

std::string_view charsetName(CodePage page)
{
    return page < std::size(kOutputCharsetNames) ? kOutputCharsetNames[page] : std::string_view();
}

std::uint8_t tableFor(CodePage source, CodePage target)
{
    return kPairTable[(target % 4) * 4 + source % 4];
}

CodePage tableSource(std::uint8_t table)
{
    return table < kTableCount ? static_cast<CodePage>(table / 2) : kNoCodePage;
}

CodePage tableTarget(std::uint8_t table)
{
    return table < kTableCount ? kTableTargets[table] : kNoCodePage;
}

Translation chooseTranslation(CodePage charset, XlatCode mainXlat, XlatCode routeXlat, XlatCode encoding)
{
    XlatCode source = charset;
    XlatCode target = kXlatAbsent;

    // The route file's XLAT overrides the main one for the pass; a single
    // page here names the page to translate into.
    const XlatCode xlat = routeXlat != kXlatAbsent ? routeXlat : mainXlat;
    if (xlat != kXlatAbsent && !takeTablePages(xlat, source, target)) target = xlat;

    // The caller's encoding has the last word; a single page here names the
    // page the message is written in.
    if (encoding != kXlatAbsent && !takeTablePages(encoding, source, target)) source = encoding;

    if (target == kXlatAbsent || target == kXlatNone) target = source;

    const Translation none{};
    if (source == kNoCodePage || source == kXlatAbsent) return none;
    if (target == kNoCodePage || target == kXlatAbsent) return none;

    const CodePage from = source & kPageMask;
    const CodePage to = target & kPageMask;
    // Only pages 0..2 have tables; tableFor alone would fold 4 onto ALT.
    if (from > WIN || to > WIN) return none;
    const std::uint8_t table = tableFor(from, to);
    if (table == kNoTable) return none;
    return Translation{table, from, to};
}

}  // namespace qp
