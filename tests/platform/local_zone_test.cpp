// The host's zone file read by the platform itself: wherever it answers,
// it gives what the C library's localtime_r gives for the same zone; where
// it cannot be sure (a damaged file, leap seconds, a moment past what the
// file lists), it leaves the answer to the C library.
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/internal.hpp"
#include "platform/time.hpp"
#include "tests/common/test_util.hpp"

namespace qp::platform {
namespace {

constexpr const char* kZones = "/usr/share/zoneinfo/";

// TZ set to `zone` for the C library while it lives.
class LibraryZone {
public:
    explicit LibraryZone(const std::string& zone)
    {
        if (const char* old = std::getenv("TZ")) saved_ = old, hadOld_ = true;
        ::setenv("TZ", zone.c_str(), 1);
        ::tzset();
    }
    ~LibraryZone()
    {
        if (hadOld_) {
            ::setenv("TZ", saved_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    LibraryZone(const LibraryZone&) = delete;
    LibraryZone& operator=(const LibraryZone&) = delete;

private:
    std::string saved_;
    bool hadOld_ = false;
};

DateTime library(std::int64_t seconds)
{
    const time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    ::localtime_r(&t, &local);
    DateTime result;
    result.year = local.tm_year + 1900;
    result.month = local.tm_mon + 1;
    result.day = local.tm_mday;
    result.weekday = local.tm_wday;
    result.hours = local.tm_hour;
    result.minutes = local.tm_min;
    result.seconds = local.tm_sec;
    result.utcOffsetMinutes = static_cast<int>(local.tm_gmtoff / 60);
    return result;
}

std::string shown(const DateTime& d)
{
    return std::to_string(d.year) + "-" + std::to_string(d.month) + "-" + std::to_string(d.day) + " w" +
           std::to_string(d.weekday) + " " + std::to_string(d.hours) + ":" + std::to_string(d.minutes) + ":" +
           std::to_string(d.seconds) + " " + std::to_string(d.utcOffsetMinutes);
}

TEST(LocalZone, AnswersAsTheCLibraryDoesForTheSameZone)
{
    if (!test::fileExists(std::string(kZones) + "Europe/Berlin")) QP_SKIP_OR_FAIL("no time zone files (tzdata)");
    struct Case {
        const char* zone;
        bool alwaysAnswers;   // no summer time after the file's last transition
    } cases[] = {
        {"Etc/UTC", true},           {"Asia/Tokyo", true},           {"Europe/Moscow", true},
        {"America/Sao_Paulo", true}, {"Europe/Berlin", false},       {"America/New_York", false},
        {"Asia/Kolkata", true},      {"Australia/Lord_Howe", false}, {"Pacific/Chatham", false},
        {"America/St_Johns", false}, {"Africa/Casablanca", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        const std::string file = test::readFile(std::string(kZones) + c.zone);
        const LibraryZone zone(c.zone);
        // Moments through the years at changing times of day, and each side
        // of every second around 2027's changes of offset.
        std::vector<std::int64_t> moments;
        for (std::int64_t t = -3'000'000'000; t < 2'200'000'000; t += 86400 * 13 + 3607) moments.push_back(t);
        for (std::int64_t t = 1'798'761'600; t < 1'830'297'600; t += 1800) {
            for (const std::int64_t step : {-1, 0, 1}) moments.push_back(t + step);
        }
        std::size_t answered = 0;
        for (const std::int64_t t : moments) {
            DateTime got;
            if (!detail::localDateTimeInZoneFile(file, t, got)) {
                EXPECT_FALSE(c.alwaysAnswers && t > 1'000'000'000) << t;
                continue;
            }
            ++answered;
            ASSERT_EQ(shown(got), shown(library(t))) << t;
        }
        EXPECT_GT(answered, moments.size() / 2);
    }
}

// The host's own zone, as a run without TZ reads it from /etc/localtime.
TEST(LocalZone, TheHostsZoneGivesWhatTheCLibraryGives)
{
    std::string saved;
    const char* old = std::getenv("TZ");
    if (old != nullptr) saved = old;
    ::unsetenv("TZ");
    ::tzset();
    for (std::int64_t t = 1'700'000'000; t < 1'900'000'000; t += 86400 * 7 + 1801) {
        ASSERT_EQ(shown(localDateTimeAt(t)), shown(library(t))) << t;
    }
    if (old != nullptr) ::setenv("TZ", saved.c_str(), 1);
    ::tzset();
}

TEST(LocalZone, AFileItCannotBeSureOfIsLeftToTheCLibrary)
{
    if (!test::fileExists(std::string(kZones) + "Europe/Berlin")) QP_SKIP_OR_FAIL("no time zone files (tzdata)");
    const std::string berlin = test::readFile(std::string(kZones) + "Europe/Berlin");
    std::string versionOne = berlin;
    versionOne[4] = '\0';
    // The first transition's type in the 64-bit block, out of range.
    const auto count = [&berlin](std::size_t header, int which) {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(berlin[header + 20 + 4 * which + i]);
        return std::size_t{value};
    };
    const std::size_t second = 44 + count(0, 3) * 5 + count(0, 4) * 6 + count(0, 5) + count(0, 2) * 8 + count(0, 1) +
                               count(0, 0);
    std::string badType = berlin;
    badType[second + 44 + count(second, 3) * 8] = static_cast<char>(200);
    std::string leaps;
    if (test::fileExists(std::string(kZones) + "right/Europe/Berlin")) {
        leaps = test::readFile(std::string(kZones) + "right/Europe/Berlin");
    }
    struct Case {
        const char* label;
        std::string data;
    } cases[] = {
        {"empty", ""},
        {"a header only", berlin.substr(0, 44)},
        {"cut short by a byte", berlin.substr(0, berlin.size() - 1)},
        {"cut in its 64-bit block", berlin.substr(0, berlin.size() / 2)},
        {"version 1 alone", versionOne},
        {"a transition of no type", badType},
        {"not a zone file", std::string(3000, 'x')},
        {"leap seconds", leaps},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DateTime got;
        EXPECT_FALSE(detail::localDateTimeInZoneFile(c.data, 1'800'000'000, got));
    }
}

}  // namespace
}  // namespace qp::platform
