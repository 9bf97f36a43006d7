// Tests of the envelope From line and the Date header line.
#include "compose/time_stamps.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace qp {
namespace {

// Checks the text made from a date and time: with fixed moments given as data, with the local time
// of set moments in named zones, and with the running clock. The fixed cases compare whole lines,
// while the clock cases can compare only length, prefix and ending. The zone tests change TZ for
// the whole process, so a fixture saves it before each test and restores it afterwards.
struct StampCase {
    const char* label;
    platform::DateTime when;
    const char* envelope;
    const char* date;
};

TEST(TimeStamps, FixedMoments)
{
    // The fourth value is the weekday, 0 for Sunday; the eighth, 99 in the second case, shows in
    // neither line. The last is the zone offset in minutes, which only the Date line carries: -210
    // gives -0330.
    const StampCase cases[] = {
        {"single-digit day", {2000, 3, 5, 0, 9, 7, 3, 0, 0}, "From Quillpost Sun Mar 05 09:07:03 2000\r\n",
         "Date: Sun, 5 Mar 2000 09:07:03 +0000"},
        {"last second of a year, east", {1999, 12, 31, 6, 23, 59, 59, 99, 330},
         "From Quillpost Sat Dec 31 23:59:59 1999\r\n", "Date: Sat, 31 Dec 1999 23:59:59 +0530"},
        {"midnight, west by half hours", {2024, 1, 1, 1, 0, 0, 0, 0, -210}, "From Quillpost Mon Jan 01 00:00:00 2024\r\n",
         "Date: Mon, 1 Jan 2024 00:00:00 -0330"},
    };
    for (const StampCase& c : cases) {
        EXPECT_EQ(envelopeFromLine(c.when).str(), c.envelope) << c.label;
        EXPECT_EQ(dateHeaderLine(c.when).str(), c.date) << c.label;
    }
}

TEST(TimeStamps, ZoneTexts)
{
    EXPECT_EQ(zoneText(0).str(), "+0000");
    EXPECT_EQ(zoneText(300).str(), "+0500");
    EXPECT_EQ(zoneText(-150).str(), "-0230");
    EXPECT_EQ(zoneText(845).str(), "+1405");
    // Less than an hour west: the hours are 00, so the sign must come from the whole offset.
    EXPECT_EQ(zoneText(-59).str(), "-0059");
    EXPECT_EQ(zoneText(100000).str(), "+2359") << "clamped below a day";
}

// The zone of the local clock at a given moment, from the zone database:
// the offset changes with the rules of the zone (Newfoundland keeps summer
// time half an hour nearer to UTC).
class ZoneFromEnvironment : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* old = std::getenv("TZ");
        // An unset TZ and an empty one are different settings, so the flag is kept beside the
        // text.
        hadTz_ = old != nullptr;
        if (hadTz_) oldTz_ = old;
    }
    void TearDown() override
    {
        if (hadTz_) {
            ::setenv("TZ", oldTz_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    static std::string dateIn(const char* zone, std::int64_t moment)
    {
        ::setenv("TZ", zone, 1);
        ::tzset();
        // The new TZ stays in force until the next call or TearDown.
        return dateHeaderLine(platform::localDateTimeAt(moment)).str();
    }

private:
    bool hadTz_ = false;
    std::string oldTz_;
};

TEST_F(ZoneFromEnvironment, TheHostOffsetAtThatMoment)
{
    constexpr std::int64_t kJuly = 1783944000;    // 2026-07-13 12:00:00 UTC
    constexpr std::int64_t kJanuary = 1768305600; // 2026-01-13 12:00:00 UTC
    EXPECT_EQ(dateIn("UTC", kJuly), "Date: Mon, 13 Jul 2026 12:00:00 +0000");
    EXPECT_EQ(dateIn("Asia/Kolkata", kJuly), "Date: Mon, 13 Jul 2026 17:30:00 +0530");
    EXPECT_EQ(dateIn("America/St_Johns", kJuly), "Date: Mon, 13 Jul 2026 09:30:00 -0230");
    EXPECT_EQ(dateIn("America/St_Johns", kJanuary), "Date: Tue, 13 Jan 2026 08:30:00 -0330");
}

TEST(TimeStamps, ClockLinesHaveTheFixedShape)
{
    const std::string envelope = envelopeFromLine().str();
    const std::string date = dateHeaderLine().str();
    ASSERT_EQ(envelope.size(), std::string("From Quillpost Sun Mar 05 09:07:03 2000\r\n").size());
    EXPECT_EQ(envelope.rfind("From Quillpost ", 0), 0u);
    EXPECT_EQ(envelope.substr(envelope.size() - 2), "\r\n");
    EXPECT_EQ(date.rfind("Date: ", 0), 0u);
    // The offset is read afresh, so this holds while the local offset stays the same between the
    // two readings.
    EXPECT_EQ(date.substr(date.size() - 6), " " + zoneText(platform::localDateTime().utcOffsetMinutes).str());
    EXPECT_EQ(date.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace qp
