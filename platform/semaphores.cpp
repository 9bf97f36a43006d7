#include "platform/platform.hpp"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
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

constexpr std::uint32_t kPollStepMs = 1;

}  // namespace

std::string NamedMutex::lockFilePath(std::string_view name)
{
    return "/tmp/" + flatName(name) + ".lock";
}

NamedMutex::~NamedMutex()
{
    close();
}

NamedMutex::NamedMutex(NamedMutex&& other) noexcept : fd_(other.fd_), owned_(other.owned_)
{
    other.fd_ = -1;
    other.owned_ = false;
}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = other.fd_;
        owned_ = other.owned_;
        other.fd_ = -1;
        other.owned_ = false;
    }
    return *this;
}

// The lock file sits in a directory every user can write, so it is never
// followed through a symbolic link and must be a plain file. It is opened for
// writing only because a write lock needs that; nothing is ever written.
ErrorCode NamedMutex::openLockFile(std::string_view name, bool create)
{
    close();
    const std::string path = lockFilePath(name);
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (create) flags |= O_CREAT | O_EXCL;
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return errorFromErrno(errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return kAccessDenied;
    }
    // The umask must not keep other users from sharing the semaphore.
    if (create && ::fchmod(fd, 0666) != 0) {
        const int failure = errno;
        ::close(fd);
        return errorFromErrno(failure);
    }
    fd_ = fd;
    return kNoError;
}

ErrorCode NamedMutex::open(std::string_view name)
{
    return openLockFile(name, false);
}

ErrorCode NamedMutex::create(std::string_view name)
{
    return openLockFile(name, true);
}

ErrorCode NamedMutex::request(std::uint32_t timeoutMs)
{
    if (fd_ < 0) return errorFromErrno(EBADF);
    if (owned_) return kNoError;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // OFD locks never block here, so the wait is a poll that ends at the
    // time-out; the kernel drops the lock of a holder that dies.
    const std::uint32_t started = millisecondCounter();
    for (;;) {
        if (::fcntl(fd_, F_OFD_SETLK, &lock) == 0) {
            owned_ = true;
            return kNoError;
        }
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) return errorFromErrno(errno);
        const std::uint32_t waited = millisecondCounter() - started;
        if (waited >= timeoutMs) return kTimeout;
        const std::uint32_t left = timeoutMs - waited;
        sleepMilliseconds(left < kPollStepMs ? left : kPollStepMs);
    }
}

ErrorCode NamedMutex::release()
{
    if (fd_ < 0 || !owned_) return kNotOwner;
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd_, F_OFD_SETLK, &lock) != 0) return errorFromErrno(errno);
    owned_ = false;
    return kNoError;
}

void NamedMutex::close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    owned_ = false;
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
