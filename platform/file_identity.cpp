/*
 * Reads a regular file's device, inode, size and modification and change times, by name or from an
 * open file. Both routes end in one conversion that refuses other kinds of file. A separate
 * function reads the wall clock in nanoseconds.
 */
#include "platform/platform.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace qp::platform {

namespace {

ErrorCode identityFrom(const struct stat& info, FileIdentity& identity)
{
    // Checked before the first assignment, so a refused directory or FIFO leaves the caller's
    // identity untouched.
    if (!S_ISREG(info.st_mode)) return kAccessDenied;
    identity.device = static_cast<std::uint64_t>(info.st_dev);
    identity.inode = static_cast<std::uint64_t>(info.st_ino);
    identity.size = static_cast<std::uint64_t>(info.st_size);
    identity.modifiedSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    identity.modifiedNanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    identity.changedSeconds = static_cast<std::int64_t>(info.st_ctim.tv_sec);
    identity.changedNanoseconds = static_cast<std::int64_t>(info.st_ctim.tv_nsec);
    return kNoError;
}

// A failed stat of the name as written that resolution could change.
bool missingAsWritten(int statErrno)
{
    return statErrno == ENOENT || statErrno == ENOTDIR;
}

}  // namespace

ErrorCode fileIdentity(std::string_view name, FileIdentity& identity)
{
    struct stat info {};
    std::string path;
    if (detail::asWrittenCandidate(name, false, path)) {
        if (::stat(path.c_str(), &info) == 0) return identityFrom(info, identity);
        // Only a missing spelling goes on to resolution; a permission error, say, is reported at
        // once.
        if (!missingAsWritten(errno)) return detail::errorForPath(errno, path);
    }
    path = resolvePath(name);
    if (::stat(path.c_str(), &info) != 0) return detail::errorForPath(errno, path);
    return identityFrom(info, identity);
}

// Asks the descriptor, so the answer stays with the opened file even after its name is renamed or
// replaced.
ErrorCode fileIdentity(const File& file, FileIdentity& identity)
{
    struct stat info {};
    if (::fstat(file.descriptor(), &info) != 0) return errorFromErrno(errno);
    return identityFrom(info, identity);
}

std::int64_t wallClockNanoseconds()
{
    // The fine clock, not the coarse one file times are stamped from: it is
    // never behind them.
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Seconds are widened before multiplying, keeping the product in 64 bits: 2 s and 5 ns give
    // 2000000005.
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(now.tv_nsec);
}

}  // namespace qp::platform
