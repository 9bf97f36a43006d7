/*
 * Turns host errno values into the system's error numbers, and those numbers into texts, by
 * scanning two constant tables from the top. Callers pass the errno value in, so the stat calls
 * made here cannot disturb the one being translated. ENOENT alone is ambiguous: the two path-aware
 * functions in detail start from the plain translation and then check whether the holding
 * directory exists, to tell a missing file from a missing path. The case-blind name comparison at
 * the end stands apart from the error tables.
 */
#include "platform/errors.hpp"
#include "platform/internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace qp::platform {

namespace {

// The code is a plain number because rows such as 4, 87 and 206 have no enumerator in ErrorCode.
struct ErrnoCode {
    int hostErrno;
    std::uint32_t code;
};

// Host conditions that have a number of their own in the system's numbering.
constexpr ErrnoCode kErrnoTable[] = {
    {ENOENT, errorNumber(kFileNotFound)},
    {ENOTDIR, errorNumber(kPathNotFound)},
    {EMFILE, 4},
    {ENFILE, 4},
    {EACCES, errorNumber(kAccessDenied)},
    {EPERM, errorNumber(kAccessDenied)},
    {EISDIR, errorNumber(kAccessDenied)},
    {EBADF, 6},
    {ENOMEM, 8},
    {EXDEV, 17},
    {EROFS, 19},
    {EIO, 31},
    {EAGAIN, errorNumber(kSharingViolation)},
    {EBUSY, errorNumber(kSharingViolation)},
    {ETXTBSY, errorNumber(kSharingViolation)},
    {EEXIST, errorNumber(kFileExists)},
    {EINVAL, 87},
    {E2BIG, 87},
    {EINTR, 95},
    {ENOSPC, errorNumber(kDiskFull)},
    {EDQUOT, errorNumber(kDiskFull)},
    {EFBIG, errorNumber(kDiskFull)},
    {ENOTEMPTY, 145},
    {ENOEXEC, errorNumber(kNotExecutable)},
    {ENAMETOOLONG, 206},
};

// Everything else keeps its host number behind a fixed offset: stable, positive
// and clear of the system's own numbers.
constexpr std::uint32_t kHostErrnoBase = 10000;

struct CodeText {
    std::uint32_t code;
    std::string_view text;
};

// The views point at string literals, so errorText can hand them out without a copy or a lifetime
// to watch.
constexpr CodeText kTextTable[] = {
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {4, "The system cannot open the file: too many files are open.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The file handle is not valid.\r\n"},
    {8, "There is not enough memory to complete the operation.\r\n"},
    {17, "The file cannot be moved to a different disk drive.\r\n"},
    {18, "There are no more files.\r\n"},
    {19, "The disk is write-protected.\r\n"},
    {31, "A device attached to the system is not functioning.\r\n"},
    {32, "The file is in use by another process.\r\n"},
    {80, "The file already exists.\r\n"},
    {87, "The parameter is not correct.\r\n"},
    {95, "The system call was interrupted.\r\n"},
    {112, "There is not enough space on the disk.\r\n"},
    {145, "The directory is not empty.\r\n"},
    {193, "The file is not a valid executable program.\r\n"},
    {206, "The file name or extension is too long.\r\n"},
    {288, "The semaphore is not owned by the caller.\r\n"},
    {640, "The wait for the semaphore timed out.\r\n"},
    {1006, "The file was changed by another program while it was read.\r\n"},
};

bool isDirectory(const std::string& path)
{
    // stat follows links, so a link to a directory counts; a failure of any kind, even a denied
    // one, reads as no directory.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The directory that holds the last component of a host path ("." for a bare
// name); a trailing separator belongs to the last component.
std::string holderOf(const std::string& hostPath)
{
    // "/a/b/" is trimmed to "/a/b" and gives "/a"; "/" itself is kept whole and gives "/".
    std::string path = hostPath;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // Cutting at position 0 would leave an empty path, which stat rejects.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

ErrorCode errorFromErrno(int hostErrno)
{
    for (const ErrnoCode& entry : kErrnoTable) {
        if (entry.hostErrno == hostErrno) return static_cast<ErrorCode>(entry.code);
    }
    // Zero is in no row either and comes out as 10000, not kNoError, so call this only after a
    // failure. ELOOP, 40 on Linux, becomes 10040.
    const int magnitude = hostErrno < 0 ? -hostErrno : hostErrno;
    return static_cast<ErrorCode>(kHostErrnoBase + static_cast<std::uint32_t>(magnitude));
}

std::string_view errorText(ErrorCode code)
{
    for (const CodeText& entry : kTextTable) {
        if (entry.code == errorNumber(code)) return entry.text;
    }
    return {};
}

namespace detail {

ErrorCode errorForPath(int hostErrno, const std::string& hostPath)
{
    const ErrorCode code = errorFromErrno(hostErrno);
    if (code != kFileNotFound) return code;
    // For "/a/b", the file is missing if "/a" is a directory, otherwise the path is.
    return isDirectory(holderOf(hostPath)) ? kFileNotFound : kPathNotFound;
}

ErrorCode errorForEntry(int hostErrno, int dirFd, const std::string& name)
{
    const ErrorCode code = errorFromErrno(hostErrno);
    if (code != kFileNotFound) return code;
    if (dirFd == AT_FDCWD) return errorForPath(hostErrno, name);
    // Relative to an open directory: the directory that holds the name.
    const std::string holder = holderOf(name);
    struct stat info {};
    // A bare name has the holder ".", so the open directory itself is tested.
    return ::fstatat(dirFd, holder.c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode) ? kFileNotFound : kPathNotFound;
}

bool equalIgnoringCase(std::string_view a, std::string_view b)
{
    // Equal lengths also keep b[i] in range below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        // Only a to z are folded, whatever the locale; bytes of non-ASCII letters must match
        // exactly.
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

}  // namespace detail

}  // namespace qp::platform
