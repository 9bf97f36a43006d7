#include "platform/connection.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/internal.hpp"

namespace qp::platform {

namespace {

// Plain data, constant-initialised.
int connectionIn = -1;
int connectionOut = -1;
int answerEnd = -1;    // the write end of the answers, in the child of a Helper
int requestEnd = -1;   // the read end of a Helper's requests, in its child
std::string& requestBuffer()
{
    static std::string buffer;
    return buffer;
}

ErrorCode lastError()
{
    return errorFromErrno(errno);
}

// A write on a pipe whose reader is gone raises SIGPIPE, which would end the
// process without a word; it is held back for the write and a pending one
// taken away, so the write fails with EPIPE instead.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size)
{
    sigset_t pipeOnly;
    sigset_t previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    const ssize_t n = ::write(fd, data, size);
    const int saved = errno;
    if (n < 0 && saved == EPIPE && !sigismember(&previous, SIGPIPE)) {
        const timespec none{0, 0};
        while (::sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved;
    return n;
}

ssize_t writeSome(int fd, const char* data, std::size_t size)
{
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n >= 0 || errno != ENOTSOCK) return n;
    return writeWithoutSigpipe(fd, data, size);
}

ErrorCode writeAllTo(int fd, std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = writeSome(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? lastError() : kDiskFull;
    }
    return kNoError;
}

// A request and its answers alternate between a Helper and its parent, one
// of them running at a time. Left to itself the scheduler wakes the one
// that is waited for on another CPU, and on a virtual machine the wakeup of
// a CPU that sleeps costs more than a small request's work. So for the
// moment of a hand-over both are kept on the parent's CPU: the parent holds
// itself there (before the child, woken there, can push it away) and the
// child when it sends, and each goes back to the CPUs it was allowed as
// soon as it has what it waited for, so that nothing the child starts is
// held to one CPU. Refused (a CPU set that leaves the CPU out), a process
// stays where the scheduler puts it, which only costs time.
cpu_set_t allowedCpus;     // as the process was started; plain data
bool allowedKnown = false;

void keepOnThisCpu(pid_t child)
{
    const int cpu = ::sched_getcpu();
    if (!allowedKnown || cpu < 0 || cpu >= CPU_SETSIZE) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // Refused, each stays where it is (see above).
    (void)::sched_setaffinity(0, sizeof one, &one);
    (void)::sched_setaffinity(child, sizeof one, &one);
}

void backToAllowedCpus()
{
    // Refused (the CPUs allowed have changed since), the process keeps the
    // one CPU, which is still one it may use.
    if (allowedKnown) (void)::sched_setaffinity(0, sizeof allowedCpus, &allowedCpus);
}

std::int64_t nowMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

ErrorCode takeConnection()
{
    connectionIn = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (connectionIn < 0) return lastError();
    connectionOut = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (connectionOut < 0) return lastError();
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (null < 0) return lastError();
    const bool moved = ::dup2(null, 0) == 0 && ::dup2(2, 1) == 1;
    const int saved = errno;
    ::close(null);
    if (!moved) return errorFromErrno(saved);
    return kNoError;
}

ErrorCode readConnection(void* buffer, std::size_t size, std::size_t& got, std::uint32_t timeoutMs)
{
    const std::int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        pollfd wanted{connectionIn, POLLIN, 0};
        const std::int64_t left = deadline - nowMs();
        if (left <= 0) return kTimeout;
        const int ready = ::poll(&wanted, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return lastError();
        if (ready == 0) return kTimeout;
        const ssize_t n = ::read(connectionIn, buffer, size);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A reset connection is a peer that has gone, like an orderly close.
        if (n < 0 && errno == ECONNRESET) {
            got = 0;
            return kNoError;
        }
        if (n < 0) return lastError();
        got = static_cast<std::size_t>(n);
        return kNoError;
    }
}

ErrorCode writeConnection(std::string_view bytes)
{
    return writeAllTo(connectionOut, bytes);
}

void closeConnection()
{
    if (connectionOut >= 0 && connectionOut != connectionIn) ::close(connectionOut);
    if (connectionIn >= 0) ::close(connectionIn);
    connectionIn = -1;
    connectionOut = -1;
}

ErrorCode rewindFile(const File& file)
{
    if (!file.isOpen()) return errorFromErrno(EBADF);
    if (::lseek(file.descriptor(), 0, SEEK_SET) != 0) return lastError();
    return kNoError;
}

ErrorCode sweepUnheldFiles(std::string_view directory, std::string_view prefix)
{
    // The directory is reached as every other is: through the trusted
    // walk, with no link on the way.
    detail::ParentAt parent;
    const ErrorCode reached = detail::parentOfPath(resolvePath(std::string(directory) + std::string(prefix)), parent);
    if (reached != kNoError) return reached;
    // The leaf is the name below parent.fd: its last component alone, or
    // a longer path where the directory is no trusted one.
    const std::size_t slash = parent.leaf.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : parent.leaf.substr(0, slash == 0 ? 1 : slash);
    const int listFd = ::openat(parent.fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return lastError();
    DIR* const list = ::fdopendir(listFd);
    if (list == nullptr) {
        const ErrorCode rc = lastError();
        ::close(listFd);
        return rc;
    }
    const int at = ::dirfd(list);
    while (const dirent* entry = ::readdir(list)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(prefix)) continue;
        const int fd = ::openat(at, entry->d_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened {};
        struct stat named {};
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // The lock is the one a writer that shares nothing takes: it is
        // refused while anyone holds the file with a sharing lock of any
        // kind. Held, it keeps the file from being taken meanwhile; the
        // name is removed only while it still names the file locked.
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::fcntl(fd, F_OFD_SETLK, &lock) == 0 &&
            ::fstatat(at, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino) {
            // A removal that fails leaves the file to the next sweep.
            (void)::unlinkat(at, entry->d_name, 0);
        }
        ::close(fd);
    }
    ::closedir(list);
    return kNoError;
}

ErrorCode Helper::start(void (*body)(void* argument), void* argument)
{
    stop();
    if (!allowedKnown) allowedKnown = ::sched_getaffinity(0, sizeof allowedCpus, &allowedCpus) == 0;
    int down[2];
    int up[2];
    // Socket pairs rather than pipes: a request or an answer is then one
    // send that cannot raise SIGPIPE, where a write on a pipe needs the
    // signal held back around it.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, down) != 0) return lastError();
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, up) != 0) {
        const ErrorCode rc = lastError();
        ::close(down[0]);
        ::close(down[1]);
        return rc;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        const ErrorCode rc = lastError();
        for (int fd : {down[0], down[1], up[0], up[1]}) ::close(fd);
        return rc;
    }
    if (child == 0) {
        // The connection is the parent's: a helper that held it open would
        // keep the client waiting after the parent has closed it.
        for (int* fd : {&connectionIn, &connectionOut}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        ::close(down[1]);
        ::close(up[0]);
        requestEnd = down[0];
        answerEnd = up[1];
        requestBuffer().clear();
        body(argument);
        ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    pid_ = child;
    requests_ = down[1];
    answers_ = up[0];
    buffer_.clear();
    return kNoError;
}

ErrorCode Helper::send(std::string_view request)
{
    if (pid_ <= 0) return kFileNotFound;
    std::string line(request);
    line += '\n';
    keepOnThisCpu(pid_);
    const ErrorCode sent = writeAllTo(requests_, line);
    // No answer is coming to wait for on this CPU.
    if (sent != kNoError) backToAllowedCpus();
    return sent;
}

bool Helper::readLine(std::string& line)
{
    while (pid_ > 0) {
        const std::size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            line.assign(buffer_, 0, end);
            buffer_.erase(0, end + 1);
            return true;
        }
        char chunk[4096];
        const ssize_t n = ::read(answers_, chunk, sizeof chunk);
        backToAllowedCpus();
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            reap();
        }
    }
    return false;
}

void Helper::stop()
{
    if (requests_ >= 0) ::close(requests_);
    requests_ = -1;
    reap();
}

void Helper::reap()
{
    if (requests_ >= 0) ::close(requests_);
    if (answers_ >= 0) ::close(answers_);
    requests_ = -1;
    answers_ = -1;
    buffer_.clear();
    if (pid_ > 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

bool readRequest(std::string& line)
{
    std::string& buffer = requestBuffer();
    for (;;) {
        const std::size_t end = buffer.find('\n');
        if (end != std::string::npos) {
            line.assign(buffer, 0, end);
            buffer.erase(0, end + 1);
            return true;
        }
        if (requestEnd < 0) return false;
        char chunk[4096];
        const ssize_t n = ::read(requestEnd, chunk, sizeof chunk);
        backToAllowedCpus();
        if (n > 0) {
            buffer.append(chunk, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
}

void reportToParent(std::string_view bytes)
{
    if (answerEnd < 0) return;
    // A parent that has gone reads no answers: the child learns it at its
    // next readRequest, which then ends its work.
    (void)writeAllTo(answerEnd, bytes);
}

}  // namespace qp::platform
