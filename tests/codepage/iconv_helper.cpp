/*
 * Converts whole texts through iconv and builds single-character lookups on top of that. Both
 * lookups pass through a Unicode form: byteFor encodes the character with utf8Of and converts it
 * into the charset, while characterOf converts one byte into UTF-32LE and assembles the number.
 */
#include "iconv_helper.hpp"

#include <gtest/gtest.h>
#include <iconv.h>

namespace qp::test {

std::optional<std::string> iconvConvert(const char* from, const char* to, std::string_view text)
{
    // iconv_open takes the target first, the reverse of this function's order.
    iconv_t cd = iconv_open(to, from);
    // A missing converter is a fault of the test setup, so it fails the test; text that iconv
    // refuses only gives nothing.
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv cannot convert " << from << " into " << to;
        return std::nullopt;
    }
    std::string input(text);
    // Four bytes per input byte cover one byte becoming one UTF-32 unit.
    std::string output(text.size() * 4 + 16, '\0');
    char* in = input.data();
    std::size_t inLeft = input.size();
    char* out = output.data();
    std::size_t outLeft = output.size();
    // On error iconv returns -1 as a size_t, which the test for nonzero below also catches.
    const std::size_t done = iconv(cd, &in, &inLeft, &out, &outLeft);
    // Flush any shift state; none of these charsets has one.
    const std::size_t flushed = iconv(cd, nullptr, nullptr, &out, &outLeft);
    iconv_close(cd);
    // A positive count means characters iconv replaced on its own.
    if (done != 0 || flushed != 0 || inLeft != 0) return std::nullopt;
    output.resize(output.size() - outLeft);
    return output;
}

// U+0401 takes the two-byte branch and becomes 0xD0 0x81.
std::string utf8Of(char32_t c)
{
    std::string utf8;
    if (c < 0x80) {
        utf8 += static_cast<char>(c);
    } else if (c < 0x800) {
        utf8 += static_cast<char>(0xC0 | (c >> 6));
        utf8 += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        utf8 += static_cast<char>(0xE0 | (c >> 12));
        utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        utf8 += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        utf8 += static_cast<char>(0xF0 | (c >> 18));
        utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
    return utf8;
}

std::optional<std::uint8_t> byteFor(const char* charset, char32_t character)
{
    const auto bytes = iconvConvert("UTF-8", charset, utf8Of(character));
    if (!bytes || bytes->size() != 1) return std::nullopt;
    return static_cast<std::uint8_t>((*bytes)[0]);
}

std::optional<char32_t> characterOf(const char* charset, std::uint8_t byte)
{
    // Naming the byte order keeps iconv from writing a byte order mark, so one character is
    // exactly four bytes.
    const auto utf32 = iconvConvert(charset, "UTF-32LE", std::string(1, static_cast<char>(byte)));
    if (!utf32 || utf32->size() != 4) return std::nullopt;
    const auto* u = reinterpret_cast<const unsigned char*>(utf32->data());
    return static_cast<char32_t>(u[0] | u[1] << 8 | u[2] << 16 | u[3] << 24);
}

}  // namespace qp::test
