// In-place translation of buffers and short texts.
#include "codepage/codepage.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qp {
namespace {

std::string allBytes()
{
    std::string bytes(256, '\0');
    for (int b = 0; b < 256; ++b) bytes[b] = static_cast<char>(b);
    return bytes;
}

// Between any two pages, there and back gives every byte again (IBM 866
// Ё, F0, included, which once came back as р).
TEST(TranslateBuffer, EveryRoundTripRestoresEveryByte)
{
    const CodePage pages[] = {ALT, KOI, WIN};
    for (const CodePage from : pages) {
        for (const CodePage to : pages) {
            if (from == to) continue;
            std::string text = allBytes();
            translateBuffer(tableFor(from, to), text.data(), text.size());
            EXPECT_NE(text, allBytes());
            translateBuffer(tableFor(to, from), text.data(), text.size());
            EXPECT_EQ(text, allBytes()) << int(from) << " -> " << int(to) << " -> " << int(from);
        }
    }
}

// The lookup works on 32 and on eight bytes at a time: starts and ends off
// those boundaries, and runs of ASCII around high bytes, must come out
// as byte-by-byte lookup gives them, with nothing past `count` touched.
TEST(TranslateBuffer, MatchesBytewiseLookupAtEveryOffsetAndLength)
{
    std::string pattern;
    for (int i = 0; i < 64; ++i) pattern += static_cast<char>(i % 3 == 0 ? 0x80 + i : 'a' + i % 26);
    pattern += std::string(20, 'x');
    pattern += "\xE1\xC0\xA8\xB8\xFF";
    const TranslationTable& map = translationTable(TableNumber::winKoi);
    for (std::size_t offset = 0; offset < 9; ++offset) {
        for (std::size_t count = 0; offset + count <= pattern.size(); ++count) {
            std::string text = pattern;
            translateBuffer(TableNumber::winKoi, text.data() + offset, count);
            std::string expected = pattern;
            for (std::size_t i = offset; i < offset + count; ++i) {
                expected[i] = static_cast<char>(map[static_cast<unsigned char>(expected[i])]);
            }
            ASSERT_EQ(text, expected) << "offset " << offset << " count " << count;
        }
    }
}

TEST(TranslateBuffer, EveryTableAgreesWithItsEntriesForEveryByte)
{
    // Long enough for the wide path and its bytewise tail.
    std::string pattern;
    for (int repeat = 0; repeat < 3; ++repeat) pattern += allBytes();
    pattern += "\xFF\x80\x7F";
    for (std::uint8_t n = 0; n < kTableCount; ++n) {
        const auto number = static_cast<TableNumber>(n);
        const TranslationTable& map = translationTable(number);
        std::string text = pattern;
        translateBuffer(number, text.data(), text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            ASSERT_EQ(static_cast<unsigned char>(text[i]), map[static_cast<unsigned char>(pattern[i])])
                << "table " << int(n) << " position " << i;
        }
    }
}

// The UTF-8 conversions change the length and are never done in place:
// handed one, translateBuffer leaves the text as it is.
TEST(TranslateBuffer, NumberOutsideTheSixLeavesTheBytes)
{
    std::string text = allBytes();
    translateBuffer(kNoTable, text.data(), text.size());
    for (std::uint8_t n = kTableCount; n <= kAllTableCount; ++n) {
        translateBuffer(static_cast<TableNumber>(n), text.data(), text.size());
    }
    EXPECT_EQ(text, allBytes());
    translateBuffer(TableNumber::altKoi, nullptr, 0);
}

}  // namespace
}  // namespace qp
