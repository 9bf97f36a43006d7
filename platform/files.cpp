#include "platform/files.hpp"
#include "platform/internal.hpp"
#include "platform/faults.hpp"
#include "platform/test_seams.hpp"
#include "platform/lock_wait.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qp::platform {

namespace {

// The fault plan setIoFaults installed (testSeams().ioFaults points here
// while one is) and the writes counted since.
IoFaults installedFaults;
std::uint64_t faultedWrites = 0;

// The counting of writeFails, out of line: a real run never comes here.
[[gnu::cold, gnu::noinline]] bool countedWriteFails(const IoFaults& faults, int fd)
{
    const std::string& suffix = faults.writePathSuffix;
    if (!suffix.empty() && !detail::descriptorPath(fd).ends_with(suffix)) return false;
    ++faultedWrites;
    const std::uint64_t at = faults.failWriteAt;
    if (at == 0) return false;
    return faultedWrites == at || (faults.failLaterWrites && faultedWrites > at);
}

// True when the next write is to fail (counting it). With a path suffix only
// the writes to that file count. Without a fault plan, one null test.
inline bool writeFails(int fd)
{
    const IoFaults* faults = testSeams().ioFaults;
    if (faults == nullptr) [[likely]] return false;
    return countedWriteFails(*faults, fd);
}

ErrorCode syncFault(const std::string& hostPath)
{
    const IoFaults* faults = testSeams().ioFaults;
    if (faults == nullptr) [[likely]] return kNoError;
    if (faults->onSync != nullptr) faults->onSync(hostPath);
    return faults->syncError;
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
      identity_(other.identity_),
      createdSlot_(other.createdSlot_),
      pin_(other.pin_),
      position_(other.position_)
{
    other.fd_ = -1;
    other.lockFd_ = -1;
    other.stateKnown_ = false;
    other.createdSlot_ = -1;
    other.pin_ = -1;
}

File& File::operator=(File&& other) noexcept
{
    if (this != &other) {
        closeDescriptors();
        fd_ = other.fd_;
        lockFd_ = other.lockFd_;
        stateKnown_ = other.stateKnown_;
        identity_ = other.identity_;
        createdSlot_ = other.createdSlot_;
        pin_ = other.pin_;
        position_ = other.position_;
        other.fd_ = -1;
        other.lockFd_ = -1;
        other.stateKnown_ = false;
        other.createdSlot_ = -1;
        other.pin_ = -1;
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
    pin_ = -1;
    if (createdSlot_ >= 0) detail::createdFileClosed(createdSlot_);
    createdSlot_ = -1;
}

ErrorCode File::read(void* buffer, std::size_t size, std::size_t& got)
{
    if (fd_ < 0) return errorFromErrno(EBADF);
    if (pin_ >= 0) return readPinned(buffer, size, got);
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, size);
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return kNoError;
        }
        if (errno != EINTR) return errorFromErrno(errno);
    }
}

// The pinned length is all there is to read; the end, or a file that ends
// before it, is where the file is checked against its pin: a shorter file,
// or one whose times moved, was changed since it was pinned.
ErrorCode File::readPinned(void* buffer, std::size_t size, std::size_t& got)
{
    const std::uint64_t limit = detail::pinnedSize(pin_);
    const std::uint64_t left = position_ < limit ? limit - position_ : 0;
    std::size_t asked = size;
    if (asked > left) asked = static_cast<std::size_t>(left);
    ssize_t n = 0;
    if (asked != 0) {
        for (;;) {
            n = ::read(fd_, buffer, asked);
            if (n >= 0 || errno != EINTR) break;
        }
        if (n < 0) return errorFromErrno(errno);
    }
    if (n == 0) {
        if (position_ < limit) return kFileChanged;
        const ErrorCode changed = detail::checkPinned(pin_, fd_);
        if (changed != kNoError) return changed;
    }
    position_ += static_cast<std::uint64_t>(n);
    got = static_cast<std::size_t>(n);
    return kNoError;
}

