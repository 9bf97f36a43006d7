// XLAT words, charset names and the choice of a translation.
#include "codepage/codepage.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qp {
namespace {

// A marker parseXlat must not touch: a page no word names.
constexpr XlatCode kUnchanged = XlatCode::ofPage(static_cast<CodePage>(0x34));

// The words fall into three groups: a single page gives an ofPage code, a hyphenated source-target
// pair gives an ofTable code, and NONE, NO and 0 all give kXlatNone. The casing varies from row to
// row, so a comparison that respects case fails here.
TEST(ParseXlat, AcceptsEveryWordInAnyCase)
{
    struct Case {
        const char* text;
        XlatCode code;
    };
    const Case cases[] = {
        {"ALT", XlatCode::ofPage(ALT)},
        {"koi", XlatCode::ofPage(KOI)},
        {"Win", XlatCode::ofPage(WIN)},
        {"ALT-KOI", XlatCode::ofTable(TableNumber::altKoi)},
        {"Alt-Win", XlatCode::ofTable(TableNumber::altWin)},
        {"koi-alt", XlatCode::ofTable(TableNumber::koiAlt)},
        {"KOI-WIN", XlatCode::ofTable(TableNumber::koiWin)},
        {"win-alt", XlatCode::ofTable(TableNumber::winAlt)},
        {"WIN-koi", XlatCode::ofTable(TableNumber::winKoi)},
        {"none", kXlatNone},
        {"No", kXlatNone},
        {"0", kXlatNone},
    };
    for (const Case& c : cases) {
        // Starting from the marker means that a parser returning true without storing a code fails
        // the comparison below.
        XlatCode code = kUnchanged;
        EXPECT_TRUE(parseXlat(c.text, code)) << c.text;
        EXPECT_EQ(code, c.code) << c.text;
    }
}

TEST(ParseXlat, RejectsOtherTextAndLeavesTheCode)
{
    // Matching covers the whole text and trims nothing, so a leading or trailing space is enough
    // to refuse a word. KOI-KOI fails because a page has no table into itself, and 1 fails
    // although 0 is a word.
    const char* const rejected[] = {
        "KOI8", "1", " KOI", "KOI ", "", "ALT-", "ALTKOI", "ALT KOI", "NON", "00", "KOI-KOI", "koi8-r",
    };
    for (const char* text : rejected) {
        XlatCode code = kUnchanged;
        EXPECT_FALSE(parseXlat(text, code)) << '"' << text << '"';
        // A refused text must leave the caller's earlier code in place, not reset it to none or
        // absent.
        EXPECT_EQ(code, kUnchanged) << '"' << text << '"';
    }
    // A text that only starts with a word, however long, is not that word.
    XlatCode code = kUnchanged;
    // The text is 303 bytes long, so a parser that cut it to a short buffer, or kept its length in
    // one byte (303 - 256 = 47), could judge it wrongly.
    EXPECT_FALSE(parseXlat(std::string("KOI") + std::string(300, 'X'), code));
    // The explicit length of 4 keeps the NUL inside the view. Without it the view would end at the
    // NUL and hold the accepted word KOI.
    EXPECT_FALSE(parseXlat(std::string_view("KOI\0", 4), code));
    EXPECT_EQ(code, kUnchanged);
}

TEST(ParseXlat, AcceptsTheUtfWordsInAnyCase)
{
    struct Case {
        const char* text;
        XlatCode code;
    };
    // The last three rows name no UTF word; they check that the other words still parse alongside
    // the UTF ones.
    const Case cases[] = {
        {"UTF", XlatCode::ofPage(UTF)},
        {"utf", XlatCode::ofPage(UTF)},
        {"ALT-UTF", XlatCode::ofTable(TableNumber::altUtf)},
        {"koi-utf", XlatCode::ofTable(TableNumber::koiUtf)},
        {"Win-Utf", XlatCode::ofTable(TableNumber::winUtf)},
        {"UTF-ALT", XlatCode::ofTable(TableNumber::utfAlt)},
        {"utf-KOI", XlatCode::ofTable(TableNumber::utfKoi)},
        {"uTf-wIn", XlatCode::ofTable(TableNumber::utfWin)},
        {"koi", XlatCode::ofPage(KOI)},
        {"WIN-KOI", XlatCode::ofTable(TableNumber::winKoi)},
        {"none", kXlatNone},
    };
    for (const Case& c : cases) {
        XlatCode code = kUnchanged;
        EXPECT_TRUE(parseXlat(c.text, code)) << c.text;
        EXPECT_EQ(code, c.code) << c.text;
    }
    // UTF8 and UTF-8 are charset names that charsetToCodePage knows, but they are not XLAT words:
    // here the page is spelled UTF alone, also inside a pair.
    const char* const rejected[] = {
        "UTF8", "UTF-8", "utf-8", "UTF-UTF", "ALTUTF", "ALT UTF", " UTF", "UTF ", "UT", "UTF-", "-UTF", "KOI-UTF8",
        "UTF-KOI8", "UNICODE", "KOI8",
    };
    for (const char* text : rejected) {
        XlatCode code = kUnchanged;
        EXPECT_FALSE(parseXlat(text, code)) << '"' << text << '"';
        EXPECT_EQ(code, kUnchanged) << '"' << text << '"';
    }
}

// The lookup compares the name byte for byte, so lower case, quotes, a trailing space or a missing
// last digit all give kNoCodePage. Several names lead to one page, KOI8-U and KOI8-R among them.
TEST(CharsetToCodePage, KnowsTheFourteenNamesExactly)
{
    struct Case {
        const char* name;
        CodePage page;
    };
    const Case cases[] = {
        {"IBM866", ALT},       {"CP866", ALT},        {"X-CP866", ALT},      {"X-CP866-U", ALT},
        {"KOI8-R", KOI},       {"KOI8-U", KOI},       {"X-KOI8-R", KOI},     {"X-KOI8-U", KOI},
        {"WINDOWS-1251", WIN}, {"CP1251", WIN},       {"X-CP1251", WIN},     {"WINDOWS1251", WIN},
        // The caller upper-cases and unquotes; anything else is unknown.
        {"koi8-r", kNoCodePage},  {"\"KOI8-R\"", kNoCodePage}, {"KOI8-R ", kNoCodePage},
        {"UTF-8", UTF},           {"UTF8", UTF},               {"KOI8", kNoCodePage},       {"", kNoCodePage},
        {"WINDOWS-125", kNoCodePage},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(charsetToCodePage(c.name), c.page) << c.name;
    }
}

// This is the reverse of parseXlat, which accepts UTF and refuses UTF-8 and UTF8.
TEST(CharsetToCodePage, KnowsUtf8ByBothNamesOnly)
{
    EXPECT_EQ(charsetToCodePage("UTF-8"), UTF);
    EXPECT_EQ(charsetToCodePage("UTF8"), UTF);
    // Upper-cased by the caller, like every other name.
    for (const char* other : {"utf-8", "UTF", "UTF-16", "UTF-8 ", "\"UTF-8\"", "UTF-7", "X-UTF-8"}) {
        EXPECT_EQ(charsetToCodePage(other), kNoCodePage) << other;
    }
}

// charsetToCodePage gives KOI for both KOI8-R and KOI8-U, so the variant is what still tells them
// apart. Names are matched in upper case here too, and an unknown or empty name counts as
// standard, not as an error.
TEST(CharsetVariant, Koi8UNamesAreTheUkrainianVariant)
{
    EXPECT_EQ(charsetVariant("KOI8-U"), CharsetVariant::koi8u);
    EXPECT_EQ(charsetVariant("X-KOI8-U"), CharsetVariant::koi8u);
    for (const char* other : {"KOI8-R", "X-KOI8-R", "koi8-u", "CP866", "UTF-8", ""}) {
        EXPECT_EQ(charsetVariant(other), CharsetVariant::standard) << other;
    }
}

// The written names use mixed casing, so koi8-r, windows-1251 and utf-8 must be upper-cased before
// charsetToCodePage recognises them again.
TEST(CharsetName, NamesWrittenForEachPage)
{
    EXPECT_EQ(charsetName(ALT), "IBM866");
    EXPECT_EQ(charsetName(KOI), "koi8-r");
    EXPECT_EQ(charsetName(WIN), "windows-1251");
    EXPECT_EQ(charsetName(UTF), "utf-8");
    // A value outside the four pages gives an empty name; it is not wrapped onto ALT as tableFor
    // would do.
    EXPECT_EQ(charsetName(static_cast<CodePage>(4)), "");
    EXPECT_EQ(charsetName(kNoCodePage), "");
}

TEST(TableFor, PairTable)
{
    using enum TableNumber;
    // The order of this array must match both the rows and the columns of the expected table,
    // since the loops use the same index for each.
    const CodePage pages[4] = {ALT, KOI, WIN, UTF};
    const TableNumber expected[4][4] = {
        // into ALT, KOI, WIN, UTF
        {kNoTable, altKoi, altWin, altUtf},  // from ALT
        {koiAlt, kNoTable, koiWin, koiUtf},  // from KOI
        {winAlt, winKoi, kNoTable, winUtf},  // from WIN
        {utfAlt, utfKoi, utfWin, kNoTable},  // from UTF
    };
    for (int source = 0; source < 4; ++source) {
        for (int target = 0; target < 4; ++target) {
            EXPECT_EQ(tableFor(pages[source], pages[target]), expected[source][target]) << source << "->" << target;
        }
    }
    // Larger values wrap modulo 4.
    const auto page = [](int value) { return static_cast<CodePage>(value); };
    // Values 5 and 6 wrap to 1 and 2, which are KOI and WIN, so the result is the KOI-WIN table.
    EXPECT_EQ(tableFor(page(1 + 4), page(2 + 4)), TableNumber::koiWin);
}

TEST(TableSourceAndTarget, AgreeWithThePairTable)
{
    // The index is the table number: two tables for each single-byte source, then one each from
    // ALT, KOI and WIN into UTF, then the three out of UTF. Renumbering TableNumber means
    // reordering this list.
    const CodePage sources[kAllTableCount] = {ALT, ALT, KOI, KOI, WIN, WIN, ALT, KOI, WIN, UTF, UTF, UTF};
    for (std::uint8_t number = 0; number < kAllTableCount; ++number) {
        const auto table = static_cast<TableNumber>(number);
        EXPECT_EQ(tableSource(table), sources[number]);
        // Going from a table to its two pages and back must return the same table, so no two
        // tables can share a pair. Four pages give 4 * 3 = 12 ordered pairs, one for each table
        // number.
        EXPECT_EQ(tableFor(tableSource(table), tableTarget(table)), table);
        // Only the conversions to and from UTF-8 change the length.
        EXPECT_EQ(changesLength(table), tableSource(table) == UTF || tableTarget(table) == UTF) << int(number);
    }
    // kAllTableCount is the first number past the last table, so these checks catch a bound that
    // is off by one. Both it and kNoTable must give harmless answers instead of an index beyond
    // the tables.
    EXPECT_EQ(tableSource(static_cast<TableNumber>(kAllTableCount)), kNoCodePage);
    EXPECT_EQ(tableTarget(kNoTable), kNoCodePage);
    EXPECT_FALSE(changesLength(kNoTable));
    EXPECT_FALSE(changesLength(static_cast<TableNumber>(kAllTableCount)));
}

// One single-byte character can need three bytes in UTF-8, as the box-drawing signs do, while
// Cyrillic letters need two. Towards a single-byte page the text cannot grow, so the factor is 1.
TEST(MaxGrowthFactor, ThreeIntoUtf8AndOneOtherwise)
{
    for (std::uint8_t number = 0; number < kAllTableCount; ++number) {
        const auto table = static_cast<TableNumber>(number);
        EXPECT_EQ(maxGrowthFactor(table), tableTarget(table) == UTF ? kMaxGrowthPerByte : 1) << int(number);
    }
    // Without a table the text keeps its length, hence 1 and not 0.
    EXPECT_EQ(maxGrowthFactor(kNoTable), 1u);
}

// Absent differs from kXlatNone: an absent route lets the main setting apply, while a route of
// NONE switches translation off.
constexpr XlatCode kAbsent = kXlatAbsent;
constexpr XlatCode kAltOnly = XlatCode::ofPage(ALT);
constexpr XlatCode kKoiOnly = XlatCode::ofPage(KOI);
constexpr XlatCode kWinOnly = XlatCode::ofPage(WIN);
constexpr XlatCode kUtfOnly = XlatCode::ofPage(UTF);

// A route setting, when present, replaces the main one. A single page names only the target, so a
// source page must be known and differ from it; a table fixes both ends and ignores the declared
// charset. An encoding that is a page stands in for the declared charset, a table there is used as
// it is, and NONE stops translation.
TEST(ChooseTranslation, Cases)
{
    struct Case {
        const char* name;
        // The page the message declares, or kNoCodePage when it declares none.
        CodePage charset;
        XlatCode mainXlat;
        XlatCode routeXlat;
        XlatCode encoding;
        TableNumber table;
        CodePage target;
    };
    constexpr TableNumber altWin = TableNumber::altWin;
    constexpr TableNumber koiAlt = TableNumber::koiAlt;
    constexpr TableNumber koiWin = TableNumber::koiWin;
    constexpr TableNumber winKoi = TableNumber::winKoi;
    // In the first -e WIN row the message declares ALT, but WIN replaces it as the source and main
    // KOI gives the target, so the result is WIN-KOI and not ALT-KOI.
    const Case cases[] = {
        {"main KOI, message in windows-1251", WIN, kKoiOnly, kAbsent, kAbsent, winKoi, KOI},
        {"main KOI, message without charset", kNoCodePage, kKoiOnly, kAbsent, kAbsent, kNoTable, ALT},
        {"main KOI, message already in KOI", KOI, kKoiOnly, kAbsent, kAbsent, kNoTable, ALT},
        {"main KOI, route NONE", WIN, kKoiOnly, kXlatNone, kAbsent, kNoTable, ALT},
        {"route ALT overrides main KOI", KOI, kKoiOnly, kAltOnly, kAbsent, koiAlt, ALT},
        {"route table overrides the charset", ALT, kAbsent, XlatCode::ofTable(koiWin), kAbsent, koiWin, WIN},
        {"-e WIN with main KOI, message in ALT", ALT, kKoiOnly, kAbsent, kWinOnly, winKoi, KOI},
        {"-e WIN with main KOI, no charset", kNoCodePage, kKoiOnly, kAbsent, kWinOnly, winKoi, KOI},
        {"-e KOI and no XLAT anywhere", WIN, kAbsent, kAbsent, kKoiOnly, kNoTable, ALT},
        {"-e NONE with main KOI", WIN, kKoiOnly, kAbsent, kXlatNone, kNoTable, ALT},
        {"-e NONE with route WIN-KOI", WIN, kAbsent, XlatCode::ofTable(winKoi), kXlatNone, kNoTable, ALT},
        {"-e table wins over main XLAT", KOI, kWinOnly, kAbsent, XlatCode::ofTable(altWin), altWin, WIN},
        {"-e ALT with route NONE", KOI, kKoiOnly, kXlatNone, kAltOnly, kNoTable, ALT},
        {"main WIN-KOI, no charset", kNoCodePage, XlatCode::ofTable(winKoi), kAbsent, kAbsent, winKoi, KOI},
        {"main WIN-KOI, message declares ALT", ALT, XlatCode::ofTable(winKoi), kAbsent, kAbsent, winKoi, KOI},
        {"main WIN-KOI, message declares KOI", KOI, XlatCode::ofTable(winKoi), kAbsent, kAbsent, winKoi, KOI},
        {"main NONE", KOI, kXlatNone, kAbsent, kAbsent, kNoTable, ALT},
        {"nothing given", KOI, kAbsent, kAbsent, kAbsent, kNoTable, ALT},
        {"main ALT, message in KOI", KOI, kAltOnly, kAbsent, kAbsent, koiAlt, ALT},
        {"main WIN, message in IBM 866", ALT, kWinOnly, kAbsent, kAbsent, altWin, WIN},
        // Codes no parser produces must not be folded onto a real page.
        {"main single page 4", ALT, XlatCode::ofPage(static_cast<CodePage>(4)), kAbsent, kAbsent, kNoTable, ALT},
        {"main table number 12", ALT, XlatCode::ofTable(static_cast<TableNumber>(kAllTableCount)), kAbsent, kAbsent,
         kNoTable, ALT},
        // UTF-8 is a page like the others.
        {"main UTF, message in KOI", KOI, kUtfOnly, kAbsent, kAbsent, TableNumber::koiUtf, UTF},
        {"main KOI, message in UTF-8", UTF, kKoiOnly, kAbsent, kAbsent, TableNumber::utfKoi, KOI},
        {"main UTF, message already in UTF-8", UTF, kUtfOnly, kAbsent, kAbsent, kNoTable, ALT},
        {"route WIN over main UTF, message in UTF-8", UTF, kUtfOnly, kWinOnly, kAbsent, TableNumber::utfWin, WIN},
        {"-e UTF with main ALT", WIN, kAltOnly, kAbsent, kUtfOnly, TableNumber::utfAlt, ALT},
        {"-e table ALT-UTF", KOI, kKoiOnly, kAbsent, XlatCode::ofTable(TableNumber::altUtf), TableNumber::altUtf,
         UTF},
        {"main UTF-WIN, no charset", kNoCodePage, XlatCode::ofTable(TableNumber::utfWin), kAbsent, kAbsent,
         TableNumber::utfWin, WIN},
        {"main UTF, no charset", kNoCodePage, kUtfOnly, kAbsent, kAbsent, kNoTable, ALT},
    };
    for (const Case& c : cases) {
        const Translation chosen = chooseTranslation(c.charset, c.mainXlat, c.routeXlat, c.encoding);
        EXPECT_EQ(chosen.table, c.table) << c.name;
        EXPECT_EQ(chosen.target, c.target) << c.name;
        // With no table both ends are ALT, whatever page the message declares, so the source then
        // says nothing about the message's own charset.
        if (chosen.table == kNoTable) {
            EXPECT_EQ(chosen.source, ALT) << c.name;
        } else {
            // With a table the source comes from the table, not from the message: main WIN-KOI
            // gives WIN even when the message declares ALT.
            EXPECT_EQ(chosen.source, tableSource(chosen.table)) << c.name;
            EXPECT_EQ(chosen.target, tableTarget(chosen.table)) << c.name;
        }
    }
}

}  // namespace
}  // namespace qp
