// text.cpp - small text operations shared by the whole program.
#include "support/text.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace qp {

namespace {

constexpr char kSpace = ' ';

// The value of a hexadecimal or decimal digit, or -1.
int digitValue(char c, bool hex)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (!hex) return -1;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits with a leading zero, as the log's date and time fields need.
void appendTwoDigits(Str255& text, int value)
{
    text.push_back(static_cast<char>('0' + (value / 10) % 10));
    text.push_back(static_cast<char>('0' + value % 10));
}

// "aa<sep>bb<sep>" with two digits each: the head of a time or date text.
Str255 twoDigitFields(int first, int second, char separator)
{
    Str255 text;
    appendTwoDigits(text, first);
    text.push_back(separator);
    appendTwoDigits(text, second);
    text.push_back(separator);
    return text;
}

// Parses the number syntax shared by strToInt and strToByte into the 32-bit
// two's-complement pattern of the value.
bool parseNumber(std::string_view text, std::uint32_t& bits)
{
    while (!text.empty() && text.back() == kSpace) text.remove_suffix(1);
    while (!text.empty() && text.front() == kSpace) text.remove_prefix(1);

    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const bool hex = !text.empty() && text.front() == '$';
    if (hex) text.remove_prefix(1);
    if (text.empty()) return false;

    // A hexadecimal value may use all 32 bits; a decimal one must stay within
    // the signed range (the magnitude 2^31 only with a minus sign).
    const std::uint64_t base = hex ? 16 : 10;
    const std::uint64_t limit = hex ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
    std::uint64_t magnitude = 0;
    for (const char c : text) {
        const int digit = digitValue(c, hex);
        if (digit < 0) return false;
        magnitude = magnitude * base + static_cast<std::uint64_t>(digit);
        if (magnitude > limit) return false;
    }

    const auto value = static_cast<std::uint32_t>(magnitude);
    bits = negative ? static_cast<std::uint32_t>(0u - value) : value;
    return true;
}

}  // namespace

// Bytes above 0x7F are ordinary characters, so compare as unsigned.
bool isBlank(char c)
{
    return static_cast<unsigned char>(c) <= 0x20;
}

char lowerChar(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerStr(std::string_view text)
{
    std::string lowered(text);
    for (char& c : lowered) c = lowerChar(c);
    return lowered;
}

bool isAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

Str255 twoDigits(int n)
{
    Str255 text;
    appendTwoDigits(text, n);
    return text;
}

bool strToInt(std::string_view text, std::int32_t& value)
{
    std::uint32_t bits = 0;
    if (!parseNumber(text, bits)) return false;
    value = static_cast<std::int32_t>(bits);
    return true;
}

bool strToByte(std::string_view text, std::uint8_t& value)
{
    std::uint32_t bits = 0;
    if (!parseNumber(text, bits)) return false;
    value = static_cast<std::uint8_t>(bits & 0xFFu);
    return true;
}

Str255 intToStr(std::int64_t n)
{
    // Work on the unsigned magnitude so that the most negative value needs no
    // special case.
    std::uint64_t magnitude = n < 0 ? 0u - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    std::array<char, 24> digits{};
    std::size_t first = digits.size();
    do {
        digits[--first] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (n < 0) digits[--first] = '-';
    return Str255(std::string_view(digits.data() + first, digits.size() - first));
}

Str255 padLeft(std::string_view text, char fill, std::size_t width)
{
    if (width > Str255::capacity) width = Str255::capacity;
    if (text.size() >= width) return Str255(text);
    Str255 result;
    for (std::size_t i = text.size(); i < width; ++i) result.push_back(fill);
    result.append(text);
    return result;
}

Str255 trimRight(std::string_view text)
{
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return Str255(text);
}

Str255 trim(std::string_view text)
{
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    return Str255(text);
}

char upperChar(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

Str255 upperStr(std::string_view text)
{
    Str255 result(text);
    upperInPlace(result);
    return result;
}

void upperInPlace(Str255& text)
{
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = upperChar(text[i]);
}

bool equalsUpper(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upperChar(a[i]) != upperChar(b[i])) return false;
    }
    return true;
}

bool isSeparator(char c)
{
    return c == '\\' || c == '/';
}

char separatorOf(std::string_view path)
{
    const bool hasSlash = path.find('/') != std::string_view::npos;
    const bool hasBackslash = path.find('\\') != std::string_view::npos;
    return (hasSlash && !hasBackslash) ? '/' : '\\';
}

void addBackslash(Str255& path)
{
    if (!path.empty() && isSeparator(path.back())) return;
    path.push_back(separatorOf(path.view()));
}

bool nextWord(Str255& rest, Str255& word)
{
    if (rest.empty()) return false;
    const std::string_view all = rest.view();
    const std::size_t space = all.find(kSpace);
    if (space == std::string_view::npos) {
        word = rest;
        rest.clear();
        return true;
    }
    // Copy both parts before assigning: `word` and `rest` may be one object.
    const Str255 before(all.substr(0, space));
    const Str255 after(all.substr(space + 1));
    word = before;
    rest = after;
    return true;
}

Str255 timeText()
{
    return timeText(platform::localDateTime());
}

Str255 dateText()
{
    return dateText(platform::localDateTime());
}

Str255 timeText(const platform::DateTime& now)
{
    Str255 text = twoDigitFields(now.hours, now.minutes, ':');
    appendTwoDigits(text, now.seconds);
    return text;
}

Str255 dateText(const platform::DateTime& now)
{
    Str255 text = twoDigitFields(now.day, now.month, '/');
    text.append(padLeft(intToStr(now.year).view(), '0', 4).view());
    return text;
}

}  // namespace qp
