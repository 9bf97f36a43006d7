// memory.hpp - resident memory of the running benchmark, from /proc/self/status.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

namespace qp::bench {

// A field of /proc/self/status in KiB ("VmHWM" peak, "VmRSS" current); -1
// when it is not there.
inline long statusKiB(std::string_view field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size(), field) == 0 && line.size() > field.size() && line[field.size()] == ':') {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

inline void reportMemory(const char* when)
{
    std::printf("%-22s VmHWM %8ld KiB   VmRSS %8ld KiB\n", when, statusKiB("VmHWM"), statusKiB("VmRSS"));
}

}  // namespace qp::bench
