// glibc's iconv as the independent reference for the code-page tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qp::test {

// iconv's names for the pages, by CodePage (ALT, KOI, WIN).
inline const char* const kIconvNames[] = {"CP866", "KOI8-R", "CP1251"};

// `text` converted by iconv from `from` into `to`, or nothing when iconv
// refuses any of it (a character the target lacks, malformed input).
std::optional<std::string> iconvConvert(const char* from, const char* to, std::string_view text);

// The UTF-8 of one Unicode character (U+0000..U+10FFFF), made by hand.
std::string utf8Of(char32_t character);

// The byte that `charset` uses for one character, or nothing when the page
// lacks it.
std::optional<std::uint8_t> byteFor(const char* charset, char32_t character);

// The character of one byte of `charset`, or nothing when it has none.
std::optional<char32_t> characterOf(const char* charset, std::uint8_t byte);

}  // namespace qp::test
