// The host's local time from its zone file (/etc/localtime, TZif as
// RFC 8536 describes it), read once per process at the first local time
// asked for: one open, one read, one close.
//
// Only what the file answers by itself is taken from it: the offset from
// UTC between its first and its last transition, and after the last one
// when the rule that follows it names no summer time (a zone like UTC, or
// one that gave summer time up). Everything else is the C library's
// localtime_r, as it always was: a TZ in the environment, a file this
// reader does not take (version 1 only, leap seconds, anything malformed),
// and a moment outside what the file itself lists.
#include "platform/internal.hpp"
#include "platform/time.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace qp::platform {

namespace {

constexpr const char* kZoneFile = "/etc/localtime";
// A zone file is a few KiB; one that fills this is not one this reader
// takes.
constexpr std::size_t kLargestZoneFile = 16 * 1024;
constexpr std::size_t kHeaderSize = 44;

struct Zone {
    std::vector<std::int64_t> transitions;   // strictly increasing
    std::vector<std::int32_t> offsets;       // the offset from each transition on
    std::int32_t firstOffset = 0;            // time type 0 (a file without transitions)
    bool fixedAfterLast = false;             // the rule after the last transition names no summer time
};

std::uint32_t be32(std::string_view data, std::size_t at)
{
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 3]));
}

std::int64_t be64(std::string_view data, std::size_t at)
{
    const std::uint64_t high = be32(data, at);
    return static_cast<std::int64_t>((high << 32) | be32(data, at + 4));
}

// The six counts of the header at `at`: isutcnt, isstdcnt, leapcnt,
// timecnt, typecnt, charcnt.
bool readHeader(std::string_view data, std::size_t at, std::uint64_t (&counts)[6])
{
    if (data.size() < at + kHeaderSize || data.substr(at, 4) != "TZif") return false;
    for (std::size_t i = 0; i < 6; ++i) counts[i] = be32(data, at + 20 + 4 * i);
    return true;
}

// Whether the rule `rule` (a POSIX TZ text: "UTC0", "<+03>-3", "CET-1CEST,M3.5.0,M10.5.0/3")
// is a standard time alone: a name and an offset, and nothing for summer time.
bool standardTimeOnly(std::string_view rule)
{
    std::size_t at = 0;
    if (at < rule.size() && rule[at] == '<') {
        const std::size_t close = rule.find('>');
        if (close == std::string_view::npos) return false;
        at = close + 1;
    } else {
        while (at < rule.size() && ((rule[at] >= 'A' && rule[at] <= 'Z') || (rule[at] >= 'a' && rule[at] <= 'z'))) ++at;
        if (at < 3) return false;
    }
    if (at < rule.size() && (rule[at] == '+' || rule[at] == '-')) ++at;
    const std::size_t digits = at;
    while (at < rule.size() && rule[at] >= '0' && rule[at] <= '9') ++at;
    if (at == digits) return false;
    for (int part = 0; part < 2 && at < rule.size() && rule[at] == ':'; ++part) {
        ++at;
        const std::size_t start = at;
        while (at < rule.size() && rule[at] >= '0' && rule[at] <= '9') ++at;
        if (at == start) return false;
    }
    return at == rule.size();
}

// The zone of a whole TZif file of version 2 or later; false for anything
// this reader does not take.
bool parseZone(std::string_view data, Zone& zone)
{
    std::uint64_t v1[6];
    if (!readHeader(data, 0, v1) || data[4] < '2') return false;
    // The version 1 block (32-bit times) is skipped for the 64-bit one.
    const std::uint64_t v1Size = v1[3] * 5 + v1[4] * 6 + v1[5] + v1[2] * 8 + v1[1] + v1[0];
    if (v1Size > data.size()) return false;
    std::size_t at = kHeaderSize + static_cast<std::size_t>(v1Size);
    std::uint64_t c[6];
    if (!readHeader(data, at, c)) return false;
    at += kHeaderSize;
    const std::uint64_t leaps = c[2];
    const std::uint64_t times = c[3];
    const std::uint64_t types = c[4];
    if (leaps != 0 || types == 0 || types > 256 || times > data.size()) return false;
    const std::uint64_t blockSize = times * 9 + types * 6 + c[5] + c[1] + c[0];
    // The block, then the rule between two line ends.
    if (at + blockSize + 2 > data.size()) return false;
    const std::size_t typesAt = at + static_cast<std::size_t>(times * 9);
    std::vector<std::int32_t> typeOffsets;
    for (std::uint64_t i = 0; i < types; ++i) {
        typeOffsets.push_back(static_cast<std::int32_t>(be32(data, typesAt + static_cast<std::size_t>(i) * 6)));
    }
    for (std::uint64_t i = 0; i < times; ++i) {
        const std::int64_t when = be64(data, at + static_cast<std::size_t>(i) * 8);
        const auto type = static_cast<unsigned char>(data[at + static_cast<std::size_t>(times * 8 + i)]);
        if (type >= types || (!zone.transitions.empty() && when <= zone.transitions.back())) return false;
        zone.transitions.push_back(when);
        zone.offsets.push_back(typeOffsets[type]);
    }
    zone.firstOffset = typeOffsets[0];
    const std::size_t ruleAt = at + static_cast<std::size_t>(blockSize);
    if (data[ruleAt] != '\n' || data.back() != '\n') return false;
    const std::string_view rule = data.substr(ruleAt + 1, data.size() - ruleAt - 2);
    if (rule.find('\n') != std::string_view::npos) return false;
    zone.fixedAfterLast = standardTimeOnly(rule);
    return true;
}

