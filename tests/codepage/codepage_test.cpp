// XLAT words, charset names and the choice of a translation.
#include "codepage/codepage.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qp {
namespace {

constexpr XlatCode kUnchanged = 0x1234;  // a marker parseXlat must not touch

TEST(ParseXlat, AcceptsEveryWordInAnyCase)
{
    struct Case {
        const char* text;
        XlatCode code;
    };
    const Case cases[] = {
        {"ALT", 0x80},     {"koi", 0x81},     {"Win", 0x82},     {"ALT-KOI", 0},
        {"Alt-Win", 1},    {"koi-alt", 2},    {"KOI-WIN", 3},    {"win-alt", 4},
        {"WIN-koi", 5},    {"none", kXlatNone}, {"No", kXlatNone}, {"0", kXlatNone},
    };
    for (const Case& c : cases) {
        XlatCode code = kUnchanged;
        EXPECT_TRUE(parseXlat(c.text, code)) << c.text;
        EXPECT_EQ(code, c.code) << c.text;
    }
}

TEST(ParseXlat, RejectsOtherTextAndLeavesTheCode)
{
    const char* const rejected[] = {
        "KOI8", "1", " KOI", "KOI ", "", "ALT-", "ALTKOI", "ALT KOI", "NON", "00", "KOI-KOI", "koi8-r",
    };
    for (const char* text : rejected) {
        XlatCode code = kUnchanged;
        EXPECT_FALSE(parseXlat(text, code)) << '"' << text << '"';
        EXPECT_EQ(code, kUnchanged) << '"' << text << '"';
    }
    // A text that only starts with a word, however long, is not that word.
    XlatCode code = kUnchanged;
    EXPECT_FALSE(parseXlat(std::string("KOI") + std::string(300, 'X'), code));
    EXPECT_FALSE(parseXlat(std::string_view("KOI\0", 4), code));
    EXPECT_EQ(code, kUnchanged);
}

TEST(CharsetToCodePage, KnowsTheTwelveNamesExactly)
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
        {"UTF-8", kNoCodePage},   {"KOI8", kNoCodePage},       {"", kNoCodePage},
        {"WINDOWS-125", kNoCodePage},
    };
    for (const Case& c : cases) EXPECT_EQ(charsetToCodePage(c.name), c.page) << c.name;
}

TEST(CharsetName, NamesWrittenForEachPage)
{
    EXPECT_EQ(charsetName(ALT), "IBM866");
    EXPECT_EQ(charsetName(KOI), "koi8-r");
    EXPECT_EQ(charsetName(WIN), "windows-1251");
    EXPECT_EQ(charsetName(3), "");
    EXPECT_EQ(charsetName(kNoCodePage), "");
}

TEST(TableFor, PairTable)
{
    const std::uint8_t expected[3][3] = {
        // into ALT, KOI, WIN
        {kNoTable, 0, 1},  // from ALT
        {2, kNoTable, 3},  // from KOI
        {4, 5, kNoTable},  // from WIN
    };
    for (CodePage source = 0; source < 3; ++source) {
        for (CodePage target = 0; target < 3; ++target) {
            EXPECT_EQ(tableFor(source, target), expected[source][target]) << source << "->" << target;
        }
    }
    // Page 3 has no tables; larger values wrap modulo 4.
    EXPECT_EQ(tableFor(3, ALT), kNoTable);
    EXPECT_EQ(tableFor(KOI, 3), kNoTable);
    EXPECT_EQ(tableFor(KOI + 4, WIN + 4), 3);
}

TEST(TableSourceAndTarget, AgreeWithThePairTable)
{
    for (std::uint8_t table = 0; table < kTableCount; ++table) {
        EXPECT_EQ(tableSource(table), table / 2);
        EXPECT_EQ(tableFor(tableSource(table), tableTarget(table)), table);
    }
    EXPECT_EQ(tableSource(kTableCount), kNoCodePage);
    EXPECT_EQ(tableTarget(kNoTable), kNoCodePage);
}