ErrorCode File::write(const void* buffer, std::size_t size, std::size_t& written)
{
    if (fd_ < 0) return errorFromErrno(EBADF);
    if (writeFails(fd_)) return testSeams().ioFaults->writeError;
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
    position_ = bytes;
    return kNoError;
}

ErrorCode File::sync()
{
    if (fd_ < 0) return errorFromErrno(EBADF);
    if (testSeams().ioFaults != nullptr) {
        const ErrorCode fault = syncFault(detail::descriptorPath(fd_));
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
    position_ = end;
    return kNoError;
}

bool File::openedState(std::uint64_t& size, std::uint32_t& owner) const
{
    if (fd_ < 0 || !stateKnown_ || !sizeUnderLock_) return false;
    // A pinned message is as long as it was when pinned, whatever it has
    // grown to since: its reads stop there.
    size = pin_ >= 0 ? detail::pinnedSize(pin_) : identity_.size;
    owner = identity_.owner;
    return true;
}

bool File::openedIdentity(FileIdentity& identity) const
{
    if (fd_ < 0 || !stateKnown_) return false;
    identity = identity_;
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
    pin_ = -1;
    if (createdSlot_ >= 0) detail::createdFileClosed(createdSlot_);
    createdSlot_ = -1;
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

// Whether the kernel offers openat2 (5.6 and later); the walk below stands
// in for it where it does not, and where a test asks for the walk
// (testSeams().avoidOpenat2).
bool openat2Usable = true;

// The errno of a failed open of `part` in `at` under O_NOFOLLOW: ELOOP
// when a link stands there (with O_PATH and O_DIRECTORY the kernel opens
// the link itself and then answers ENOTDIR), else `failure`.
int linkOrFailure(int at, const std::string& part, int failure)
{
    struct stat entry {};
    if (failure == ENOTDIR && ::fstatat(at, part.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode)) {
        return ELOOP;
    }
    return failure;
}

// The walk that stands in for openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS: every directory on the way is opened with O_NOFOLLOW
// relative to the one before, and ".." is refused (it could leave dirFd).
int openBeneathByWalk(int dirFd, const std::string& name, int flags, mode_t mode)
{
    std::size_t start = 0;
    int at = dirFd;
    int owned = -1;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        int failure = 0;
        if (part == "..") {
            failure = EXDEV;
        } else if (slash == std::string::npos) {
            const std::string last = part.empty() ? std::string(".") : part;
            const int fd = ::openat(at, last.c_str(), flags | O_NOFOLLOW, mode);
            if (fd >= 0) {
                if (owned >= 0) ::close(owned);
                return fd;
            }
            failure = linkOrFailure(at, last, errno);
        } else if (!part.empty() && part != ".") {
            const int next = ::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next >= 0) {
                if (owned >= 0) ::close(owned);
                owned = next;
                at = next;
                start = slash + 1;
                continue;
            }
            failure = linkOrFailure(at, part, errno);
        } else {
            start = slash + 1;
            continue;
        }
        if (owned >= 0) ::close(owned);
        errno = failure;
        return -1;
    }
}

