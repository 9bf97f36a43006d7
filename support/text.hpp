// text.hpp - small text operations shared by the whole program.
//
// Numbers, trimming, upper-casing, word splitting, path separators and the
// date and time texts of the log. A blank, for trimming, is any byte at or
// below 0x20; upper-casing changes the ASCII letters a to z only. None of
// these operations fails except the number conversions, which say so in
// their bool result (the out-value is defined only on success).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "support/str255.hpp"

namespace qp {

// Decimal ("-12", "+7") or "$" hexadecimal ("$1F", "-$10"); leading and
// trailing spaces (0x20) allowed; every other byte must belong to the number.
// Decimal values outside the signed 32-bit range and hexadecimal values
// beyond 32 bits fail; "$FFFFFFFF" is -1.
[[nodiscard]] bool strToInt(std::string_view text, std::int32_t& value);
// As strToInt; keeps the low 8 bits (300 gives 44, -1 gives 255).
[[nodiscard]] bool strToByte(std::string_view text, std::uint8_t& value);

Str255 intToStr(std::int64_t n);
Str255 padLeft(std::string_view text, char fill, std::size_t width);
Str255 trimRight(std::string_view text);
Str255 trim(std::string_view text);
Str255 upperStr(std::string_view text);
void upperInPlace(Str255& text);
char upperChar(char c);
// Lower-casing changes the ASCII letters A to Z only.
char lowerChar(char c);
std::string lowerStr(std::string_view text);
// Any byte at or below 0x20 (bytes above 0x7F are ordinary characters).
bool isBlank(char c);
// The ASCII letters a to z and A to Z.
bool isAsciiLetter(char c);
// A number below 100 in two digits, with a leading zero ("07").
Str255 twoDigits(int n);
// Equal when both sides are equal after upper-casing.
bool equalsUpper(std::string_view a, std::string_view b);

// The separator this path already uses: '/' when it holds a '/' and no '\',
// otherwise '\'.
char separatorOf(std::string_view path);
// Appends the path's separator unless the path already ends in '\' or '/';
// an empty path becomes "\".
void addBackslash(Str255& path);
bool isSeparator(char c);  // '\' or '/'

// Splits off the word before the first single space. False when `rest` is
// empty (then `word` is left alone).
bool nextWord(Str255& rest, Str255& word);

// Local time as "HH:MM:SS" and date as "DD/MM/YYYY".
Str255 timeText();
Str255 dateText();
// The same texts for a moment already read, so that one line can show a
// date and a time from a single reading of the clock.
Str255 timeText(const platform::DateTime& when);
Str255 dateText(const platform::DateTime& when);

}  // namespace qp
