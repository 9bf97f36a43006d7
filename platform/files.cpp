#include "platform/platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qp::platform {

namespace {

// The fault plan of the tests (see setIoFaults); empty in real runs.
struct FaultState {
    bool active = false;
    IoFaults faults;
    std::uint64_t writes = 0;
};
FaultState faultState;

std::string descriptorPath(int fd);

// True when the next write is to fail (counting it). With a path suffix only
// the writes to that file count.
bool writeFails(int fd)
{
    if (!faultState.active) return false;
    const std::string& suffix = faultState.faults.writePathSuffix;
    if (!suffix.empty() && !descriptorPath(fd).ends_with(suffix)) return false;
    ++faultState.writes;
    const std::uint64_t at = faultState.faults.failWriteAt;
    if (at == 0) return false;
    return faultState.writes == at || (faultState.faults.failLaterWrites && faultState.writes > at);
}

ErrorCode syncFault(const std::string& hostPath)
{
    if (!faultState.active) return kNoError;
    if (faultState.faults.onSync != nullptr) faultState.faults.onSync(hostPath);
    return faultState.faults.syncError;
}

std::string descriptorPath(int fd)
{
    char target[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    return std::string(target, static_cast<std::size_t>(n));
}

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
    if (writeFails(fd_)) return faultState.faults.writeError;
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

ErrorCode File::writeAll(const void* buffer, std::size_t size)
{
    const char* bytes = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        std::size_t written = 0;
        const ErrorCode rc = write(bytes + done, size - done, written);
        if (rc != kNoError) return rc;
        // No error and no progress: the disk took nothing.
        if (written == 0) return kDiskFull;
        done += written;
    }
    return kNoError;
}

ErrorCode File::truncate(std::uint64_t bytes)
{
    if (fd_ < 0) return errorFromErrno(EBADF);
    for (;;) {
        if (::ftruncate(fd_, static_cast<off_t>(bytes)) == 0) break;
        if (errno != EINTR) return errorFromErrno(errno);
    }
    if (::lseek(fd_, static_cast<off_t>(bytes), SEEK_SET) < 0) return errorFromErrno(errno);
    return kNoError;
}

ErrorCode File::sync()
{
    if (fd_ < 0) return errorFromErrno(EBADF);
    if (faultState.active) {
        const ErrorCode fault = syncFault(descriptorPath(fd_));
        if (fault != kNoError) return fault;
    }
    if (::fsync(fd_) != 0) return errorFromErrno(errno);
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

namespace {

// Only regular files are files to the system. The open itself was made with
// O_NONBLOCK, so a FIFO without a writer (or reader) never stopped it; the
// flag is cleared again for the regular file that remains.
ErrorCode keepRegularOnly(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0) return errorFromErrno(errno);
    if (!S_ISREG(info.st_mode)) return kAccessDenied;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errorFromErrno(errno);
    return kNoError;
}

}  // namespace

namespace detail {

int openRegularFile(const std::string& path, int flags, ErrorCode& error)
{
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        // ELOOP: a symbolic link under O_NOFOLLOW. ENXIO: a FIFO opened for
        // writing that nobody reads. Both are refused as a directory is.
        if ((errno == ELOOP && (flags & O_NOFOLLOW) != 0) || errno == ENXIO) {
            error = kAccessDenied;
        } else {
            error = errorForPath(errno, path);
        }
        return -1;
    }
    error = keepRegularOnly(fd);
    if (error != kNoError) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace detail

ErrorCode openFile(std::string_view name, OpenAction action, OpenMode mode, File& file)
{
    const std::string path = mode.nameAsSpelled ? detail::resolveParent(name) : resolvePath(name);
    int flags = accessFlags(mode.access) | actionFlags(action);
    // A file that is created or written is never reached through a symbolic
    // link: a link planted under a mailbox or spool name cannot redirect
    // the write to a file elsewhere.
    const bool writes = mode.access != Access::readOnly || action != OpenAction::openExisting;
    if (writes) flags |= O_NOFOLLOW;
    if (mode.append && mode.access != Access::readOnly) flags |= O_APPEND;
    // A directory opens read-only on this host, a FIFO or device opens at
    // all: the system treats each as a name that cannot be opened as a file.
    ErrorCode opened = kNoError;
    const int fd = detail::openRegularFile(path, flags, opened);
    if (fd < 0) return opened;

    int lockFd = -1;
    const ErrorCode locked = takeLock(fd, mode, lockFd);
    if (locked != kNoError) {
        ::close(fd);
        return locked;
    }
    file = File(fd, lockFd);
    return kNoError;
}

ErrorCode openLogFile(std::string_view name, File& file)
{
    const std::string path = resolvePath(name);
    ErrorCode opened = kNoError;
    const int fd = detail::openRegularFile(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, opened);
    if (fd < 0) return opened;
    file = File(fd, -1);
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
    // A file that is gone is no longer ours to remove at an early end: the
    // name may soon be another process's. Nor is it the caller's file any
    // more, should the name be made again.
    detail::forgetRemovalOf(path);
    detail::forgetSpellingOf(path);
    return kNoError;
}

ErrorCode createDirectory(std::string_view name)
{
    const std::string path = resolvePath(name);
    if (::mkdir(path.c_str(), 0700) != 0) return detail::errorForPath(errno, path);
    return kNoError;
}

ErrorCode syncDirectory(std::string_view name)
{
    std::string path = resolvePath(name);
    if (path.empty()) path = ".";
    const ErrorCode fault = syncFault(path);
    if (fault != kNoError) return fault;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return detail::errorForPath(errno, path);
    const int result = ::fsync(fd);
    const int failure = errno;
    ::close(fd);
    // Some file systems cannot flush a directory; their entries are then as
    // durable as they get.
    if (result != 0 && failure != EINVAL) return errorFromErrno(failure);
    return kNoError;
}

ErrorCode renameNoReplace(std::string_view from, std::string_view to)
{
    const std::string source = resolvePath(from);
    const std::string target = resolvePath(to);
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return kNoError;
    if (errno != EINVAL && errno != ENOSYS) return detail::errorForPath(errno, target);
    // A file system without RENAME_NOREPLACE: a hard link is made only when
    // the name is free, then the old name goes.
    if (::link(source.c_str(), target.c_str()) != 0) return detail::errorForPath(errno, target);
    (void)::unlink(source.c_str());
    return kNoError;
}

void setIoFaults(const IoFaults* faults)
{
    faultState = FaultState{};
    if (faults == nullptr) return;
    faultState.active = true;
    faultState.faults = *faults;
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
