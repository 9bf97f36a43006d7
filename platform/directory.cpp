// Directory handles: a directory opened once, and the files of a delivery
// made, renamed, removed and flushed through its descriptor.
#include "platform/directory.hpp"
#include "platform/internal.hpp"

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

// Opens the directory `name` of the open directory `at`, following a
// symbolic link at the name only when root or the running account owns it;
// the link's target is then walked from the root as a trusted path
// (trusted.hpp), so where it leads must be as safe as the directory that
// holds it.
int openDirectoryAt(int at, const std::string& name, DirectoryLink& link, ErrorCode& error, bool& readable)
{
    link = DirectoryLink::none;
    error = kNoError;
    readable = false;
    // Opened for reading where the account may read it, so that the
    // directory is listed and flushed through this very descriptor; else
    // O_PATH, which needs no read permission.
    int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        readable = true;
        return fd;
    }
    if (errno == EACCES) fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    // O_NOFOLLOW makes a link fail: ELOOP, or ENOTDIR where O_PATH opened
    // the link itself and O_DIRECTORY then refused it.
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
    if (!detail::trustedOwner(static_cast<std::uint32_t>(entry.st_uid))) {
        link = DirectoryLink::foreign;
        error = kAccessDenied;
        detail::noteRefusal(detail::descriptorPath(at) + "/" + name, "a symbolic link owned by another account");
        return -1;
    }
    std::string target(4096, '\0');
    const ssize_t n = ::readlinkat(at, name.c_str(), target.data(), target.size());
    if (n <= 0) {
        error = directoryOpenError(errno);
        return -1;
    }
    target.resize(static_cast<std::size_t>(n));
    if (target.front() != '/') target = detail::descriptorPath(at) + "/" + target;
    bool lastWasLink = false;
    const int walked = detail::walkTrusted(target, lastWasLink, error, false);
    link = walked >= 0 || error != kAccessDenied ? DirectoryLink::trusted : DirectoryLink::foreign;
    return walked;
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

}  // namespace

namespace detail {

std::string caseTwinIn(int fd, const std::string& name, bool nameMissing)
{
    return findCaseTwin(name, nameMissing, DirectoryAtDescriptor(fd));
}

}  // namespace detail

Directory::~Directory()
{
    close();
}

Directory::Directory(Directory&& other) noexcept
    : fd_(other.fd_), readable_(other.readable_), listed_(other.listed_), path_(std::move(other.path_))
{
    other.fd_ = -1;
}

