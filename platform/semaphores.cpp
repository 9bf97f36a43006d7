#include "platform/semaphores.hpp"
#include "platform/internal.hpp"
#include "platform/time.hpp"

#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <cerrno>

namespace qp::platform {

namespace {

// Semaphore names are case-insensitive: both separators, the leading one
// dropped, the rest become '.', letters upper-cased.
std::string flatName(std::string_view name)
{
    std::size_t start = 0;
    while (start < name.size() && (name[start] == '\\' || name[start] == '/')) ++start;
    std::string flat;
    flat.reserve(name.size() - start);
    for (char c : name.substr(start)) {
        if (c == '\\' || c == '/') c = '.';
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        flat += c;
    }
    return flat;
}

// The wait for the log lock polls: short steps at first, so a writer goes on
// soon after the holder's one append, longer ones while the lock stays taken.
constexpr std::uint32_t kFirstPollMs = 1;
constexpr std::uint32_t kLongestPollMs = 16;

}  // namespace

ErrorCode lockWholeFile(File& file, std::uint32_t timeoutMs)
{
    const int fd = file.descriptor();
    if (fd < 0) return errorFromErrno(EBADF);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    // OFD locks belong to the open file description, so the lock goes with
    // the file's close (or its holder's death); F_OFD_SETLKW cannot time
    // out, hence the poll.
    const std::uint32_t started = millisecondCounter();
    std::uint32_t step = kFirstPollMs;
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return kNoError;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) return errorFromErrno(errno);
        const std::uint32_t waited = millisecondCounter() - started;
        if (waited >= timeoutMs) return kTimeout;
        const std::uint32_t left = timeoutMs - waited;
        sleepMilliseconds(left < step ? left : step);
        if (step < kLongestPollMs) step *= 2;
    }
}

std::string eventSemaphoreName(std::string_view name)
{
    return "/" + flatName(name);
}

ErrorCode postEventSemaphore(std::string_view name)
{
    const std::string posixName = eventSemaphoreName(name);
    sem_t* semaphore = ::sem_open(posixName.c_str(), 0);
    if (semaphore == SEM_FAILED) return errorFromErrno(errno);
    ErrorCode result = kNoError;
    if (::sem_post(semaphore) != 0) result = errorFromErrno(errno);
    ::sem_close(semaphore);
    return result;
}

}  // namespace qp::platform
