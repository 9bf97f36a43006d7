#include "platform/process.hpp"
#include "platform/time.hpp"
#include "platform/internal.hpp"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace qp::platform {

bool environmentValue(std::string_view name, std::string& value)
{
    if (name.empty()) return false;
    const std::string exact(name);
    if (const char* found = std::getenv(exact.c_str())) {
        value = found;
        return true;
    }
    // No exact entry: the first one whose name differs only in ASCII case, in
    // the order the environment holds them.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        if (!detail::equalIgnoringCase(text.substr(0, equals), name)) continue;
        value = std::string(text.substr(equals + 1));
        return true;
    }
    return false;
}

std::string executablePath()
{
    std::string path(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0) return {};
        if (static_cast<std::size_t>(n) < path.size()) {
            path.resize(static_cast<std::size_t>(n));
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::uint32_t processId()
{
    return static_cast<std::uint32_t>(::getpid());
}

DateTime localDateTime()
{
    // The clock that time() reads (the kernel's coarse wall clock), so that
    // the texts agree with every other reading of the C library in the same
    // moment; a second is all the texts show.
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    DateTime result = localDateTimeAt(now.tv_sec);
    result.hundredths = static_cast<int>(now.tv_nsec / 10000000);
    return result;
}

void sleepMilliseconds(std::uint32_t milliseconds)
{
    timespec remaining {};
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // A signal must not shorten the pause.
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

std::uint32_t millisecondCounter()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                             static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);   // wraps, as a millisecond counter does
}

}  // namespace qp::platform