// open(2) of `name` relative to `dirFd`, beneath it when asked.
int openRaw(int dirFd, const std::string& name, int flags, bool beneath)
{
    const mode_t mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? 0600 : 0;
    if (!beneath) return ::openat(dirFd, name.c_str(), flags, mode);
    if (openat2Usable && !testSeams().avoidOpenat2) {
        struct open_how how {};
        how.flags = static_cast<std::uint64_t>(flags);
        how.mode = mode;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        const long fd = ::syscall(SYS_openat2, dirFd, name.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
        openat2Usable = false;
    }
    return openBeneathByWalk(dirFd, name, flags, mode);
}

// The system's code for a failed open(2). A link where none may be (ELOOP
// under O_NOFOLLOW or beneath a trusted directory), a way out of one
// (EXDEV beneath), and a FIFO opened for writing that nobody reads (ENXIO)
// are all refused as a directory is.
ErrorCode openFailure(int openErrno, int dirFd, const std::string& name, int flags, bool beneath)
{
    if (openErrno == ELOOP && ((flags & O_NOFOLLOW) != 0 || beneath)) return kAccessDenied;
    if (openErrno == EXDEV && beneath) return kAccessDenied;
    if (openErrno == ENXIO) return kAccessDenied;
    return detail::errorForEntry(openErrno, dirFd, name);
}

// What the open settled for a descriptor it opened: the second description
// that holds the lock (or -1), and the fstat made after the lock.
struct Settled {
    int lockFd = -1;
    bool stateKnown = false;
    bool sizeUnderLock = false;   // the fstat came after the lock (not so for a second description's)
    struct stat info {};
};

// Gives a descriptor just opened its sharing lock and keeps it only when it
// is a regular file (a file the open created is regular by construction and
// is only locked). One fstat serves the check and the File's identity: a
// lock on the descriptor itself is taken first, so that the size is the one
// under the lock. Locking first is harmless when the file turns out not to
// be regular: the lock goes with the descriptor at once, and a refused kind
// of file is refused (kAccessDenied) whether or not the lock was granted. A
// lock that needs a second description is taken only after the check,
// since reopening a FIFO through /proc would wait for its other end. On
// failure the caller closes `fd`; `settled.lockFd` is then -1.
//
// The O_NONBLOCK of the open stays on a regular file: clearing it would cost
// a system call per open and change nothing. On Linux the flag has no effect
// on a regular file once it is open: read, write, ftruncate, fsync, lseek,
// copy_file_range and fcntl locks behave the same with and without it
// (mandatory locking, the one case where it once made read and write fail
// with EAGAIN, is gone from the kernel since 5.15); leases are broken at
// open only, where the flag makes our own open fail instead of waiting for
// a lease holder, which is why it is there; no other process sees the
// descriptor (close-on-exec); a FUSE server is handed the flags it had at
// the open. It matters only while a FIFO or device might be opened, and
// those are refused here and closed.
ErrorCode settleOpened(int fd, bool created, OpenMode mode, bool lock, Settled& settled)
{
    settled = Settled{};
    if (created) return lock ? takeLock(fd, mode, settled.lockFd) : kNoError;
    const bool viaSecondDescription = lock && lockNeedsOtherAccess(lockFor(mode), mode.access);
    ErrorCode locked = kNoError;
    if (lock && !viaSecondDescription) locked = takeLock(fd, mode, settled.lockFd);
    const auto dropLock = [&settled] {
        if (settled.lockFd >= 0) ::close(settled.lockFd);
        settled.lockFd = -1;
    };
    if (::fstat(fd, &settled.info) != 0) {
        const ErrorCode failure = errorFromErrno(errno);
        dropLock();
        return failure;
    }
    if (!S_ISREG(settled.info.st_mode)) {
        dropLock();
        return kAccessDenied;
    }
    if (viaSecondDescription) {
        const ErrorCode second = takeLock(fd, mode, settled.lockFd);
        if (second != kNoError) return second;
    }
    if (locked != kNoError) return locked;
    settled.stateKnown = true;
    settled.sizeUnderLock = !viaSecondDescription;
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

// openAt for a host path: through the trusted directory it lies in, if any.
// A read-only open of an existing file writes nothing anywhere, so it
// reaches the file as a path (following links, as a configuration or list
// file kept beside the log may be one); every other open stays beneath.
ErrorCode openHostPath(const std::string& path, OpenAction action, OpenMode mode, unsigned options, File& file,
                       int& openErrno)
{
    openErrno = 0;
    if (mode.access == Access::readOnly && action == OpenAction::openExisting) {
        return detail::openAt(AT_FDCWD, path, action, mode, options, false, file, openErrno);
    }
    const detail::Place place = detail::placeOf(path);
    if (place.refused != kNoError) return place.refused;
    return detail::openAt(place.dirFd, place.name, action, mode, options, place.beneath, file, openErrno);
}

}  // namespace

namespace detail {

void setOpenat2ForTests(bool usable)
{
    testSeams().avoidOpenat2 = !usable;
}

int openPathBeneath(int dirFd, const std::string& name, int flags, bool beneath)
{
    return openRaw(dirFd, name, flags | O_CLOEXEC, beneath);
}

void FileAccess::setIdentity(File& file, const struct stat& info, bool sizeUnderLock)
{
    file.stateKnown_ = true;
    file.sizeUnderLock_ = sizeUnderLock;
    file.identity_ = detail::identityOf(info);
}

ErrorCode openAt(int dirFd, const std::string& name, OpenAction action, OpenMode mode, unsigned options,
                 bool beneath, File& file, int& openErrno)
{
    openErrno = 0;
    int flags = accessFlags(mode.access) | actionFlags(action);
    // A file that is created or written is never reached through a symbolic
    // link: a link planted under a mailbox or spool name cannot redirect
    // the write to a file elsewhere.
    const bool writes = mode.access != Access::readOnly || action != OpenAction::openExisting;
    if (writes && (options & kFollowLastLink) == 0) flags |= O_NOFOLLOW;
    if (mode.append && mode.access != Access::readOnly) flags |= O_APPEND;
    const bool created = createsNew(flags);
    // An open that may meet an existing file never waits on a FIFO or
    // device (see settleOpened); a file created exclusively is regular.
    flags |= (created ? 0 : O_NONBLOCK) | O_CLOEXEC | O_NOCTTY;

    int fd = -1;
    int slot = -1;
    if (created) {
        // The create and the registration of its removal are one step: no
        // termination signal can end the run between them.
        const TerminationSignalsHeld held;
        fd = openRaw(dirFd, name, flags, beneath);
        if (fd >= 0) slot = registerCreated(dirFd, name);
        openErrno = fd < 0 ? errno : 0;
    } else {
        fd = openRaw(dirFd, name, flags, beneath);
        openErrno = fd < 0 ? errno : 0;
    }
    if (fd < 0) return openFailure(openErrno, dirFd, name, flags, beneath);

    Settled settled;
    const ErrorCode rc = settleOpened(fd, created, mode, (options & kNoSharingLock) == 0, settled);
    if (rc != kNoError) {
        ::close(fd);
        // A file this open made but could not lock is left as it is: once it
        // exists, another writer may already have opened, locked and
        // written it. Only its registration goes.
        if (created) dropCleanup(slot);
        return rc;
    }
    file = FileAccess::make(fd, settled.lockFd);
    if (settled.stateKnown) {
        FileAccess::setIdentity(file, settled.info, settled.sizeUnderLock);
        FileAccess::setPin(file, pinFor(settled.info, mode.access == Access::writeOnly));
    }
    FileAccess::setCreatedSlot(file, slot);
    return kNoError;
}

ErrorCode takeSharingLock(int fd, OpenMode mode, int& lockFd)
{
    return takeLock(fd, mode, lockFd);
}

ErrorCode syncFaultFor(const std::string& hostPath)
{
    return syncFault(hostPath);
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

std::string descriptorPath(int fd)
{
    char target[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    return std::string(target, static_cast<std::size_t>(n));
}

}  // namespace detail

ErrorCode openFile(std::string_view name, OpenAction action, OpenMode mode, File& file)
{
    // The placeholder standing for standard input (or its unnamed copy)
    // opens standard input's file itself; the link in /proc is the
    // system's own, so it is followed.
    // Nor is a new file ever made under that name: it is taken, though no
    // file of it exists, and a file made there would not be reached again.
    if (action == OpenAction::createNew && detail::standardInputPathFor(name) != nullptr) return kFileExists;
    if (action == OpenAction::openExisting) {
        if (const std::string* standardInput = detail::standardInputPathFor(name)) {
            int openErrno = 0;
            return detail::openAt(AT_FDCWD, *standardInput, action, mode, detail::kFollowLastLink, false, file,
                                  openErrno);
        }
    }

    // The name as written first: when it opens, resolution would have kept
    // it as it is, so no lookup is needed. An open that could create must
    // not create a case twin of an existing file, so it tries the name
    // without creating, unless the last component is to be used as spelled
    // anyway. Only a name missing as written goes on to the resolution.
    std::string host;
    const bool tryAsWritten = mode.nameAsSpelled || action != OpenAction::createNew;
    if (tryAsWritten && detail::asWrittenCandidate(name, mode.nameAsSpelled, host)) {
        int openErrno = 0;
        const OpenAction first = mode.nameAsSpelled ? action : OpenAction::openExisting;
        const ErrorCode opened = openHostPath(host, first, mode, 0, file, openErrno);
        if (opened == kNoError) {
            if (action == OpenAction::createNew) noteCreated(host, host);
            return kNoError;
        }
        if (!missingAsWritten(openErrno)) return opened;
    }
    const std::string path = mode.nameAsSpelled ? detail::resolveParent(name) : resolvePath(name);
    int openErrno = 0;
    const ErrorCode opened = openHostPath(path, action, mode, 0, file, openErrno);
    if (opened != kNoError) return opened;
    if (action == OpenAction::createNew) noteCreated(hostPath(name), path);
    return kNoError;
}

ErrorCode openLogFile(std::string_view name, File& file)
{
    const OpenMode mode{Access::writeOnly, Share::denyNone, true};
    // The existing log as written, without a lookup; a missing one is
    // resolved (a case twin is used) or created.
    std::string host;
    if (detail::asWrittenCandidate(name, false, host)) {
        int openErrno = 0;
        const ErrorCode opened =
            openHostPath(host, OpenAction::openExisting, mode, detail::kNoSharingLock, file, openErrno);
        if (opened == kNoError || !missingAsWritten(openErrno)) return opened;
    }
    int openErrno = 0;
    return openHostPath(resolvePath(name), OpenAction::openOrCreate, mode, detail::kNoSharingLock, file, openErrno);
}

ErrorCode openStandardInput(File& file)
{
    // A standard input the caller closed holds /dev/null only to keep its
    // number taken (keepStandardDescriptorsOpen): it cannot be read.
    if (detail::standardInputWasClosed()) return errorFromErrno(EBADF);
    const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return errorFromErrno(errno);
    file = detail::FileAccess::make(fd, -1);
    return kNoError;
}

namespace {

// unlink of a host path, through the trusted directory it lies in.
int unlinkHost(const std::string& path, ErrorCode& error)
{
    const detail::Place place = detail::placeOf(path);
    error = place.refused;
    if (error != kNoError) return -1;
    detail::ParentAt parent;
    error = detail::parentOf(place, parent);
    if (error != kNoError) return -1;
    if (::unlinkat(parent.fd, parent.leaf.c_str(), 0) == 0) return 0;
    const int failure = errno;
    error = detail::errorForEntry(failure, parent.fd, parent.leaf);
    errno = failure;
    return -1;
}

}  // namespace

ErrorCode deleteFile(std::string_view name)
{
    if (detail::standardInputPathFor(name) != nullptr) {
        // The unnamed copy has no name to remove: only the standing-in ends.
        const bool unnamed = detail::isUnnamedStandardInput(name);
        dropStandardInputName();
        if (unnamed) return kNoError;
    }
    std::string path;
    bool removed = false;
    ErrorCode error = kNoError;
    if (detail::asWrittenCandidate(name, false, path)) {
        // The name as written: only a name missing so is resolved.
        if (unlinkHost(path, error) == 0) {
            removed = true;
        } else if (!missingAsWritten(errno) || error == kAccessDenied) {
            return error;
        }
    }
    if (!removed) {
        path = resolvePath(name);
        if (unlinkHost(path, error) != 0) return error;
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
    const detail::Place place = detail::placeOf(resolvePath(name));
    if (place.refused != kNoError) return place.refused;
    detail::ParentAt parent;
    if (const ErrorCode error = detail::parentOf(place, parent); error != kNoError) return error;
    if (::mkdirat(parent.fd, parent.leaf.c_str(), 0700) != 0) return detail::errorForEntry(errno, parent.fd, parent.leaf);
    return kNoError;
}

ErrorCode removeDirectory(std::string_view name)
{
    const detail::Place place = detail::placeOf(resolvePath(name));
    if (place.refused != kNoError) return place.refused;
    detail::ParentAt parent;
    if (const ErrorCode error = detail::parentOf(place, parent); error != kNoError) return error;
    if (::unlinkat(parent.fd, parent.leaf.c_str(), AT_REMOVEDIR) != 0) {
        return detail::errorForEntry(errno, parent.fd, parent.leaf);
    }
    return kNoError;
}

ErrorCode syncDirectory(std::string_view name)
{
    // The directory as written opens without a lookup; only one missing so
    // is resolved.
    std::string path;
    if (!detail::asWrittenCandidate(name, false, path)) path = resolvePath(name);
    if (path.empty()) path = ".";
    detail::Place place = detail::placeOf(path);
    if (place.refused != kNoError) return place.refused;
    int fd = detail::openPathBeneath(place.dirFd, place.name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, place.beneath);
    if (fd < 0 && missingAsWritten(errno)) {
        path = resolvePath(name);
        if (path.empty()) path = ".";
        place = detail::placeOf(path);
        if (place.refused != kNoError) return place.refused;
        fd = detail::openPathBeneath(place.dirFd, place.name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, place.beneath);
    }
    if (fd < 0) return detail::errorForEntry(errno, place.dirFd, place.name);
    const ErrorCode fault = syncFault(path);
    if (fault != kNoError) {
        ::close(fd);
        return fault;
    }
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
    detail::ParentAt sourceParent;
    detail::ParentAt targetParent;
    if (const ErrorCode error = detail::parentOfPath(source, sourceParent); error != kNoError) return error;
    if (const ErrorCode error = detail::parentOfPath(target, targetParent); error != kNoError) return error;
    const char* sourceName = sourceParent.leaf.c_str();
    const char* targetName = targetParent.leaf.c_str();
    if (::renameat2(sourceParent.fd, sourceName, targetParent.fd, targetName, RENAME_NOREPLACE) == 0) return kNoError;
    if (errno != EINVAL && errno != ENOSYS) return detail::errorForEntry(errno, targetParent.fd, targetParent.leaf);
    // A file system without RENAME_NOREPLACE: a hard link is made only when
    // the name is free, then the old name goes.
    if (::linkat(sourceParent.fd, sourceName, targetParent.fd, targetName, 0) != 0) {
        return detail::errorForEntry(errno, targetParent.fd, targetParent.leaf);
    }
    (void)::unlinkat(sourceParent.fd, sourceName, 0);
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

// What a pipe holds unless told otherwise, and what it is grown to for a
// large message (the most an unprivileged process may ask for by default).
constexpr std::size_t kPipeBytes = 65536;
constexpr std::size_t kGrownPipeBytes = std::size_t{1} << 20;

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
                       WriteBehind writeBehind, std::uint64_t upTo)
{
    progress = CopyProgress{};
    const int in = from.descriptor();
    const int out = to.descriptor();
    if (in < 0 || out < 0) return errorFromErrno(EBADF);
    const IoFaults* faults = testSeams().ioFaults;
    KernelCopy how = faults != nullptr && !faults->kernelCopies ? KernelCopy::none : KernelCopy::copy_file_range;
    // A pipe is spliced at once (copy_file_range only refuses it), and may
    // grow once it proves to bring more than it holds.
    struct stat source {};
    const bool pipe = ::fstat(in, &source) == 0 && S_ISFIFO(source.st_mode);
    if (pipe && how != KernelCopy::none) how = KernelCopy::splice;
    bool grown = !pipe;
    // Where the pieces start in the target, for starting their writing; -1
    // when the target has no position (nothing is started then).
    off_t behind = writeBehind == WriteBehind::yes ? ::lseek(out, 0, SEEK_CUR) : -1;
    const std::size_t chunk = behind >= 0 ? kWriteBehindChunk : kKernelChunk;
    // A pinned message gives its pinned bytes and no more (see identity.hpp);
    // its end is checked by the read loop below, whose read does that.
    const int pin = detail::FileAccess::pin(from);
    while (how != KernelCopy::none) {
        if (progress.copied >= upTo) return kNoError;
        std::size_t asked = chunk;
        if (upTo - progress.copied < asked) asked = static_cast<std::size_t>(upTo - progress.copied);
        if (pin >= 0) {
            const std::uint64_t limit = detail::pinnedSize(pin);
            const std::uint64_t at = detail::FileAccess::position(from);
            if (at >= limit) break;
            if (limit - at < asked) asked = static_cast<std::size_t>(limit - at);
        }
        if (writeFails(out)) return testSeams().ioFaults->writeError;
        const ssize_t n = moveInKernel(how, in, out, asked);
        if (n > 0) {
            progress.copied += static_cast<std::uint64_t>(n);
            // A pipe that came full holds a large message: a larger pipe
            // moves it in fewer calls, with fewer switches to its writer.
            // Only a saving: a pipe that cannot grow is read as it is.
            if (!grown && static_cast<std::size_t>(n) >= kPipeBytes) {
                grown = true;
                (void)::fcntl(in, F_SETPIPE_SZ, static_cast<int>(kGrownPipeBytes));
            }
            if (pin >= 0) detail::FileAccess::position(from) += static_cast<std::uint64_t>(n);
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
        // makes sure with the loop below, and so does a pinned file (its
        // end is checked there).
        if (n == 0 && progress.copied != 0 && pin < 0) return kNoError;
        if (n == 0) break;
        // Anything but "not this way" is a real failure of some bytes; the
        // loop below meets it again on its own read or write and reports it
        // as such (the positions stand behind the bytes moved so far).
        if (!notAvailable(errno)) break;
        how = how == KernelCopy::copy_file_range ? KernelCopy::splice : KernelCopy::none;
    }
    for (;;) {
        if (progress.copied >= upTo) return kNoError;
        std::size_t got = 0;
        const std::uint64_t left = upTo - progress.copied;
        const ErrorCode readCode = from.read(buffer, left < bufferSize ? static_cast<std::size_t>(left) : bufferSize, got);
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

void startWriteBehind(File& file, std::uint64_t& behind)
{
    const off_t at = ::lseek(file.descriptor(), 0, SEEK_CUR);
    if (at < 0 || static_cast<std::uint64_t>(at) < behind + kWriteBehindChunk) return;
    const std::uint64_t length = static_cast<std::uint64_t>(at) - behind;
    // Only a start: errors show in the caller's flush.
    (void)::sync_file_range(file.descriptor(), static_cast<off_t>(behind), static_cast<off_t>(length),
                            SYNC_FILE_RANGE_WRITE);
    behind = static_cast<std::uint64_t>(at);
}

void setIoFaults(const IoFaults* faults)
{
    faultedWrites = 0;
    if (faults == nullptr) {
        testSeams().ioFaults = nullptr;
        return;
    }
    installedFaults = *faults;
    testSeams().ioFaults = &installedFaults;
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
