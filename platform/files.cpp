#include "platform/platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qp::platform {

namespace {

// The sharing modes live in the fcntl lock space as whole-file locks: an
// open that denies writing (or reading and writing) takes a write lock, an
// open with write access that denies nothing takes a read lock, and a
// read-only open that denies nothing takes none, so readers such as log
// viewers and configuration readers are never kept out. Other programs that
// lock the whole file with fcntl exclude us and are excluded.
enum class LockType : std::uint8_t { none, read, write };

LockType lockFor(OpenMode mode)
{
    if (mode.share != Share::denyNone) return LockType::write;
    if (mode.access == Access::readOnly) return LockType::none;
    return LockType::read;
}

int accessFlags(Access access)
{
    switch (access) {
    case Access::readOnly:
        return O_RDONLY;
    case Access::writeOnly:
        return O_WRONLY;
    case Access::readWrite:
        break;
    }
    return O_RDWR;
}

int actionFlags(OpenAction action)
{
    switch (action) {
    case OpenAction::createNew:
        return O_CREAT | O_EXCL;
    case OpenAction::openOrCreate:
        return O_CREAT;
    case OpenAction::openExisting:
        break;
    }
    return 0;
}

bool lockNeedsOtherAccess(LockType type, Access access)
{
    if (type == LockType::write) return access == Access::readOnly;
    return access == Access::writeOnly;
}

// A read lock needs a descriptor open for reading and a write lock one open
// for writing. When the caller's access does not allow the lock, a second
// description of the very same file (reopened through /proc, so no other file
// can slip in under the name) carries it.
ErrorCode takeLock(int fd, OpenMode mode, int& lockFd)
{
    const LockType type = lockFor(mode);
    lockFd = -1;
    if (type == LockType::none) return kNoError;
    int target = fd;
    if (lockNeedsOtherAccess(type, mode.access)) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const int flags = (type == LockType::write ? O_WRONLY : O_RDONLY) | O_CLOEXEC;
        lockFd = ::open(self.c_str(), flags);
        if (lockFd < 0) return errorFromErrno(errno);
        target = lockFd;
    }
    struct flock lock {};
    lock.l_type = type == LockType::write ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // the whole file, however large it grows
    if (::fcntl(target, F_OFD_SETLK, &lock) == 0) return kNoError;
    const int failure = errno;
    if (lockFd >= 0) {
        ::close(lockFd);
        lockFd = -1;
    }
    // A lock held elsewhere is reported as EAGAIN or EACCES, depending on the
    // kernel; both mean the sharing mode excludes us.
    if (failure == EAGAIN || failure == EACCES) return kSharingViolation;
    return errorFromErrno(failure);
}

}  // namespace

File::~File()
{
    closeDescriptors();
}

File::File(File&& other) noexcept : fd_(other.fd_), lockFd_(other.lockFd_)
{
    other.fd_ = -1;
    other.lockFd_ = -1;
}

File& File::operator=(File&& other) noexcept
{
    if (this != &other) {
        closeDescriptors();
        fd_ = other.fd_;
        lockFd_ = other.lockFd_;
        other.fd_ = -1;
        other.lockFd_ = -1;
    }
    return *this;
}

void File::closeDescriptors()
{
    if (lockFd_ >= 0) ::close(lockFd_);
    if (fd_ >= 0) ::close(fd_);
    lockFd_ = -1;
    fd_ = -1;
}

ErrorCode File::read(void* buffer, std::size_t size, std::size_t& got)
{
    if (fd_ < 0) return errorFromErrno(EBADF);
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, size);
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return kNoError;
        }
        if (errno != EINTR) return errorFromErrno(errno);
    }
}

ErrorCode File::write(const void* buffer, std::size_t size, std::size_t& written)
{
    if (fd_ < 0) return errorFromErrno(EBADF);
    const char* bytes = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd_, bytes + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Bytes already stored are reported as a short write; the error
        // itself shows on the caller's next write.
        if (done > 0 || n == 0) break;
        return errorFromErrno(errno);
    }
    written = done;
    return kNoError;
}

ErrorCode File::seekToEnd()
{
    if (fd_ < 0) return errorFromErrno(EBADF);
    if (::lseek(fd_, 0, SEEK_END) < 0) return errorFromErrno(errno);
    return kNoError;
}

ErrorCode File::size(std::uint64_t& bytes) const
{
    if (fd_ < 0) return errorFromErrno(EBADF);
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return errorFromErrno(errno);
    bytes = static_cast<std::uint64_t>(info.st_size);
    return kNoError;
}

ErrorCode File::close()
{
    if (fd_ < 0) return errorFromErrno(EBADF);
    if (lockFd_ >= 0) ::close(lockFd_);
    const int result = ::close(fd_);
    const int failure = errno;
    fd_ = -1;
    lockFd_ = -1;
    // Linux releases the descriptor even when close reports an error (EINTR
    // included), so it is never retried.
    if (result != 0) return errorFromErrno(failure);
    return kNoError;
}

ErrorCode openFile(std::string_view name, OpenAction action, OpenMode mode, File& file)
{
    const std::string path = resolvePath(name);
    const int flags = accessFlags(mode.access) | actionFlags(action) | O_CLOEXEC | O_NOCTTY;
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return detail::errorForPath(errno, path);

    // A directory opens read-only on this host; the system treats it as a
    // name that cannot be opened as a file.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        return kAccessDenied;
    }

    int lockFd = -1;
    const ErrorCode locked = takeLock(fd, mode, lockFd);
    if (locked != kNoError) {
        ::close(fd);
        return locked;
    }
    file = File(fd, lockFd);
    return kNoError;
}

ErrorCode openStandardInput(File& file)
{
    const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return errorFromErrno(errno);
    file = File(fd, -1);
    return kNoError;
}

ErrorCode deleteFile(std::string_view name)
{
    const std::string path = resolvePath(name);
    if (::unlink(path.c_str()) != 0) return detail::errorForPath(errno, path);
    return kNoError;
}

ErrorCode createDirectory(std::string_view name)
{
    const std::string path = resolvePath(name);
    if (::mkdir(path.c_str(), 0777) != 0) return detail::errorForPath(errno, path);
    return kNoError;
}

void writeStandardOutput(std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;   // nowhere to report a broken standard output
    }
}

}  // namespace qp::platform
