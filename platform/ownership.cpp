/*
 * Answers questions about directory entries and open files, and keeps a spare descriptor through
 * which a file can be cut back. The two inspect calls share one path: the name is resolved, placed
 * under its trusted directory if it has one, its parent opened, and the last component examined
 * relative to that descriptor. Listing a directory goes through the same placement, so a refused
 * directory is not read. FileHold stands apart: hold comes first, then truncate, and release or
 * the destructor ends it.
 */
#include "platform/ownership.hpp"
#include "platform/internal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace qp::platform {

namespace {

EntryKind kindOf(mode_t mode)
{
    // Matches only after a stat that did not follow links; a following stat gives the mode of the
    // target.
    if (S_ISLNK(mode)) return EntryKind::link;
    if (S_ISREG(mode)) return EntryKind::file;
    if (S_ISDIR(mode)) return EntryKind::directory;
    return EntryKind::other;
}

// Has to run straight after the stat, since a nonzero `result` is explained by the errno still
// standing.
ErrorCode fillInfo(int result, const struct stat& st, int dirFd, const std::string& name, EntryInfo& info)
{
    if (result != 0) {
        const ErrorCode code = detail::errorForEntry(errno, dirFd, name);
        if (code != kFileNotFound) return code;
        // A missing entry is a successful answer; the reset keeps an earlier owner or time out of
        // a reused `info`.
        info = EntryInfo{};
        return kNoError;
    }
    info.kind = kindOf(st.st_mode);
    info.owner = static_cast<std::uint32_t>(st.st_uid);
    info.modified = static_cast<std::int64_t>(st.st_mtime);
    return kNoError;
}

// A directory path without its trailing separators, so that lstat looks at
// the entry itself and not at what a link names.
std::string entryPath(std::string_view name)
{
    // "/a/b/" becomes "/a/b", while "/" keeps its single character.
    std::string path = resolvePath(name);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Looks at the entry `name` names, through the trusted directory it lies
// in. What lies below a refused trusted directory, or is reached through a
// link below one, is reported as a link: the system does not go there.
ErrorCode inspect(std::string_view name, int flags, EntryInfo& info)
{
    const std::string path = entryPath(name);
    const detail::Place place = detail::placeOf(path);
    detail::ParentAt parent;
    const ErrorCode where = place.refused != kNoError ? place.refused : detail::parentOf(place, parent);
    if (where == kAccessDenied) {
        info = EntryInfo{};
        // Owner stays 0 here, which is also root's id, so callers must look at the kind before the
        // owner.
        info.kind = EntryKind::link;
        return kNoError;
    }
    if (where == kPathNotFound) return kPathNotFound;
    if (where != kNoError) return where;
    struct stat st {};
    // Relative to the descriptor of the opened parent, so renaming a directory on the way cannot
    // redirect the lookup.
    const int result = ::fstatat(parent.fd, parent.leaf.c_str(), &st, flags);
    return fillInfo(result, st, parent.fd, parent.leaf, info);
}

}  // namespace

ErrorCode inspectEntry(std::string_view name, EntryInfo& info)
{
    return inspect(name, AT_SYMLINK_NOFOLLOW, info);
}

ErrorCode inspectTarget(std::string_view name, EntryInfo& info)
{
    return inspect(name, 0, info);
}

ErrorCode fileOwner(const File& file, std::uint32_t& owner)
{
    // The open's own fstat of this descriptor answers without another call.
    FileIdentity identity;
    if (file.openedIdentity(identity)) {
        owner = identity.owner;
        return kNoError;
    }
    struct stat st {};
    if (::fstat(file.descriptor(), &st) != 0) return errorFromErrno(errno);
    owner = static_cast<std::uint32_t>(st.st_uid);
    return kNoError;
}

std::uint32_t runningAccount()
{
    return static_cast<std::uint32_t>(::geteuid());
}

bool isTrustedOwner(std::uint32_t owner)
{
    return detail::trustedOwner(owner);
}

ErrorCode listEntries(std::string_view dir, EntryKind kind, std::vector<std::string>& names)
{
    names.clear();
    std::string path = resolvePath(dir);
    if (path.empty()) path = ".";
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const detail::Place place = detail::placeOf(path);
    if (place.refused != kNoError) return place.refused;
    const int fd = detail::openPathBeneath(place.dirFd, place.name, O_RDONLY | O_DIRECTORY, place.beneath);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? kPathNotFound : errorFromErrno(errno);
    // On success the stream owns `fd`, and closedir closes both.
    DIR* handle = ::fdopendir(fd);
    if (handle == nullptr) {
        ::close(fd);
        return errorFromErrno(errno);
    }
    while (const dirent* entry = ::readdir(handle)) {
        const std::string_view name = entry->d_name;
        // Also drops "." and "..".
        if (name.empty() || name.front() == '.') continue;
        struct stat st {};
        // An entry deleted since readdir returned it is skipped and the listing goes on.
        if (::fstatat(::dirfd(handle), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (kindOf(st.st_mode) == kind) names.emplace_back(name);
    }
    ::closedir(handle);
    std::sort(names.begin(), names.end());
    return kNoError;
}

std::string hostName()
{
    // The extra zeroed byte ends the name even if gethostname fills the rest.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "localhost";
    return name;
}

void wallClock(std::int64_t& seconds, std::uint32_t& microseconds)
{
    struct timeval now {};
    ::gettimeofday(&now, nullptr);
    seconds = static_cast<std::int64_t>(now.tv_sec);
    microseconds = static_cast<std::uint32_t>(now.tv_usec);
}

FileHold::~FileHold()
{
    release();
}

ErrorCode FileHold::hold(const File& file)
{
    release();
    if (!file.isOpen()) return errorFromErrno(EBADF);
    // The duplicate shares the open file description, so it outlives the File's close and keeps
    // its access mode; truncate needs one opened for writing.
    fd_ = ::fcntl(file.descriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) return errorFromErrno(errno);
    return kNoError;
}

ErrorCode FileHold::truncate(std::uint64_t bytes)
{
    if (fd_ < 0) return errorFromErrno(EBADF);
    for (;;) {
        if (::ftruncate(fd_, static_cast<off_t>(bytes)) == 0) return kNoError;
        if (errno != EINTR) return errorFromErrno(errno);
    }
}

void FileHold::release()
{
    if (fd_ >= 0) ::close(fd_);
    // Makes a second release harmless: the old number may already belong to another file.
    fd_ = -1;
}

}  // namespace qp::platform
