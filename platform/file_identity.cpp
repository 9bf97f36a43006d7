#include "platform/identity.hpp"
#include "platform/internal.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace qp::platform {

namespace {

ErrorCode identityFrom(const struct stat& info, FileIdentity& identity)
{
    if (!S_ISREG(info.st_mode)) return kAccessDenied;
    identity = detail::identityOf(info);
    return kNoError;
}

// A failed stat of the name as written that resolution could change.
bool missingAsWritten(int statErrno)
{
    return statErrno == ENOENT || statErrno == ENOTDIR;
}

}  // namespace

FileIdentity detail::identityOf(const struct stat& info)
{
    FileIdentity identity;
    identity.device = static_cast<std::uint64_t>(info.st_dev);
    identity.inode = static_cast<std::uint64_t>(info.st_ino);
    identity.size = static_cast<std::uint64_t>(info.st_size);
    identity.modifiedSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    identity.modifiedNanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    identity.changedSeconds = static_cast<std::int64_t>(info.st_ctim.tv_sec);
    identity.changedNanoseconds = static_cast<std::int64_t>(info.st_ctim.tv_nsec);
    identity.owner = static_cast<std::uint32_t>(info.st_uid);
    return identity;
}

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

ErrorCode fileIdentity(const File& file, FileIdentity& identity)
{
    if (file.openedIdentity(identity)) return kNoError;
    struct stat info {};
    if (::fstat(file.descriptor(), &info) != 0) return errorFromErrno(errno);
    return identityFrom(info, identity);
}

namespace {

// The messages held to their bytes (see identity.hpp). A slot is in use
// while `inUse`; `lengthOnly` once this process writes the file itself.
struct Pin {
    bool inUse = false;
    bool lengthOnly = false;
    FileIdentity identity;
};
constexpr int kPins = 4;
Pin pins[kPins];

int pinIdentity(const FileIdentity& identity)
{
    for (int i = 0; i < kPins; ++i) {
        if (pins[i].inUse) continue;
        pins[i] = Pin{true, false, identity};
        return i;
    }
    return -1;
}

bool validPin(int pin)
{
    return pin >= 0 && pin < kPins && pins[pin].inUse;
}

}  // namespace

int pinMessage(std::string_view name)
{
    // A name standing for standard input's file is held by its own pin.
    if (detail::standardInputPathFor(name) != nullptr) return -1;
    FileIdentity identity;
    if (fileIdentity(name, identity) != kNoError) return -1;
    return pinIdentity(identity);
}

int pinOpenFile(const File& file)
{
    return detail::pinDescriptor(file.descriptor());
}

void unpinMessage(int pin)
{
    if (validPin(pin)) pins[pin] = Pin{};
}

namespace detail {

int pinDescriptor(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0) return -1;
    FileIdentity identity;
    if (identityFrom(info, identity) != kNoError) return -1;
    return pinIdentity(identity);
}

int pinFor(const struct stat& info, bool writes)
{
    for (int i = 0; i < kPins; ++i) {
        Pin& pin = pins[i];
        if (!pin.inUse || pin.identity.device != static_cast<std::uint64_t>(info.st_dev) ||
            pin.identity.inode != static_cast<std::uint64_t>(info.st_ino)) {
            continue;
        }
        // This process writes the message itself (it is the mailbox a rule
        // appends to): the bytes pinned stay in front, but its times move.
        if (writes) {
            pin.lengthOnly = true;
            return -1;
        }
        return i;
    }
    return -1;
}

std::uint64_t pinnedSize(int pin)
{
    return validPin(pin) ? pins[pin].identity.size : 0;
}

ErrorCode checkPinned(int pin, int fd)
{
    if (!validPin(pin)) return kNoError;
    struct stat info {};
    if (::fstat(fd, &info) != 0) return errorFromErrno(errno);
    // The descriptor is the pinned file itself, a regular file when it was
    // pinned: its type cannot have changed, so no type check is made.
    const FileIdentity now = identityOf(info);
    const FileIdentity& then = pins[pin].identity;
    if (pins[pin].lengthOnly) return now.size >= then.size ? kNoError : kFileChanged;
    const bool same = now.size == then.size && now.modifiedSeconds == then.modifiedSeconds &&
                      now.modifiedNanoseconds == then.modifiedNanoseconds &&
                      now.changedSeconds == then.changedSeconds && now.changedNanoseconds == then.changedNanoseconds;
    return same ? kNoError : kFileChanged;
}

}  // namespace detail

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
