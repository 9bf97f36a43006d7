// time.hpp - the local date and time, pauses and the millisecond counter.
//
// Called by support/ (the log's date and time texts, the generator's seed)
// and delivery/ (retry pauses). Nothing here fails.
#pragma once

#include <cstdint>

namespace qp::platform {

struct DateTime {
    int year = 0;
    int month = 0;     // 1..12
    int day = 0;       // 1..31
    int weekday = 0;   // 0 = Sunday
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    int hundredths = 0;
    int utcOffsetMinutes = 0;   // the local zone's offset from UTC at that moment, east positive
};

DateTime localDateTime();
// The local date and time of a given moment (seconds since 1970, UTC).
DateTime localDateTimeAt(std::int64_t secondsSinceEpoch);
void sleepMilliseconds(std::uint32_t milliseconds);
std::uint32_t millisecondCounter();

}  // namespace qp::platform