constexpr XlatCode kAbsent = kXlatAbsent;
constexpr XlatCode kAltOnly = 0x80;
constexpr XlatCode kKoiOnly = 0x81;
constexpr XlatCode kWinOnly = 0x82;

TEST(ChooseTranslation, Cases)
{
    struct Case {
        const char* name;
        CodePage charset;
        XlatCode mainXlat;
        XlatCode routeXlat;
        XlatCode encoding;
        std::uint8_t table;
        CodePage target;
    };
    const Case cases[] = {
        {"main KOI, message in windows-1251", WIN, kKoiOnly, kAbsent, kAbsent, 5, KOI},
        {"main KOI, message without charset", kNoCodePage, kKoiOnly, kAbsent, kAbsent, kNoTable, 0},
        {"main KOI, message already in KOI", KOI, kKoiOnly, kAbsent, kAbsent, kNoTable, 0},
        {"main KOI, route NONE", WIN, kKoiOnly, kXlatNone, kAbsent, kNoTable, 0},
        {"route ALT overrides main KOI", KOI, kKoiOnly, kAltOnly, kAbsent, 2, ALT},
        {"route table overrides the charset", ALT, kAbsent, 3, kAbsent, 3, WIN},
        {"-e WIN with main KOI, message in ALT", ALT, kKoiOnly, kAbsent, kWinOnly, 5, KOI},
        {"-e WIN with main KOI, no charset", kNoCodePage, kKoiOnly, kAbsent, kWinOnly, 5, KOI},
        {"-e KOI and no XLAT anywhere", WIN, kAbsent, kAbsent, kKoiOnly, kNoTable, 0},
        {"-e NONE with main KOI", WIN, kKoiOnly, kAbsent, kXlatNone, kNoTable, 0},
        {"-e NONE with route WIN-KOI", WIN, kAbsent, 5, kXlatNone, kNoTable, 0},
        {"-e table wins over main XLAT", KOI, kWinOnly, kAbsent, 1, 1, WIN},
        {"-e ALT with route NONE", KOI, kKoiOnly, kXlatNone, kAltOnly, kNoTable, 0},
        {"main WIN-KOI, no charset", kNoCodePage, 5, kAbsent, kAbsent, 5, KOI},
        {"main WIN-KOI, message declares ALT", ALT, 5, kAbsent, kAbsent, 5, KOI},
        {"main WIN-KOI, message declares KOI", KOI, 5, kAbsent, kAbsent, 5, KOI},
        {"main NONE", KOI, kXlatNone, kAbsent, kAbsent, kNoTable, 0},
        {"nothing given", KOI, kAbsent, kAbsent, kAbsent, kNoTable, 0},
        {"main ALT, message in KOI", KOI, kAltOnly, kAbsent, kAbsent, 2, ALT},
        {"main WIN, message in IBM 866", ALT, kWinOnly, kAbsent, kAbsent, 1, WIN},
        // Codes no parser produces must not be folded onto a real page.
        {"main single page 4", ALT, 0x84, kAbsent, kAbsent, kNoTable, 0},
        {"main table number 7", ALT, 7, kAbsent, kAbsent, kNoTable, 0},
    };
    for (const Case& c : cases) {
        const Translation chosen = chooseTranslation(c.charset, c.mainXlat, c.routeXlat, c.encoding);
        EXPECT_EQ(chosen.table, c.table) << c.name;
        EXPECT_EQ(chosen.target, c.target) << c.name;
        if (chosen.table == kNoTable) {
            EXPECT_EQ(chosen.source, 0) << c.name;
        } else {
            EXPECT_EQ(chosen.source, tableSource(chosen.table)) << c.name;
            EXPECT_EQ(chosen.target, tableTarget(chosen.table)) << c.name;
        }
    }
}

}  // namespace
}  // namespace qp
