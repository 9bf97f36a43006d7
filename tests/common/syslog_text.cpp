#include "tests/common/syslog_text.hpp"

#include <string_view>

namespace qp::test {

// Matched by hand: the standard regular expressions do not build cleanly
// under the sanitizer build.
std::string afterSyslogHeader(const std::string& line, int pri, const std::string& pid)
{
    const std::string start = "<" + std::to_string(pri) + ">";
    const std::string tag = "quillpost[" + pid + "]: ";
    const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const std::size_t stamp = start.size();
    if (line.size() < stamp + 16 + tag.size() || line.compare(0, stamp, start) != 0) return "<no header>";
    const std::size_t month = months.find(line.substr(stamp, 3));
    if (month == std::string::npos || month % 3 != 0) return "<no header>";
    // " dd hh:mm:ss ": the day padded with a blank.
    const std::string_view want = " Dd dd:dd:dd ";
    for (std::size_t i = 0; i < want.size(); ++i) {
        const char c = line[stamp + 3 + i];
        const bool digit = c >= '0' && c <= '9';
        const bool fits = want[i] == 'd' ? digit : want[i] == 'D' ? digit || c == ' ' : c == want[i];
        if (!fits) return "<no header>";
    }
    if (line.compare(stamp + 16, tag.size(), tag) != 0) return "<no header>";
    return line.substr(stamp + 16 + tag.size());
}

}  // namespace qp::test
