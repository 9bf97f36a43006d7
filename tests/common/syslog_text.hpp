// syslog_text.hpp - reading back the lines quillpost sends to syslog.
#pragma once

#include <string>

namespace qp::test {

// The text after the BSD syslog header "<PRI>Mmm dd hh:mm:ss quillpost[PID]: ",
// or "<no header>" when `line` does not start with that header for `pri`
// and `pid`.
std::string afterSyslogHeader(const std::string& line, int pri, const std::string& pid);

}  // namespace qp::test
