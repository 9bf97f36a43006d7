#include "platform/platform.hpp"
#include "platform/lock_wait.hpp"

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
// open that denies writing (or reading and writing) takes a write lock,
// except a read-only one that denies writing, which takes a read lock, as
// an open with write access that denies nothing does; a read-only open that
// denies nothing takes none, so readers such as log
// viewers and configuration readers are never kept out. Other programs that
// lock the whole file with fcntl exclude us and are excluded.
enum class LockType : std::uint8_t { none, read, write };

LockType lockFor(OpenMode mode)
{
    // A read-only open that denies writing keeps writers out with a read
    // lock: the file may be one this account cannot write.
    if (mode.access == Access::readOnly && mode.share == Share::denyWrite) return LockType::read;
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
    int failure = 0;
    if (mode.lockWaitMs == 0) {
        if (::fcntl(target, F_OFD_SETLK, &lock) == 0) return kNoError;
        failure = errno;
    } else {
        failure = detail::lockWithin(target, lock, mode.lockWaitMs);
        if (failure == 0) return kNoError;
    }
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

File::File(File&& other) noexcept
    : fd_(other.fd_),
      lockFd_(other.lockFd_),
      stateKnown_(other.stateKnown_),
      openedOwner_(other.openedOwner_),
      openedSize_(other.openedSize_)
{
    other.fd_ = -1;
    other.lockFd_ = -1;
    other.stateKnown_ = false;
}

File& File::operator=(File&& other) noexcept
{
    if (this != &other) {
        closeDescriptors();
        fd_ = other.fd_;
        lockFd_ = other.lockFd_;
        stateKnown_ = other.stateKnown_;
        openedOwner_ = other.openedOwner_;
        openedSize_ = other.openedSize_;
        other.fd_ = -1;
        other.lockFd_ = -1;
        other.stateKnown_ = false;
    }
    return *this;
}

void File::closeDescriptors()
{
    if (lockFd_ >= 0) ::close(lockFd_);
    if (fd_ >= 0) ::close(fd_);
    lockFd_ = -1;
    fd_ = -1;
    stateKnown_ = false;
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
    std::uint64_t end = 0;
    return seekToEnd(end);
}

ErrorCode File::seekToEnd(std::uint64_t& end)
{
    if (fd_ < 0) return errorFromErrno(EBADF);
    const off_t at = ::lseek(fd_, 0, SEEK_END);
    if (at < 0) return errorFromErrno(errno);
    end = static_cast<std::uint64_t>(at);
    return kNoError;
}

bool File::openedState(std::uint64_t& size, std::uint32_t& owner) const
{
    if (fd_ < 0 || !stateKnown_) return false;
    size = openedSize_;
    owner = openedOwner_;
    return true;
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
    stateKnown_ = false;
    // Linux releases the descriptor even when close reports an error (EINTR
    // included), so it is never retried.
    if (result != 0) return errorFromErrno(failure);
    return kNoError;
}

namespace {

// True when open(2) flags create the file or fail: the file is new and
// regular by construction.
bool createsNew(int flags)
{
    return (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
}

// Opens a host path, nothing more: the caller checks the kind of file.
// O_CLOEXEC and O_NOCTTY are added; an open that may meet an existing file is
// made with O_NONBLOCK, so that a FIFO without a writer (or reader) never
// stops it (see keepRegularFile for why the flag may stay). A file created
// with O_CREAT|O_EXCL is new and regular by construction: it needs neither.
// Returns the descriptor, or -1 with `error` set and `openErrno` the errno of
// the failed open(2).
int openPath(const std::string& path, int flags, ErrorCode& error, int& openErrno)
{
    openErrno = 0;
    error = kNoError;
    const int fd = ::open(path.c_str(), flags | (createsNew(flags) ? 0 : O_NONBLOCK) | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        openErrno = errno;
        // ELOOP: a symbolic link under O_NOFOLLOW. ENXIO: a FIFO opened for
        // writing that nobody reads. Both are refused as a directory is.
        if ((openErrno == ELOOP && (flags & O_NOFOLLOW) != 0) || openErrno == ENXIO) {
            error = kAccessDenied;
        } else {
            error = detail::errorForPath(openErrno, path);
        }
        return -1;
    }
    return fd;
}

// openPath, keeping only a regular file (`openErrno` 0 when the open itself
// worked but the file is no regular file or the check failed).
int openHost(const std::string& path, int flags, ErrorCode& error, int& openErrno)
{
    const int fd = openPath(path, flags, error, openErrno);
    if (fd < 0 || createsNew(flags)) return fd;
    return detail::keepRegularFile(fd, error);
}

// What openFile settled for a descriptor it opened: the second description
// that holds the lock (or -1), and the fstat made after the lock.
struct Settled {
    int lockFd = -1;
    bool stateKnown = false;
    struct stat info {};
};

// Gives a descriptor just opened its sharing lock and keeps it only when it
// is a regular file (a file the open created is regular by construction and
// is only locked). One fstat serves the check and the caller's size and
// owner: a lock on the descriptor itself is taken first, so that the size
// is the one under the lock. Locking first is harmless when the file turns
// out not to be regular: the lock goes with the descriptor at once, and a
// refused kind of file is refused (kAccessDenied) whether or not the lock
// was granted. A lock that needs a second description is taken only after
// the check, since reopening a FIFO through /proc would wait for its other
// end. On failure the caller closes `fd`; `settled.lockFd` is then -1.
ErrorCode settleOpened(int fd, bool created, OpenMode mode, Settled& settled)
{
    settled = Settled{};
    if (created) return takeLock(fd, mode, settled.lockFd);
    const bool viaSecondDescription = lockNeedsOtherAccess(lockFor(mode), mode.access);
    ErrorCode locked = kNoError;
    if (!viaSecondDescription) locked = takeLock(fd, mode, settled.lockFd);
    if (::fstat(fd, &settled.info) != 0) {
        const ErrorCode failure = errorFromErrno(errno);
        if (settled.lockFd >= 0) ::close(settled.lockFd);
        settled.lockFd = -1;
        return failure;
    }
    if (!S_ISREG(settled.info.st_mode)) {
        if (settled.lockFd >= 0) ::close(settled.lockFd);
        settled.lockFd = -1;
        return kAccessDenied;
    }
    if (viaSecondDescription) return takeLock(fd, mode, settled.lockFd);
    if (locked != kNoError) return locked;
    settled.stateKnown = true;
    return kNoError;
}

// A failed open of the name as written that resolution could change: the
// name (or a directory on its way) is missing in that spelling.
bool missingAsWritten(int openErrno)
{
    return openErrno == ENOENT || openErrno == ENOTDIR;
}

// The file this process created last, by the system path it was asked for
// (in host form) and the host path it was created under, so that
// registering it for removal right after needs no second lookup.
struct CreatedFile {
    std::string asked;
    std::string path;
};
CreatedFile lastCreated;

void noteCreated(const std::string& asked, const std::string& path)
{
    lastCreated.asked = asked;
    lastCreated.path = path;
}

}  // namespace

namespace detail {

ErrorCode takeSharingLock(int fd, OpenMode mode, int& lockFd)
{
    return takeLock(fd, mode, lockFd);
}

ErrorCode syncFaultFor(const std::string& hostPath)
{
    return syncFault(hostPath);
}

int openRegularFile(const std::string& path, int flags, ErrorCode& error)
{
    int openErrno = 0;
    return openHost(path, flags, error, openErrno);
}

bool takeCreatedPath(std::string_view systemPath, std::string& path)
{
    if (lastCreated.path.empty()) return false;
    std::string host;
    if (!asWrittenCandidate(systemPath, false, host) || host != lastCreated.asked) return false;
    path = std::move(lastCreated.path);
    lastCreated = CreatedFile{};
    return true;
}


// Only regular files are files to the system.
//
// The O_NONBLOCK of the open stays on a regular file: clearing it would cost
// a system call per open and change nothing. On Linux the flag has no effect
// on a regular file once it is open:
// - read, write, ftruncate, fsync, lseek, copy_file_range and fcntl locks
//   (F_OFD_SETLK never waits anyway) behave the same with and without it;
//   mandatory locking, the one case where it once made read and write fail
//   with EAGAIN, is gone from the kernel (5.15).
// - Leases are broken at open (and truncate by path) only: the flag makes
//   our own open fail instead of waiting for a lease holder, which is why it
//   is there; an open for writing keeps any new lease from being granted.
// - splice needs a pipe on one side; the pipe there is standard input,
//   opened by openStandardInput (a duplicate of descriptor 0) and not here.
// - No other process sees the descriptor: every one is close-on-exec, so
//   the programs started by startProgram never inherit it, and FileHold's
//   duplicate shares the same regular file.
// - A FUSE file system is handed the descriptor's flags with its requests,
//   as it was at the open; a server that served regular files differently
//   for O_NONBLOCK would see it there too.
// The flag matters only while a FIFO or device might be opened, and those
// are refused here and closed.
int keepRegularFile(int fd, ErrorCode& error)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error = errorFromErrno(errno);
    } else if (!S_ISREG(info.st_mode)) {
        error = kAccessDenied;
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

}  // namespace detail

ErrorCode openFile(std::string_view name, OpenAction action, OpenMode mode, File& file)
{
    int flags = accessFlags(mode.access);
    // A file that is created or written is never reached through a symbolic
    // link: a link planted under a mailbox or spool name cannot redirect
    // the write to a file elsewhere.
    const bool writes = mode.access != Access::readOnly || action != OpenAction::openExisting;
    if (writes) flags |= O_NOFOLLOW;
    if (mode.append && mode.access != Access::readOnly) flags |= O_APPEND;
    const int createFlags = actionFlags(action);

    // The placeholder standing for standard input opens standard input's
    // file itself; the link in /proc is the system's own, so it is
    // followed.
    const std::string* standardInput =
        action == OpenAction::openExisting ? detail::standardInputPathFor(name) : nullptr;

    // The name as written first: when it opens, resolution would have kept
    // it as it is, so no lookup is needed. An open that could create must
    // not create a case twin of an existing file, so it tries the name
    // without O_CREAT, unless the last component is to be used as spelled
    // anyway. Only a name missing as written goes on to the resolution.
    ErrorCode opened = kNoError;
    int fd = -1;
    bool resolve = true;
    std::string host;
    const bool tryAsWritten = mode.nameAsSpelled || action != OpenAction::createNew;
    int usedFlags = flags;
    if (standardInput != nullptr) {
        host = *standardInput;
        usedFlags = flags & ~O_NOFOLLOW;
        int openErrno = 0;
        fd = openPath(host, usedFlags, opened, openErrno);
        if (fd < 0) return opened;
        resolve = false;
    } else if (tryAsWritten && detail::asWrittenCandidate(name, mode.nameAsSpelled, host)) {
        int openErrno = 0;
        usedFlags = flags | (mode.nameAsSpelled ? createFlags : 0);
        fd = openPath(host, usedFlags, opened, openErrno);
        resolve = fd < 0 && missingAsWritten(openErrno);
        if (fd < 0 && !resolve) return opened;
    }
    std::string path = std::move(host);
    if (resolve) {
        path = mode.nameAsSpelled ? detail::resolveParent(name) : resolvePath(name);
        int openErrno = 0;
        usedFlags = flags | createFlags;
        fd = openPath(path, usedFlags, opened, openErrno);
        if (fd < 0) return opened;
    }

    // A directory opens read-only on this host, a FIFO or device opens at
    // all: the system treats each as a name that cannot be opened as a file.
    Settled settled;
    const ErrorCode rc = settleOpened(fd, createsNew(usedFlags), mode, settled);
    if (rc != kNoError) {
        ::close(fd);
        return rc;
    }
    if (action == OpenAction::createNew) noteCreated(hostPath(name), path);
    file = File(fd, settled.lockFd);
    file.stateKnown_ = settled.stateKnown;
    file.openedOwner_ = static_cast<std::uint32_t>(settled.info.st_uid);
    file.openedSize_ = static_cast<std::uint64_t>(settled.info.st_size);
    return kNoError;
}

ErrorCode openLogFile(std::string_view name, File& file)
{
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW;
    ErrorCode opened = kNoError;
    int fd = -1;
    bool resolve = true;
    std::string host;
    // The existing log as written, without a lookup; a missing one is
    // resolved (a case twin is used) or created.
    if (detail::asWrittenCandidate(name, false, host)) {
        int openErrno = 0;
        fd = openHost(host, kFlags, opened, openErrno);
        resolve = fd < 0 && missingAsWritten(openErrno);
        if (fd < 0 && !resolve) return opened;
    }
    if (resolve) {
        fd = detail::openRegularFile(resolvePath(name), kFlags | O_CREAT, opened);
        if (fd < 0) return opened;
    }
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
    if (detail::standardInputPathFor(name) != nullptr) dropStandardInputName();
    std::string path;
    bool removed = false;
    if (detail::asWrittenCandidate(name, false, path)) {
        // The name as written: only a name missing so is resolved.
        if (::unlink(path.c_str()) == 0) {
            removed = true;
        } else if (!missingAsWritten(errno)) {
            return detail::errorForPath(errno, path);
        }
    }
    if (!removed) {
        path = resolvePath(name);
        if (::unlink(path.c_str()) != 0) return detail::errorForPath(errno, path);
    }
    if (path == lastCreated.path) lastCreated = CreatedFile{};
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

ErrorCode removeDirectory(std::string_view name)
{
    const std::string path = resolvePath(name);
    if (::rmdir(path.c_str()) != 0) return detail::errorForPath(errno, path);
    return kNoError;
}

ErrorCode syncDirectory(std::string_view name)
{
    // The directory as written opens without a lookup; only one missing so
    // is resolved.
    std::string path;
    int fd = -1;
    if (detail::asWrittenCandidate(name, false, path)) {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 && !missingAsWritten(errno)) return detail::errorForPath(errno, path);
    }
    if (fd < 0) {
        path = resolvePath(name);
        if (path.empty()) path = ".";
    }
    const ErrorCode fault = syncFault(path);
    if (fault != kNoError) {
        if (fd >= 0) ::close(fd);
        return fault;
    }
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
    if (source == lastCreated.path) lastCreated = CreatedFile{};
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return kNoError;
    if (errno != EINVAL && errno != ENOSYS) return detail::errorForPath(errno, target);
    // A file system without RENAME_NOREPLACE: a hard link is made only when
    // the name is free, then the old name goes.
    if (::link(source.c_str(), target.c_str()) != 0) return detail::errorForPath(errno, target);
    (void)::unlink(source.c_str());
    return kNoError;
}

namespace {

// The most one kernel call is asked to move: large enough that a message
// takes one or two calls, within what the kernel takes in one go.
constexpr std::size_t kKernelChunk = std::size_t{1} << 30;
// The piece after which the writing of a copy that will be flushed is
// started: large enough for few calls, small enough that the disk starts
// early (measured on ext4: a 100 MiB append plus fsync took 0.29 s in one
// piece and 0.17-0.21 s in pieces of 8 MiB).
constexpr std::size_t kWriteBehindChunk = std::size_t{8} << 20;

enum class KernelCopy : std::uint8_t { copy_file_range, splice, none };

// One kernel call moving up to kKernelChunk bytes from `in` to `out` at
// their file positions: the count moved (0 at the end of the input), or -1
// with errno set.
ssize_t moveInKernel(KernelCopy how, int in, int out, std::size_t chunk = kKernelChunk)
{
    for (;;) {
        const ssize_t n = how == KernelCopy::copy_file_range
                              ? ::copy_file_range(in, nullptr, out, nullptr, chunk, 0)
                              : ::splice(in, nullptr, out, nullptr, chunk, SPLICE_F_MOVE);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Errors that say only that this way of copying is not available for these
// two files (kinds of file, file systems, a target opened for appending, a
// kernel without the call); the next way is tried, and the last is the
// read/write loop, which reports a real failure as it always did.
bool notAvailable(int hostErrno)
{
    return hostErrno == EINVAL || hostErrno == EXDEV || hostErrno == ENOSYS || hostErrno == EOPNOTSUPP ||
           hostErrno == EBADF || hostErrno == EPERM || hostErrno == ETXTBSY || hostErrno == EOVERFLOW;
}

}  // namespace

ErrorCode copyFileData(File& from, File& to, char* buffer, std::size_t bufferSize, CopyProgress& progress,
                       WriteBehind writeBehind)
{
    progress = CopyProgress{};
    const int in = from.descriptor();
    const int out = to.descriptor();
    if (in < 0 || out < 0) return errorFromErrno(EBADF);
    KernelCopy how = faultState.active && !faultState.faults.kernelCopies ? KernelCopy::none
                                                                         : KernelCopy::copy_file_range;
    // Where the pieces start in the target, for starting their writing; -1
    // when the target has no position (nothing is started then).
    off_t behind = writeBehind == WriteBehind::yes ? ::lseek(out, 0, SEEK_CUR) : -1;
    const std::size_t chunk = behind >= 0 ? kWriteBehindChunk : kKernelChunk;
    while (how != KernelCopy::none) {
        if (writeFails(out)) return faultState.faults.writeError;
        const ssize_t n = moveInKernel(how, in, out, chunk);
        if (n > 0) {
            progress.copied += static_cast<std::uint64_t>(n);
            // Only whole pieces are started, so a small copy is left to the
            // flush alone (started early, a few KiB would go to the disk in
            // a write of its own ahead of the flush's, which costs a
            // delivery more than it saves). Only a start: errors show in the
            // caller's flush.
            if (behind >= 0) {
                if (static_cast<std::size_t>(n) == chunk) (void)::sync_file_range(out, behind, n, SYNC_FILE_RANGE_WRITE);
                behind += n;
            }
            continue;
        }
        // The end of the input. A file whose size the kernel does not know
        // (some pseudo-files read as regular files) can look empty to the
        // kernel's copy while read gives bytes: a copy that moved nothing yet
        // makes sure with the loop below.
        if (n == 0 && progress.copied != 0) return kNoError;
        if (n == 0) break;
        // Anything but "not this way" is a real failure of some bytes; the
        // loop below meets it again on its own read or write and reports it
        // as such (the positions stand behind the bytes moved so far).
        if (!notAvailable(errno)) break;
        how = how == KernelCopy::copy_file_range ? KernelCopy::splice : KernelCopy::none;
    }
    for (;;) {
        std::size_t got = 0;
        const ErrorCode readCode = from.read(buffer, bufferSize, got);
        if (readCode != kNoError) {
            progress.readFailed = true;
            return readCode;
        }
        if (got == 0) return kNoError;
        const ErrorCode written = to.writeAll(buffer, got);
        if (written != kNoError) return written;
        progress.copied += got;
    }
}

void setIoFaults(const IoFaults* faults)
{
    faultState = FaultState{};
    if (faults == nullptr) return;
    faultState.active = true;
    faultState.faults = *faults;
}

namespace {

void writeDescriptor(int fd, std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;   // nowhere to report a broken output stream
    }
}

}  // namespace

void writeStandardOutput(std::string_view bytes)
{
    writeDescriptor(1, bytes);
}

void writeStandardError(std::string_view bytes)
{
    writeDescriptor(2, bytes);
}

}  // namespace qp::platform
