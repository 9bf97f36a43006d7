// Waiting for another process to let go of a file. An open meets a sharing
// lock and fails at once, unless its caller is pausing before it tries
// again anyway (OpenMode::lockWaitMs): then the pause is spent blocked on
// the lock itself, and the open that gets it is the one that goes on, as
// soon as the holder is done, instead of at the next tick of a polling
// loop.
#include "platform/lock_wait.hpp"

#include "platform/internal.hpp"
#include "platform/time.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace qp::platform {

namespace {

// The blocked lock request is ended by SIGALRM; the handler only has to
// exist (without SA_RESTART) for the request to return EINTR.
void wakeUp(int) {}

// A repeating timer: a tick that arrives just before the request blocks is
// followed by another, so the wait can never outlast its limit by more than
// one period.
constexpr long kTickMicroseconds = 20000;

void setTimer(long firstMicroseconds, long periodMicroseconds)
{
    itimerval timer{};
    timer.it_value.tv_sec = firstMicroseconds / 1000000;
    timer.it_value.tv_usec = firstMicroseconds % 1000000;
    timer.it_interval.tv_sec = periodMicroseconds / 1000000;
    timer.it_interval.tv_usec = periodMicroseconds % 1000000;
    // setitimer fails only for a bad timer or values out of range; the
    // microseconds are below a million and the seconds come from a 32-bit
    // count of milliseconds.
    (void)::setitimer(ITIMER_REAL, &timer, nullptr);
}

}  // namespace

namespace detail {

int lockWithin(int fd, ::flock& lock, std::uint32_t milliseconds)
{
    struct sigaction wake {};
    wake.sa_handler = wakeUp;
    sigemptyset(&wake.sa_mask);
    wake.sa_flags = 0;
    struct sigaction saved {};
    if (::sigaction(SIGALRM, &wake, &saved) != 0) return errno;

    const std::uint32_t started = millisecondCounter();
    int result = EAGAIN;
    for (;;) {
        const std::uint32_t spent = millisecondCounter() - started;
        if (spent >= milliseconds) break;
        const long left = static_cast<long>(milliseconds - spent) * 1000;
        setTimer(left, left < kTickMicroseconds ? left : kTickMicroseconds);
        const int rc = ::fcntl(fd, F_OFD_SETLKW, &lock);
        const int failure = errno;
        setTimer(0, 0);
        if (rc == 0) {
            result = 0;
            break;
        }
        if (failure != EINTR) {
            result = failure;
            break;
        }
    }
    // Putting back the action saved by the successful call above cannot fail.
    (void)::sigaction(SIGALRM, &saved, nullptr);
    return result;
}

}  // namespace detail

}  // namespace qp::platform
