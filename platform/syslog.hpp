// syslog.hpp - a line to the system log, sent by the program itself.
//
// The line is one datagram in the BSD syslog form,
//   <PRI>Mmm dd hh:mm:ss TAG[PID]: TEXT
// sent to the local log socket (/dev/log, a Unix datagram socket) without
// ever waiting: a full socket buffer, a stopped log daemon or a missing
// socket drop the line, and the delivery goes on. The text is reduced to
// printable one-line ASCII, so nothing in it can start a line of its own
// in the system log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/time.hpp"

namespace qp::platform {

inline constexpr std::string_view kSyslogSocket = "/dev/log";
// The longest datagram sent (the BSD form's limit); a longer text is cut.
inline constexpr std::size_t kSyslogLineLimit = 1024;

enum class SyslogSeverity : std::uint8_t { error = 3, warning = 4, info = 6 };

// The facility code for a name: USER, MAIL, DAEMON, LOCAL0 .. LOCAL7, in any
// letter case; nothing for any other word.
std::optional<std::uint8_t> syslogFacilityNamed(std::string_view name);

// The datagram for `text` (exposed for tests of the form).
std::string syslogLine(std::uint8_t facility, SyslogSeverity severity, const DateTime& at, std::string_view tag,
                       long pid, std::string_view text);

// Sends `line` as one datagram to the socket at `path`; false when it was
// not sent (no socket there, nobody reading, the buffer full).
bool sendSyslogDatagram(std::string_view path, std::string_view line);

// The process id of this process.
long currentProcessId();

}  // namespace qp::platform