Directory& Directory::operator=(Directory&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = other.fd_;
        readable_ = other.readable_;
        listed_ = other.listed_;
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

namespace {

// Directory::open of the host path `host`: the descriptor, or -1 with
// `error` (and `link` foreign for a refusal). `onlyBeneath`: a path outside
// the trusted directories is not tried (kPathNotFound).
int openDirectoryPath(const std::string& host, bool onlyBeneath, DirectoryLink& link, ErrorCode& error,
                      bool& readable)
{
    link = DirectoryLink::none;
    error = kNoError;
    readable = false;
    const detail::Place place = detail::placeOf(withoutTrailingSeparators(host));
    if (onlyBeneath && place.refused == kNoError && !place.beneath) {
        error = kPathNotFound;
        return -1;
    }
    if (place.refused != kNoError) {
        link = DirectoryLink::foreign;
        error = place.refused;
        return -1;
    }
    int fd = -1;
    if (place.beneath) {
        // Below a trusted directory: nothing on the way is a link; the
        // directory itself may be one that root or this account made.
        detail::ParentAt parent;
        error = detail::parentOf(place, parent);
        if (error == kAccessDenied) {
            link = DirectoryLink::foreign;
            detail::noteRefusal(host, "reached through a symbolic link");
        }
        if (error != kNoError) return -1;
        fd = parent.leaf == "." ? ::fcntl(parent.fd, F_DUPFD_CLOEXEC, 0)
                                : openDirectoryAt(parent.fd, parent.leaf, link, error, readable);
        if (fd < 0 && error == kNoError) error = errorFromErrno(errno);
    } else {
        // Anywhere else (a spool target): the whole path is walked.
        bool lastWasLink = false;
        fd = detail::walkedDirectory(withoutTrailingSeparators(host), lastWasLink, error);
        if (fd < 0 && error == kAccessDenied) link = DirectoryLink::foreign;
        if (fd >= 0 && lastWasLink) link = DirectoryLink::trusted;
    }
    return fd;
}

}  // namespace

ErrorCode Directory::open(std::string_view name, DirectoryLink& link)
{
    close();
    // Below a trusted directory the directory as written opens without a
    // lookup; only one missing so is resolved regardless of case. A path
    // elsewhere is resolved first, so that its walk meets the names as
    // they are spelled on the disk.
    std::string host;
    ErrorCode error = kPathNotFound;
    int fd = -1;
    bool readable = false;
    if (detail::asWrittenCandidate(name, false, host)) fd = openDirectoryPath(host, true, link, error, readable);
    if (fd < 0 && error == kPathNotFound) {
        host = resolvePath(name);
        if (host.empty()) host = ".";
        fd = openDirectoryPath(host, false, link, error, readable);
    }
    if (fd < 0) return error;
    fd_ = fd;
    readable_ = readable;
    listed_ = false;
    path_ = std::move(host);
    return kNoError;
}

ErrorCode Directory::openIn(const Directory& parent, std::string_view name, DirectoryLink& link)
{
    close();
    ErrorCode error = kNoError;
    bool readable = false;
    const int fd = openDirectoryAt(parent.fd_, std::string(name), link, error, readable);
    if (fd < 0) return error;
    fd_ = fd;
    readable_ = readable;
    listed_ = false;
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
    // The two share the listing's position: a listing through either one
    // starts by rewinding.
    copy.fd_ = fd;
    copy.readable_ = readable_;
    copy.listed_ = readable_;
    listed_ = readable_;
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
    std::string entry(name);
    int openErrno = 0;
    if (mode.nameAsSpelled) return detail::openAt(fd_, entry, action, mode, 0, true, file, openErrno);
    // Tried as written without creating, so that no case twin of an
    // existing file is made; a missing name is looked for ignoring case.
    if (action != OpenAction::createNew) {
        const ErrorCode rc = detail::openAt(fd_, entry, OpenAction::openExisting, mode, 0, true, file, openErrno);
        if (rc == kNoError || openErrno != ENOENT) return rc;
    }
    const std::string twin = detail::caseTwinIn(fd_, entry, action != OpenAction::createNew);
    if (!twin.empty()) entry = twin;
    return detail::openAt(fd_, entry, action, mode, 0, true, file, openErrno);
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
    // A source name that cannot go is a second link to the file, which no
    // reader takes for a message; the sweep removes it once it is the only
    // one left.
    (void)::unlinkat(fd_, source.c_str(), 0);
    return kNoError;
}

bool Directory::hasEntry(std::string_view name) const
{
    const std::string entry(name);
    struct stat st {};
    if (::fstatat(fd_, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    return errno == ENOENT && !detail::caseTwinIn(fd_, entry, true).empty();
}

int Directory::listingDescriptor(bool& own) const
{
    own = false;
    if (readable_) {
        // A second listing through the same descriptor starts again at
        // the beginning.
        if (!listed_ || ::lseek(fd_, 0, SEEK_SET) == 0) {
            listed_ = true;
            return fd_;
        }
    }
    own = true;
    return ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::size_t Directory::removeStaleFiles(bool (*ours)(std::string_view name), std::int64_t seconds) const
{
    bool own = false;
    const int listing = listingDescriptor(own);
    if (listing < 0) return 0;
    const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
    const uid_t self = ::geteuid();
    std::size_t removed = 0;
    // The entries are read in blocks straight from the kernel: the listing
    // needs no stream of its own.
    alignas(struct dirent64) char block[16384];
    for (;;) {
        const ssize_t got = ::getdents64(listing, block, sizeof block);
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(block + at);
            at += entry->d_reclen;
            if (!ours(entry->d_name)) continue;
            // Only what this account itself left: a regular file with no
            // other name, owned by it. A link, a hard link to some other
            // file, a directory, a FIFO or another account's file under such
            // a name is not ours to remove.
            struct stat st {};
            if (::fstatat(fd_, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
            if (st.st_nlink != 1 || st.st_uid != self) continue;
            if (now - static_cast<std::int64_t>(st.st_mtime) <= seconds) continue;
            if (::unlinkat(fd_, entry->d_name, 0) == 0) ++removed;
        }
    }
    if (own) ::close(listing);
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
    if (readable_) {
        if (::fsync(fd_) != 0 && errno != EINVAL) return errorFromErrno(errno);
        return kNoError;
    }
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
