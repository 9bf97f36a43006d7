#include "compose/time_stamps.hpp"

#include <array>
#include <string_view>

#include "support/text.hpp"

namespace qp {

namespace {

constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The clock never gives an out-of-range field, but a hand-made DateTime in a
// test might: clamp rather than index outside the tables.
std::string_view dayName(int weekday)
{
    return kDayNames[static_cast<std::size_t>(weekday >= 0 && weekday < 7 ? weekday : 0)];
}

std::string_view monthName(int month)
{
    // Months count from 1, unlike weekdays: 3 reads index 2, "Mar", while 0 or 13 falls back to
    // "Jan".
    return kMonthNames[static_cast<std::size_t>(month >= 1 && month <= 12 ? month - 1 : 0)];
}

Str255 clockText(const platform::DateTime& when)
{
    Str255 text = twoDigits(when.hours);
    text += ":";
    text += twoDigits(when.minutes).view();
    text += ":";
    text += twoDigits(when.seconds).view();
    return text;
}

}  // namespace

Str255 envelopeFromLine(const platform::DateTime& when)
{
    Str255 line = "From Quillpost ";
    line += dayName(when.weekday);
    line += " ";
    line += monthName(when.month);
    line += " ";
    // The day is padded here, so the 5th gives "05"; the Date line writes it bare, as "5".
    line += twoDigits(when.day).view();
    line += " ";
    line += clockText(when).view();
    line += " ";
    line += intToStr(when.year).view();
    line += "\r\n";
    return line;
}

Str255 dateHeaderLine(const platform::DateTime& when)
{
    Str255 line = "Date: ";
    line += dayName(when.weekday);
    line += ", ";
    line += intToStr(when.day).view();
    line += " ";
    line += monthName(when.month);
    line += " ";
    line += intToStr(when.year).view();
    line += " ";
    line += clockText(when).view();
    line += " ";
    line += zoneText(when.utcOffsetMinutes).view();
    return line;
}

Str255 zoneText(int utcOffsetMinutes)
{
    // Zones are less than a day from UTC; a hand-made value is clamped.
    const int offset = utcOffsetMinutes < -1439 ? -1439 : (utcOffsetMinutes > 1439 ? 1439 : utcOffsetMinutes);
    const int magnitude = offset < 0 ? -offset : offset;
    Str255 text = offset < 0 ? "-" : "+";
    text += twoDigits(magnitude / 60).view();
    text += twoDigits(magnitude % 60).view();
    return text;
}

Str255 envelopeFromLine() { return envelopeFromLine(platform::localDateTime()); }

Str255 dateHeaderLine() { return dateHeaderLine(platform::localDateTime()); }

}  // namespace qp
