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
    {"ALT", XlatCode::ofPage(ALT)},
    {"KOI", XlatCode::ofPage(KOI)},
    {"WIN", XlatCode::ofPage(WIN)},
    {"UTF", XlatCode::ofPage(UTF)},
    {"ALT-KOI", XlatCode::ofTable(TableNumber::altKoi)},
    {"ALT-WIN", XlatCode::ofTable(TableNumber::altWin)},
    {"KOI-ALT", XlatCode::ofTable(TableNumber::koiAlt)},
    {"KOI-WIN", XlatCode::ofTable(TableNumber::koiWin)},
    {"WIN-ALT", XlatCode::ofTable(TableNumber::winAlt)},
    {"WIN-KOI", XlatCode::ofTable(TableNumber::winKoi)},
    {"ALT-UTF", XlatCode::ofTable(TableNumber::altUtf)},
    {"KOI-UTF", XlatCode::ofTable(TableNumber::koiUtf)},
    {"WIN-UTF", XlatCode::ofTable(TableNumber::winUtf)},
    {"UTF-ALT", XlatCode::ofTable(TableNumber::utfAlt)},
    {"UTF-KOI", XlatCode::ofTable(TableNumber::utfKoi)},
    {"UTF-WIN", XlatCode::ofTable(TableNumber::utfWin)},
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

constexpr std::string_view kUtfCharsetNames[] = {"UTF-8", "UTF8"};

constexpr std::string_view kKoi8UNames[] = {"KOI8-U", "X-KOI8-U"};

constexpr std::string_view kOutputCharsetNames[] = {"IBM866", "koi8-r", "windows-1251", "utf-8"};

// Indexed by (target mod 4) * 4 + (source mod 4).
constexpr TableNumber kPairTable[16] = {
    // into ALT from ALT, KOI, WIN, UTF
    kNoTable, TableNumber::koiAlt, TableNumber::winAlt, TableNumber::utfAlt,
    // into KOI
    TableNumber::altKoi, kNoTable, TableNumber::winKoi, TableNumber::utfKoi,
    // into WIN
    TableNumber::altWin, TableNumber::koiWin, kNoTable, TableNumber::utfWin,
    // into UTF
    TableNumber::altUtf, TableNumber::koiUtf, TableNumber::winUtf, kNoTable,
};

// The pages of each table, in table order.
constexpr CodePage kTableSources[kAllTableCount] = {ALT, ALT, KOI, KOI, WIN, WIN, ALT, KOI, WIN, UTF, UTF, UTF};
constexpr CodePage kTableTargets[kAllTableCount] = {KOI, WIN, ALT, WIN, ALT, KOI, UTF, UTF, UTF, ALT, KOI, WIN};

constexpr std::size_t indexOf(CodePage page) { return static_cast<std::size_t>(page); }
constexpr std::size_t indexOf(TableNumber table) { return static_cast<std::size_t>(table); }

// The four real pages (a value made by a cast may be another).
constexpr bool hasTables(CodePage page) { return page <= UTF; }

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
    for (const std::string_view utf : kUtfCharsetNames) {
        if (name == utf) return UTF;
    }
    return kNoCodePage;
}

CharsetVariant charsetVariant(std::string_view name)
{
    for (const std::string_view koi8u : kKoi8UNames) {
        if (name == koi8u) return CharsetVariant::koi8u;
    }
    return CharsetVariant::standard;
}

std::string_view charsetName(CodePage page)
{
    return indexOf(page) < std::size(kOutputCharsetNames) ? kOutputCharsetNames[indexOf(page)] : std::string_view();
}

TableNumber tableFor(CodePage source, CodePage target)
{
    return kPairTable[(indexOf(target) % 4) * 4 + indexOf(source) % 4];
}

CodePage tableSource(TableNumber table)
{
    return indexOf(table) < kAllTableCount ? kTableSources[indexOf(table)] : kNoCodePage;
}

CodePage tableTarget(TableNumber table)
{
    return indexOf(table) < kAllTableCount ? kTableTargets[indexOf(table)] : kNoCodePage;
}

Translation chooseTranslation(CodePage charset, XlatCode mainXlat, XlatCode routeXlat, XlatCode encoding)
{
    // kNoCodePage while a page is not known.
    CodePage source = charset;
    CodePage target = kNoCodePage;

    // The route file's XLAT overrides the main one for the pass; a single
    // page here names the page to translate into.
    const XlatCode xlat = routeXlat != kXlatAbsent ? routeXlat : mainXlat;
    if (xlat.kind == XlatCode::Kind::table) {
        source = tableSource(xlat.table);
        target = tableTarget(xlat.table);
    } else if (xlat.kind == XlatCode::Kind::page) {
        target = xlat.page;
    }

    // The caller's encoding has the last word; a single page here names the
    // page the message is written in, and NONE leaves no page to start from.
    if (encoding.kind == XlatCode::Kind::table) {
        source = tableSource(encoding.table);
        target = tableTarget(encoding.table);
    } else if (encoding.kind == XlatCode::Kind::page) {
        source = encoding.page;
    } else if (encoding.kind == XlatCode::Kind::none) {
        source = kNoCodePage;
    }

    if (target == kNoCodePage) target = source;

    // Only pages ALT..UTF have tables; tableFor alone would fold 4 onto ALT.
    if (!hasTables(source) || !hasTables(target)) return Translation{};
    const TableNumber table = tableFor(source, target);
    if (table == kNoTable) return Translation{};
    return Translation{table, source, target};
}

}  // namespace qp
