#include "platform/probes.hpp"

#include <cerrno>
#include <csignal>

#include <sys/types.h>
#include <unistd.h>

namespace qp::platform {

ErrorCode readAt(const File& file, std::uint64_t offset, void* buffer, std::size_t size, std::size_t& got)
{
    for (;;) {
        const ssize_t n = ::pread(file.descriptor(), buffer, size, static_cast<off_t>(offset));
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return kNoError;
        }
        if (errno != EINTR) return errorFromErrno(errno);
    }
}

bool processExists(std::uint32_t pid)
{
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace qp::platform
