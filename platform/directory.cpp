// Directory handles: a directory opened once, and the files of a delivery
// made, renamed, removed and flushed through its descriptor.
#include "platform/platform.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "platform/case_variants.hpp"

namespace qp::platform {

namespace {

std::string withoutTrailingSeparators(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

ErrorCode directoryOpenError(int hostErrno)
{
    if (hostErrno == ENOENT || hostErrno == ENOTDIR) return kPathNotFound;
    return errorFromErrno(hostErrno);
}

// Opens `name` relative to `at` (AT_FDCWD for a path) as a directory,
// following a symbolic link at the name only when root or the running
// account owns it.
int openDirectoryAt(int at, const std::string& name, DirectoryLink& link, ErrorCode& error)
{
    link = DirectoryLink::none;
    error = kNoError;
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    int fd = ::openat(at, name.c_str(), kFlags | O_NOFOLLOW);
    if (fd >= 0) return fd;
    // O_PATH with O_NOFOLLOW opens a link itself, which O_DIRECTORY then
    // refuses with ENOTDIR; ELOOP is the other kernels' answer.
    const int first = errno;
    if (first != ENOTDIR && first != ELOOP) {
        error = directoryOpenError(first);
        return -1;
    }
    struct stat entry {};
    if (::fstatat(at, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(entry.st_mode)) {
        error = kPathNotFound;
        return -1;
    }
    const auto owner = static_cast<std::uint32_t>(entry.st_uid);
    if (owner != 0 && owner != static_cast<std::uint32_t>(::geteuid())) {
        link = DirectoryLink::foreign;
        error = kAccessDenied;
        return -1;
    }
    link = DirectoryLink::trusted;
    fd = ::openat(at, name.c_str(), kFlags);
    if (fd < 0) error = directoryOpenError(errno);
    return fd;
}

// The open directory `fd` as the case search sees it: probed with fstatat,
// read through a descriptor of its own.
class DirectoryAtDescriptor final : public detail::CaseTwinSource {
public:
    explicit DirectoryAtDescriptor(int fd) : fd_(fd) {}

    std::int64_t directoryBytes() const override
    {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return -1;
        return static_cast<std::int64_t>(st.st_size);
    }

    Probe probe(const std::string& name) const override
    {
        struct stat st {};
        if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Probe::exists;
        return errno == ENOENT ? Probe::missing : Probe::unknown;
    }

    DIR* openListing() const override
    {
        const int listing = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listing < 0) return nullptr;
        DIR* handle = ::fdopendir(listing);
        if (handle == nullptr) ::close(listing);
        return handle;
    }

private:
    int fd_;
};

// The first entry of the directory `fd` that equals `name` ignoring ASCII
// case, in byte order; empty when there is none. `nameMissing`: `name`
// itself was just found missing.
std::string caseTwinIn(int fd, const std::string& name, bool nameMissing)
{
    return detail::findCaseTwin(name, nameMissing, DirectoryAtDescriptor(fd));
}

int openEntryAt(int dir, const std::string& name, int flags, ErrorCode& error, int& openErrno)
{
    openErrno = 0;
    error = kNoError;
    const bool createsNew = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    const int fd = ::openat(dir, name.c_str(), flags | (createsNew ? 0 : O_NONBLOCK) | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        openErrno = errno;
        if ((openErrno == ELOOP && (flags & O_NOFOLLOW) != 0) || openErrno == ENXIO) {
            error = kAccessDenied;
        } else if (openErrno == ENOENT) {
            error = kFileNotFound;   // the directory itself is open
        } else {
            error = errorFromErrno(openErrno);
        }
        return -1;
    }
    return createsNew ? fd : detail::keepRegularFile(fd, error);
}

}  // namespace

Directory::~Directory()
{
    close();
}

Directory::Directory(Directory&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_))
{
    other.fd_ = -1;
}

Directory& Directory::operator=(Directory&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

void Directory::close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

ErrorCode Directory::open(std::string_view name, DirectoryLink& link)
{
    close();
    std::string host = resolvePath(name);
    if (host.empty()) host = ".";
    ErrorCode error = kNoError;
    const int fd = openDirectoryAt(AT_FDCWD, withoutTrailingSeparators(host), link, error);
    if (fd < 0) return error;
    fd_ = fd;
    path_ = std::move(host);
    return kNoError;
}

ErrorCode Directory::openIn(const Directory& parent, std::string_view name, DirectoryLink& link)
{
    close();
    ErrorCode error = kNoError;
    const int fd = openDirectoryAt(parent.fd_, std::string(name), link, error);
    if (fd < 0) return error;
    fd_ = fd;
    path_ = parent.path_;
    if (!path_.empty() && path_.back() != '/') path_ += '/';
    path_ += name;
    return kNoError;
}

ErrorCode Directory::duplicate(Directory& copy) const
{
    copy.close();
    if (fd_ < 0) return errorFromErrno(EBADF);
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return errorFromErrno(errno);
    copy.fd_ = fd;
    copy.path_ = path_;
    return kNoError;
}

ErrorCode Directory::owner(std::uint32_t& owner) const
{
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return errorFromErrno(errno);
    owner = static_cast<std::uint32_t>(st.st_uid);
    return kNoError;
}

ErrorCode Directory::createDirectoryIn(std::string_view name) const
{
    if (::mkdirat(fd_, std::string(name).c_str(), 0700) == 0) return kNoError;
    return errno == ENOENT ? kPathNotFound : errorFromErrno(errno);
}

ErrorCode Directory::openFileIn(std::string_view name, OpenAction action, OpenMode mode, File& file) const
{
    if (fd_ < 0) return errorFromErrno(EBADF);
    int flags = 0;
    switch (mode.access) {
    case Access::readOnly:
        flags = O_RDONLY;
        break;
    case Access::writeOnly:
        flags = O_WRONLY;
        break;
    case Access::readWrite:
        flags = O_RDWR;
        break;
    }
    const bool writes = mode.access != Access::readOnly || action != OpenAction::openExisting;
    if (writes) flags |= O_NOFOLLOW;
    if (mode.append && mode.access != Access::readOnly) flags |= O_APPEND;
    const int createFlags =
        action == OpenAction::createNew ? (O_CREAT | O_EXCL) : action == OpenAction::openOrCreate ? O_CREAT : 0;

    std::string entry(name);
    ErrorCode error = kNoError;
    int openErrno = 0;
    int fd = -1;
    if (mode.nameAsSpelled) {
        fd = openEntryAt(fd_, entry, flags | createFlags, error, openErrno);
    } else {
        // Tried as written without creating, so that no case twin of an
        // existing file is made; a missing name is looked for ignoring case.
        if (action != OpenAction::createNew) fd = openEntryAt(fd_, entry, flags, error, openErrno);
        if (fd < 0 && (action == OpenAction::createNew || openErrno == ENOENT)) {
            const std::string twin = caseTwinIn(fd_, entry, action != OpenAction::createNew);
            if (!twin.empty()) entry = twin;
            fd = openEntryAt(fd_, entry, flags | createFlags, error, openErrno);
        }
    }
    if (fd < 0) return error;
    int lockFd = -1;
    const ErrorCode locked = detail::takeSharingLock(fd, mode, lockFd);
    if (locked != kNoError) {
        ::close(fd);
        return locked;
    }
    file = File(fd, lockFd);
    return kNoError;
}

ErrorCode Directory::renameIn(std::string_view from, const Directory& to, std::string_view toName) const
{
    const std::string source(from);
    const std::string target(toName);
    if (::renameat2(fd_, source.c_str(), to.fd_, target.c_str(), RENAME_NOREPLACE) == 0) return kNoError;
    if (errno != EINVAL && errno != ENOSYS) return errno == ENOENT ? kFileNotFound : errorFromErrno(errno);
    // A file system without RENAME_NOREPLACE: a hard link is made only when
    // the name is free, then the old name goes.
    if (::linkat(fd_, source.c_str(), to.fd_, target.c_str(), 0) != 0) {
        return errno == ENOENT ? kFileNotFound : errorFromErrno(errno);
    }
    (void)::unlinkat(fd_, source.c_str(), 0);
    return kNoError;
}

bool Directory::hasEntry(std::string_view name) const
{
    const std::string entry(name);
    struct stat st {};
    if (::fstatat(fd_, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    return errno == ENOENT && !caseTwinIn(fd_, entry, true).empty();
}

std::size_t Directory::removeStaleFiles(bool (*ours)(std::string_view name), std::int64_t seconds) const
{
    const int listing = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return 0;
    DIR* handle = ::fdopendir(listing);
    if (handle == nullptr) {
        ::close(listing);
        return 0;
    }
    const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(handle)) {
        if (!ours(entry->d_name)) continue;
        struct stat st {};
        if (::fstatat(fd_, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (now - static_cast<std::int64_t>(st.st_mtime) <= seconds) continue;
        if (::unlinkat(fd_, entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(handle);
    return removed;
}

ErrorCode Directory::removeIn(std::string_view name) const
{
    if (::unlinkat(fd_, std::string(name).c_str(), 0) != 0) {
        return errno == ENOENT ? kFileNotFound : errorFromErrno(errno);
    }
    return kNoError;
}

ErrorCode Directory::sync() const
{
    if (fd_ < 0) return errorFromErrno(EBADF);
    const ErrorCode fault = detail::syncFaultFor(path_);
    if (fault != kNoError) return fault;
    // An O_PATH descriptor cannot be flushed: the directory is opened for
    // reading through it, which reaches the very same directory.
    const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errorFromErrno(errno);
    const int result = ::fsync(fd);
    const int failure = errno;
    ::close(fd);
    if (result != 0 && failure != EINVAL) return errorFromErrno(failure);
    return kNoError;
}

}  // namespace qp::platform
