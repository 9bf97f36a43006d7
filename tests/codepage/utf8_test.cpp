// Conversion into and out of UTF-8, against glibc's iconv and by the rules
// for stand-ins and malformed input, whole and in pieces.
#include "codepage/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "iconv_helper.hpp"

namespace qp {
namespace {

using test::characterOf;
using test::iconvConvert;
using test::kIconvNames;
using test::utf8Of;

std::string convert(TableNumber table, std::string_view text, CharsetVariant source = CharsetVariant::standard)
{
    std::string out;
    convertAppend(table, source, text, out);
    return out;
}

// Feeds `text` in pieces of `piece` input bytes with `room` output bytes a
// call, as a caller with small buffers would, and returns the whole output.
std::string convertInPieces(TableNumber table, std::string_view text, std::size_t piece, std::size_t room)
{
    StreamConverter converter(table);
    std::string out;
    std::vector<char> buffer(room);
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t count = std::min(piece, text.size() - at);
        std::size_t used = 0;
        while (used < count) {
            const auto result = converter.convert(text.data() + at + used, count - used, buffer.data(), room);
            if (result.consumed == 0 && result.produced == 0) {
                ADD_FAILURE() << "no progress at " << at + used << " with room " << room;
                return out;
            }
            out.append(buffer.data(), result.produced);
            used += result.consumed;
        }
        at += count;
    }
    out.append(buffer.data(), converter.finish(buffer.data(), room));
    return out;
}

struct Page {
    const char* iconvName;
    TableNumber into;  // page -> UTF-8
    TableNumber from;  // UTF-8 -> page
    CharsetVariant variant;
};
const Page kPages[] = {
    {"CP866", TableNumber::altUtf, TableNumber::utfAlt, CharsetVariant::standard},
    {"KOI8-R", TableNumber::koiUtf, TableNumber::utfKoi, CharsetVariant::standard},
    {"CP1251", TableNumber::winUtf, TableNumber::utfWin, CharsetVariant::standard},
};

const std::string kReplacement = "\xEF\xBF\xBD";

// Every byte of every page (KOI8-U read as its own variant) becomes what
// iconv makes of it; Windows-1251 byte 98, which iconv refuses, is U+FFFD.
TEST(IntoUtf8, EveryByteOfEveryPageAsIconvConvertsIt)
{
    std::vector<Page> pages(std::begin(kPages), std::end(kPages));
    pages.push_back({"KOI8-U", TableNumber::koiUtf, TableNumber::utfKoi, CharsetVariant::koi8u});
    for (const Page& page : pages) {
        std::string all;
        std::string expected;
        for (int b = 0; b < 256; ++b) {
            const std::string byte(1, static_cast<char>(b));
            const auto reference = iconvConvert(page.iconvName, "UTF-8", byte);
            const std::string want = reference ? *reference : kReplacement;
            if (!reference) {
                EXPECT_TRUE(page.into == TableNumber::winUtf && b == 0x98) << page.iconvName << " " << b;
            }
            EXPECT_EQ(convert(page.into, byte, page.variant), want) << page.iconvName << " byte " << b;
            all += byte;
            expected += want;
        }
        // All at once, through the wide loop.
        EXPECT_EQ(convert(page.into, all + all + all, page.variant), expected + expected + expected)
            << page.iconvName;
    }
}

// Text declared KOI8-U keeps є і ї ґ Є І Ї Ґ; read as KOI8-R the same bytes
// are box drawing.
TEST(IntoUtf8, Koi8UKeepsTheUkrainianLetters)
{
    const std::string koi = "\xA4\xA6\xA7\xAD\xB4\xB6\xB7\xBD";
    EXPECT_EQ(convert(TableNumber::koiUtf, koi, CharsetVariant::koi8u),
              "\xD1\x94\xD1\x96\xD1\x97\xD2\x91\xD0\x84\xD0\x86\xD0\x87\xD2\x90");
    EXPECT_EQ(convert(TableNumber::koiUtf, koi), *iconvConvert("KOI8-R", "UTF-8", koi));
    // The variant concerns KOI only.
    EXPECT_EQ(convert(TableNumber::winUtf, "\xB2", CharsetVariant::koi8u), "\xD0\x86");
}

// Every character each page has (letters, Ё, ё, signs, box drawing) comes
// back to its byte; so a page -> UTF-8 -> page round trip gives back every
// byte but Windows-1251 98, which has no character to come back as.
TEST(OutOfUtf8, EveryCharacterOfThePageToItsByteAsIconvSays)
{
    for (const Page& page : kPages) {
        for (int b = 0x80; b < 0x100; ++b) {
            const auto character = characterOf(page.iconvName, static_cast<std::uint8_t>(b));
            if (!character) continue;
            const std::string utf8 = utf8Of(*character);
            const auto reference = iconvConvert("UTF-8", page.iconvName, utf8);
            ASSERT_TRUE(reference.has_value());
            EXPECT_EQ(convert(page.from, utf8), *reference) << page.iconvName << " byte " << std::hex << b;
        }
        std::string all;
        for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
        std::string back = convert(page.from, convert(page.into, all));
        if (page.into == TableNumber::winUtf) {
            EXPECT_EQ(back[0x98], '?');
            back[0x98] = '\x98';
        }
        EXPECT_EQ(back, all) << page.iconvName;
    }
}

TEST(OutOfUtf8, LettersOfARussianTextAsIconvGivesThem)
{
    std::string text = "\xD0\x81\xD1\x91 ";  // Ё ё
    for (char32_t c = 0x0410; c <= 0x044F; ++c) text += utf8Of(c);
    text += " \xD1\x81\xD1\x8A\xD0\xB5\xD1\x88\xD1\x8C \xD0\xB5\xD1\x89\xD1\x91.\r\n";  // съешь ещё.
    for (const Page& page : kPages) EXPECT_EQ(convert(page.from, text), *iconvConvert("UTF-8", page.iconvName, text));
}

TEST(OutOfUtf8, StandInsAndThePagesOwnSigns)
{
    struct Case {
        const char* name;
        std::string utf8;
        std::string alt, koi, win;
    };
    const Case cases[] = {
        {"em dash", "\xE2\x80\x94", "-", "-", "\x97"},
        {"en dash", "\xE2\x80\x93", "-", "-", "\x96"},
        {"guillemets", "\xC2\xAB\xC2\xBB", "\"\"", "\"\"", "\xAB\xBB"},
        {"double quotes", "\xE2\x80\x9C\xE2\x80\x9D\xE2\x80\x9E", "\"\"\"", "\"\"\"", "\x93\x94\x84"},
        {"single quotes", "\xE2\x80\x98\xE2\x80\x99", "''", "''", "\x91\x92"},
        {"ellipsis", "a\xE2\x80\xA6z", "a...z", "a...z", "a\x85z"},
        {"no-break space, which every page has", "\xC2\xA0", "\xFF", "\x9A", "\xA0"},
        {"numero sign", "\xE2\x84\x96", "\xFC", "?", "\xB9"},
        {"Ukrainian i", "\xD1\x96", "?", "?", "\xB3"},
        {"copyright sign", "\xC2\xA9", "?", "\xBF", "\xA9"},
        {"box drawing", "\xE2\x94\x80", "\xC4", "\x80", "?"},
        {"e acute", "\xC3\xA9", "?", "?", "?"},
        {"euro sign", "\xE2\x82\xAC", "?", "?", "\x88"},
        {"replacement character", kReplacement, "?", "?", "?"},
        {"byte order mark", "\xEF\xBB\xBF", "?", "?", "?"},
        {"a character of four bytes", "\xF0\x9F\x98\x80", "?", "?", "?"},
        {"the last character", "\xF4\x8F\xBF\xBF", "?", "?", "?"},
        {"a C1 control", "\xC2\x85", "?", "?", "?"},
        {"ASCII with NUL and DEL", std::string("a\0\x7F", 3), std::string("a\0\x7F", 3), std::string("a\0\x7F", 3),
         std::string("a\0\x7F", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(convert(TableNumber::utfAlt, c.utf8), c.alt) << c.name;
        EXPECT_EQ(convert(TableNumber::utfKoi, c.utf8), c.koi) << c.name;
        EXPECT_EQ(convert(TableNumber::utfWin, c.utf8), c.win) << c.name;
    }
}

// One "?" for each maximal part that could have begun a character; the
// byte that ends such a part is read again. iconv must refuse each input
// too, which shows it really is malformed. Each case is tried alone and
// between long runs of letters, which take the loop's fast path up to it.
TEST(OutOfUtf8, MalformedSequences)
{
    struct Case {
        const char* name;
        std::string utf8;
        std::string koi;
        bool atEnd = false;  // the case needs the end of the text
    };
    const Case cases[] = {
        {"stray continuation bytes", "a\x80\xBF" "b", "a??b"},
        {"C0 and C1 never begin a character", "\xC0\x80\xC1\xBF", "????"},
        {"overlong three bytes", "\xE0\x80\x80", "???"},
        {"overlong three bytes, highest", "\xE0\x9F\xBF", "???"},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", "????"},
        {"high surrogate", "\xED\xA0\x80", "???"},
        {"low surrogate", "\xED\xBF\xBF", "???"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "????"},
        {"F5..FF never begin a character", "\xF5\x80\xFE\xFF", "????"},
        {"two bytes cut by ASCII", "\xD0" "a", "?a"},
        {"three bytes cut after two", "\xE2\x80" "a", "?a"},
        {"four bytes cut after three", "\xF0\x9F\x98" "a", "?a"},
        {"cut by a new lead", "\xD0\xD0\x90", "?\xE1"},
        {"cut by the end of the text", "\xE2\x80", "?", true},
        {"four bytes cut by the end", "\xF0\x9F\x98", "?", true},
        {"a lead alone at the end", "\xD1", "?", true},
        {"five-byte form", "\xF8\x88\x80\x80\x80", "?????"},
        {"letters around a bad byte", "\xD0\x90\xFF\xD0\x91", "\xE1?\xE2"},
    };
    std::string letters;   // «жук », forty bytes of UTF-8
    std::string lettersKoi;
    for (int i = 0; i < 5; ++i) {
        letters += "\xD0\xB6\xD1\x83\xD0\xBA ";
        lettersKoi += "\xD6\xD5\xCB ";
    }
    letters += letters;
    lettersKoi += lettersKoi;
    for (const Case& c : cases) {
        EXPECT_FALSE(iconvConvert("UTF-8", "UTF-16LE", c.utf8).has_value()) << c.name;
        EXPECT_EQ(convert(TableNumber::utfKoi, c.utf8), c.koi) << c.name;
        EXPECT_EQ(convertInPieces(TableNumber::utfKoi, c.utf8, 1, 3), c.koi) << c.name;
        const std::string after = c.atEnd ? "" : letters;
        const std::string afterKoi = c.atEnd ? "" : lettersKoi;
        EXPECT_EQ(convert(TableNumber::utfKoi, letters + c.utf8 + after), lettersKoi + c.koi + afterKoi) << c.name;
    }
}

// A text with every kind of sequence, well-formed and not, gives the same
// output whatever the pieces it arrives in and however little room each
// call has (three bytes, the widest a character becomes, upwards).
TEST(StreamConverter, SameOutputForEverySplitAndRoom)
{
    const std::string utf8 = "Mail \xD0\xB5\xD1\x89\xD1\x91 \xE2\x80\x94 \xE2\x80\xA6\xE2\x84\x96\xF0\x9F\x98\x80"
                             "\xC2\xAB\xE2\x94\x80\xC2\xBB \xED\xA0\x80\xE0\x80\x80\xF4\x90\x80\x80\x80\xFF\xC0"
                             "\xE2\x80\xD0\x90\r\n\xF0\x9F\x98";
    for (const TableNumber table : {TableNumber::utfAlt, TableNumber::utfKoi, TableNumber::utfWin}) {
        const std::string whole = convert(table, utf8);
        for (std::size_t cut = 0; cut <= utf8.size(); ++cut) {
            StreamConverter converter(table);
            std::string out(maxConvertedSize(table, utf8.size()) + 8, '\0');
            const auto first = converter.convert(utf8.data(), cut, out.data(), out.size());
            ASSERT_EQ(first.consumed, cut);
            const auto second = converter.convert(utf8.data() + cut, utf8.size() - cut, out.data() + first.produced,
                                                  out.size() - first.produced);
            ASSERT_EQ(second.consumed, utf8.size() - cut);
            const std::size_t end = first.produced + second.produced;
            out.resize(end + converter.finish(out.data() + end, out.size() - end));
            EXPECT_EQ(out, whole) << "table " << int(table) << " cut at " << cut;
        }
        for (std::size_t room = 3; room <= 8; ++room) {
            EXPECT_EQ(convertInPieces(table, utf8, 1, room), whole) << "room " << room;
            EXPECT_EQ(convertInPieces(table, utf8, 5, room), whole) << "room " << room;
        }
    }
    std::string koi;
    for (int b = 0; b < 256; ++b) koi += static_cast<char>(b);
    const std::string whole = convert(TableNumber::koiUtf, koi);
    for (std::size_t room = 3; room <= 30; ++room) {
        EXPECT_EQ(convertInPieces(TableNumber::koiUtf, koi, 1, room), whole) << "room " << room;
        EXPECT_EQ(convertInPieces(TableNumber::koiUtf, koi, 40, room), whole) << "room " << room;
    }
}

// Fed a byte at a time the converter never takes its fast loops; fed whole
// it takes them wherever it can. Random mixtures of every kind of sequence
// must come out the same both ways.
TEST(StreamConverter, FastLoopsAgreeWithTheByteAtATimePath)
{
    const std::string pieces[] = {"a",          " ",    "\r\n",          "\xD0\x90",     "\xD1\x8F",     "\xD0\x81",
                                  "\xC2\xAB",   "\xC3\xA9", "\xE2\x80\xA6", "\xE2\x84\x96", "\xE2\x94\x80", "\xF0\x9F\x98\x80",
                                  "\xED\xA0\x80", "\xC0",  "\x80",         "\xE2\x80",     "\xFF",         "\xD0"};
    std::mt19937 random(866);
    for (int round = 0; round < 200; ++round) {
        std::string utf8;
        std::string single;
        for (int i = 0; i < 200; ++i) {
            utf8 += pieces[random() % std::size(pieces)];
            single += static_cast<char>(random() % 256);
        }
        for (const TableNumber table : {TableNumber::utfAlt, TableNumber::utfKoi, TableNumber::utfWin}) {
            ASSERT_EQ(convert(table, utf8), convertInPieces(table, utf8, 1, 3)) << "round " << round;
        }
        for (const TableNumber table : {TableNumber::altUtf, TableNumber::koiUtf, TableNumber::winUtf}) {
            ASSERT_EQ(convert(table, single), convertInPieces(table, single, 1, 3)) << "round " << round;
        }
    }
}

// The body arrives in 64 KiB blocks; a letter whose two bytes (or a sign
// whose three) lie on both sides of a block boundary is still one letter.
TEST(StreamConverter, SequenceCutByABlockBoundary)
{
    constexpr std::size_t kBlock = 64 * 1024;
    for (const std::size_t before : {std::size_t{1}, std::size_t{2}}) {
        std::string text(kBlock - before, 'a');
        text += "\xE2\x80\xA6\xD0\x81 \xF0\x9F\x98\x80";
        text += std::string(kBlock, 'b');
        std::string expected(kBlock - before, 'a');
        expected += "...\xF0 ?";
        expected += std::string(kBlock, 'b');
        EXPECT_EQ(convertInPieces(TableNumber::utfAlt, text, kBlock, kBlock + 2), expected) << before;
        EXPECT_EQ(convertInPieces(TableNumber::utfAlt, text, kBlock, 64), expected) << before;
    }
}

// Room for maxConvertedSize always takes the whole input, whatever was held
// from the block before; finish writes at most kMaxFinishSize.
TEST(StreamConverter, OutputStaysWithinMaxConvertedSize)
{
    const std::string pieces[] = {"\xE2\x80\xA6", "\xD0\x90", "\xF0\x9F\x98\x80", "\xE2", "\x80", "\xF0", "a", "\xFF"};
    std::mt19937 random(2027);
    for (const TableNumber table : {TableNumber::utfAlt, TableNumber::utfKoi, TableNumber::utfWin,
                                    TableNumber::altUtf, TableNumber::winKoi, kNoTable}) {
        StreamConverter converter(table);
        for (int block = 0; block < 2000; ++block) {
            std::string in;
            const int count = static_cast<int>(random() % 6);
            for (int i = 0; i < count; ++i) in += pieces[random() % std::size(pieces)];
            const std::size_t bound = maxConvertedSize(table, in.size());
            std::string out(bound, '\0');
            const auto result = converter.convert(in.data(), in.size(), out.data(), out.size());
            ASSERT_EQ(result.consumed, in.size()) << "table " << int(table);
            ASSERT_LE(result.produced, bound);
        }
        char last[kMaxFinishSize];
        EXPECT_LE(converter.finish(last, sizeof last), kMaxFinishSize);
        EXPECT_FALSE(converter.pending());
    }
}

TEST(StreamConverter, FinishEndsACutSequenceOnlyWithRoom)
{
    StreamConverter converter(TableNumber::utfWin);
    char out[4];
    EXPECT_EQ(converter.convert("\xD0", 1, out, sizeof out).consumed, 1u);
    EXPECT_TRUE(converter.pending());
    EXPECT_EQ(converter.finish(out, 0), 0u);
    EXPECT_TRUE(converter.pending());
    ASSERT_EQ(converter.finish(out, sizeof out), 1u);
    EXPECT_EQ(out[0], '?');
    EXPECT_FALSE(converter.pending());
    // A new text starts clean.
    const auto result = converter.convert("\xD0\x90", 2, out, sizeof out);
    EXPECT_EQ(result.produced, 1u);
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xC0);
}

// The single-byte tables and kNoTable go through the same object, byte for
// byte.
TEST(StreamConverter, SingleByteTablesAndCopy)
{
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    for (std::uint8_t n = 0; n < kTableCount; ++n) {
        const auto table = static_cast<TableNumber>(n);
        std::string expected = all;
        translateBuffer(table, expected.data(), expected.size());
        EXPECT_EQ(convert(table, all), expected) << int(n);
        EXPECT_EQ(convertInPieces(table, all, 7, 3), expected) << int(n);
    }
    EXPECT_EQ(convert(kNoTable, all), all);
    EXPECT_EQ(convert(static_cast<TableNumber>(kAllTableCount), all), all);
}

}  // namespace
}  // namespace qp
