// Tests of the envelope From line and the Date header line.
#include "compose/time_stamps.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qp {
namespace {

// One moment with the exact text both formatters must give for it: the envelope line carries its
// own CR LF, the Date line has none.
struct StampCase {
    const char* label;
    platform::DateTime when;
    const char* envelope;
    const char* date;
};

TEST(TimeStamps, FixedMoments)
{
    // The fourth number is the weekday, counted from 0 for Sunday, and the expected name follows
    // it rather than the calendar: 31 December 1999 was a Friday, yet 6 must give Sat. Day 5 is
    // padded to 05 only in the envelope line.
    const StampCase cases[] = {
        {"single-digit day", {2000, 3, 5, 0, 9, 7, 3, 0}, "From Quillpost Sun Mar 05 09:07:03 2000\r\n",
         "Date: Sun, 5 Mar 2000 09:07:03 +0500"},
        {"last second of a year", {1999, 12, 31, 6, 23, 59, 59, 99}, "From Quillpost Sat Dec 31 23:59:59 1999\r\n",
         "Date: Sat, 31 Dec 1999 23:59:59 +0500"},
        {"midnight", {2024, 1, 1, 1, 0, 0, 0, 0}, "From Quillpost Mon Jan 01 00:00:00 2024\r\n",
         "Date: Mon, 1 Jan 2024 00:00:00 +0500"},
    };
    for (const StampCase& c : cases) {
        EXPECT_EQ(envelopeFromLine(c.when).str(), c.envelope) << c.label;
        EXPECT_EQ(dateHeaderLine(c.when).str(), c.date) << c.label;
    }
}

TEST(TimeStamps, ClockLinesHaveTheFixedShape)
{
    const std::string envelope = envelopeFromLine().str();
    const std::string date = dateHeaderLine().str();
    // Every envelope field has a fixed width, so any moment gives this length; the Date line
    // varies with a one- or two-digit day.
    ASSERT_EQ(envelope.size(), std::string("From Quillpost Sun Mar 05 09:07:03 2000\r\n").size());
    // Searching backwards from position 0 can match only at the start.
    EXPECT_EQ(envelope.rfind("From Quillpost ", 0), 0u);
    EXPECT_EQ(envelope.substr(envelope.size() - 2), "\r\n");
    EXPECT_EQ(date.rfind("Date: ", 0), 0u);
    EXPECT_EQ(date.substr(date.size() - 6), " +0500");
    EXPECT_EQ(date.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace qp