// The offset from UTC at `seconds` when the zone itself answers.
bool offsetAt(const Zone& zone, std::int64_t seconds, std::int32_t& offset)
{
    if (zone.transitions.empty()) {
        offset = zone.firstOffset;
        return zone.fixedAfterLast;
    }
    if (seconds < zone.transitions.front()) return false;
    if (seconds >= zone.transitions.back()) {
        offset = zone.offsets.back();
        return zone.fixedAfterLast;
    }
    const auto after = std::upper_bound(zone.transitions.begin(), zone.transitions.end(), seconds);
    offset = zone.offsets[static_cast<std::size_t>(after - zone.transitions.begin()) - 1];
    return true;
}

std::int64_t floorDivide(std::int64_t a, std::int64_t b)
{
    return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

// The calendar date and time of local seconds since 1970 (proleptic
// Gregorian, days counted as in H. Hinnant's civil_from_days).
DateTime brokenDown(std::int64_t local, std::int32_t offset)
{
    DateTime result;
    const std::int64_t days = floorDivide(local, 86400);
    const std::int64_t inDay = local - days * 86400;
    result.hours = static_cast<int>(inDay / 3600);
    result.minutes = static_cast<int>(inDay / 60 % 60);
    result.seconds = static_cast<int>(inDay % 60);
    result.weekday = static_cast<int>(days + 4 - floorDivide(days + 4, 7) * 7);   // 1970-01-01 was a Thursday
    const std::int64_t z = days + 719468;
    const std::int64_t era = floorDivide(z, 146097);
    const std::int64_t dayOfEra = z - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t shifted = (5 * dayOfYear + 2) / 153;   // months from March
    result.day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
    result.month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
    result.year = static_cast<int>(yearOfEra + era * 400 + (result.month <= 2 ? 1 : 0));
    result.utcOffsetMinutes = offset / 60;
    return result;
}

bool inZone(const Zone& zone, std::int64_t seconds, DateTime& result)
{
    std::int32_t offset = 0;
    if (!offsetAt(zone, seconds, offset)) return false;
    result = brokenDown(seconds + offset, offset);
    return true;
}

// The zone file as one read gives it (a zone file is a few KiB). A read
// that stopped short of the end is no risk: the file's own counts and its
// closing line end tell a whole file, and anything less is not parsed.
std::string readZoneFile()
{
    // Read once per process: a buffer of static storage, of which only the
    // pages the read fills are ever touched.
    static char buffer[kLargestZoneFile];
    const int fd = ::open(kZoneFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    ssize_t got = -1;
    do {
        got = ::read(fd, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0 || static_cast<std::size_t>(got) >= sizeof buffer) return {};
    return std::string(buffer, static_cast<std::size_t>(got));
}

struct HostZone {
    bool read = false;
    bool usable = false;
    Zone zone;
};

HostZone& hostZone()
{
    static HostZone zone;
    if (!zone.read) {
        zone.read = true;
        zone.usable = parseZone(readZoneFile(), zone.zone);
    }
    return zone;
}

DateTime fromLibrary(std::int64_t secondsSinceEpoch)
{
    const time_t seconds = static_cast<time_t>(secondsSinceEpoch);
    struct tm local {};
    ::localtime_r(&seconds, &local);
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

}  // namespace

DateTime localDateTimeAt(std::int64_t secondsSinceEpoch)
{
    // A TZ of the environment (any value, even an empty one) is the C
    // library's to read, as is the host's file whenever it does not answer.
    if (std::getenv("TZ") == nullptr) {
        const HostZone& host = hostZone();
        DateTime result;
        if (host.usable && inZone(host.zone, secondsSinceEpoch, result)) return result;
    }
    return fromLibrary(secondsSinceEpoch);
}

namespace detail {

bool localDateTimeInZoneFile(std::string_view zoneFile, std::int64_t secondsSinceEpoch, DateTime& result)
{
    Zone zone;
    return parseZone(zoneFile, zone) && inZone(zone, secondsSinceEpoch, result);
}

}  // namespace detail

}  // namespace qp::platform
