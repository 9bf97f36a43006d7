/*
 * Builds one BSD-form syslog line and sends it to a Unix datagram socket without waiting. A
 * facility name is turned into its code, the code and a severity go into the line's leading
 * number, and the finished text is handed to the sender as a single datagram. The functions share
 * only constant tables, and each send opens and closes its own socket.
 */
#include "platform/syslog.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace qp::platform {

namespace {

struct Facility {
    std::string_view name;
    std::uint8_t code;
};

// Names must stay in upper case, because the lookup folds only the caller's word.
constexpr std::array<Facility, 11> kFacilities = {{
    {"USER", 1},
    {"MAIL", 2},
    {"DAEMON", 3},
    {"LOCAL0", 16},
    {"LOCAL1", 17},
    {"LOCAL2", 18},
    {"LOCAL3", 19},
    {"LOCAL4", 20},
    {"LOCAL5", 21},
    {"LOCAL6", 22},
    {"LOCAL7", 23},
}};

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Folds ASCII letters of `a` alone, so `b` must already be upper case: "mail" matches "MAIL", but
// not the other way round.
bool sameLetters(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != b[i]) return false;
    }
    return true;
}

// Keeps the last two digits; `pad` replaces the tens digit only below 10.
void appendTwo(std::string& out, int value, char pad)
{
    out += value < 10 ? pad : static_cast<char>('0' + value / 10 % 10);
    out += static_cast<char>('0' + value % 10);
}

}  // namespace

std::optional<std::uint8_t> syslogFacilityNamed(std::string_view name)
{
    for (const Facility& facility : kFacilities) {
        if (sameLetters(name, facility.name)) return facility.code;
    }
    return std::nullopt;
}

std::string syslogLine(std::uint8_t facility, SyslogSeverity severity, const DateTime& at, std::string_view tag,
                       long pid, std::string_view text)
{
    // The facility sits above the three severity bits: MAIL (2) with error (3) gives 2 * 8 + 3 =
    // 19, so "<19>".
    std::string line = "<" + std::to_string(facility * 8 + static_cast<int>(severity)) + ">";
    // A month outside 1..12 becomes index 0, "Jan", which keeps the table access in bounds.
    const int month = at.month >= 1 && at.month <= 12 ? at.month - 1 : 0;
    line += kMonths[static_cast<std::size_t>(month)];
    line += ' ';
    appendTwo(line, at.day, ' ');   // "Jan  3": the day is padded with a blank
    line += ' ';
    appendTwo(line, at.hours, '0');
    line += ':';
    appendTwo(line, at.minutes, '0');
    line += ':';
    appendTwo(line, at.seconds, '0');
    line += ' ';
    line += tag;
    line += '[' + std::to_string(pid) + "]: ";
    // Printable ASCII only: a line end, an escape or a byte of another
    // character set in an address must not reach the system log as such.
    for (const char c : text) {
        if (line.size() >= kSyslogLineLimit) break;
        const auto byte = static_cast<unsigned char>(c);
        line += byte >= 0x20 && byte < 0x7F ? c : (c == '\t' || c == '\r' || c == '\n' ? ' ' : '?');
    }
    // The loop stops at the limit by itself; this cut matters when the header with a long tag
    // already exceeds it.
    if (line.size() > kSyslogLineLimit) line.resize(kSyslogLineLimit);
    return line;
}

bool sendSyslogDatagram(std::string_view path, std::string_view line)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The path must leave room for the closing zero byte that the zeroed address supplies.
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    ssize_t sent = -1;
    // Only an interrupted call is repeated; a full buffer ends the loop and the line is dropped.
    do {
        sent = ::sendto(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (sent < 0 && errno == EINTR);
    ::close(fd);
    return sent == static_cast<ssize_t>(line.size());
}

long currentProcessId()
{
    return static_cast<long>(::getpid());
}

}  // namespace qp::platform
