// Standard input read where it lies. When the message on standard input is
// a regular file, copying it into the spool directory only to read the copy
// costs a second write of the whole message; instead the run's placeholder
// name in the spool directory stands for that file, and every open of the
// name opens the file itself again (through /proc/self/fd, which gives an
// open file description of its own, with its own offset and locks).
#include "platform/files.hpp"
#include "platform/internal.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace qp::platform {

namespace {

struct StandIn {
    std::string host;   // the placeholder, in host form
    std::string proc;   // /proc/self/fd/N of the descriptor kept for it
    int fd = -1;
    bool unnamed = false;   // the unnamed copy: no file of the placeholder's name exists
    int pin = -1;           // the pin that holds the message to its bytes
};

StandIn& standIn()
{
    static StandIn state;
    return state;
}

// The file standard input reads, when it can be read in place: a regular
// file, readable through descriptor 0, read from its first byte, and owned
// by the running account or by root (no one else can change it while the
// run reads it). -1 otherwise.
int inPlaceDescriptor()
{
    struct stat info {};
    if (::fstat(0, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    if (info.st_uid != ::geteuid() && info.st_uid != 0) return -1;
    const int status = ::fcntl(0, F_GETFL);
    if (status < 0 || (status & O_ACCMODE) == O_WRONLY) return -1;
    if (::lseek(0, 0, SEEK_CUR) != 0) return -1;
    return ::fcntl(0, F_DUPFD_CLOEXEC, 0);
}

}  // namespace

bool readStandardInputAs(std::string_view placeholder, bool placeholderExists)
{
    dropStandardInputName();
    const int fd = inPlaceDescriptor();
    if (fd < 0) return false;
    StandIn& state = standIn();
    state.proc = "/proc/self/fd/" + std::to_string(fd);
    // The messages are opened for reading and writing (nothing is written):
    // the file must open so again, as the account running now.
    const int probe = ::open(state.proc.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (probe < 0) {
        ::close(fd);
        state.proc.clear();
        return false;
    }
    ::close(probe);
    state.fd = fd;
    state.host = hostPath(placeholder);
    state.unnamed = !placeholderExists;
    // The bytes the run analyses are the bytes it delivers, whatever a rule's
    // program does to the caller's file meanwhile.
    state.pin = detail::pinDescriptor(fd);
    // Standard input is left as a copy would leave it: read to its end.
    // Nothing reads it afterwards, so a failed seek changes nothing.
    (void)::lseek(0, 0, SEEK_END);
    return true;
}

void dropStandardInputName()
{
    StandIn& state = standIn();
    if (state.fd >= 0) ::close(state.fd);
    unpinMessage(state.pin);
    state = StandIn{};
}

ErrorCode removeStandardInputPlaceholder()
{
    StandIn& state = standIn();
    if (state.fd < 0 || state.unnamed) return kNoError;
    // Removed by its name as any file is; only then does the name stand for
    // a file of no name.
    const std::string placeholder = state.host;
    state.host.clear();
    const ErrorCode removed = deleteFile(placeholder);
    state.host = placeholder;
    if (removed == kNoError) state.unnamed = true;
    return removed;
}

ErrorCode makeUnnamedFile(std::string_view beside, File& file)
{
    std::string path = detail::resolveParent(beside);
    const std::size_t slash = path.rfind('/');
    path = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    const detail::Place place = detail::placeOf(path);
    if (place.refused != kNoError) return place.refused;
    const int fd = detail::openPathBeneath(place.dirFd, place.name, O_TMPFILE | O_RDWR, place.beneath);
    if (fd < 0) return detail::errorForEntry(errno, place.dirFd, place.name);
    file = detail::FileAccess::make(fd, -1);
    return kNoError;
}

namespace {

// The look at a stand-in's name, and the directory it lies in (`parent`,
// for making the unnamed file there).
ErrorCode lookAtName(std::string_view name, detail::Place& place, detail::ParentAt& parent)
{
    place = detail::placeOf(hostPath(name));
    if (place.refused != kNoError) return place.refused;
    if (const ErrorCode error = detail::parentOf(place, parent); error != kNoError) return error;
    // The name is only looked at: no file of it is made, so a kill leaves
    // nothing, and none has to be made and removed again (on ext4 a create
    // where files come and go is the dearest call of a short run).
    struct stat info {};
    if (::fstatat(parent.fd, parent.leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return kFileExists;
    if (errno != ENOENT) return detail::errorForEntry(errno, parent.fd, parent.leaf);
    return kNoError;
}

}  // namespace

ErrorCode checkStandInName(std::string_view name)
{
    detail::Place place;
    detail::ParentAt parent;
    return lookAtName(name, place, parent);
}

ErrorCode makeUnnamedFileAs(std::string_view name, File& file)
{
    detail::Place place;
    detail::ParentAt parent;
    if (const ErrorCode looked = lookAtName(name, place, parent); looked != kNoError) return looked;
    const int fd = detail::openPathBeneath(parent.fd, ".", O_TMPFILE | O_RDWR, place.beneath);
    if (fd < 0) return detail::errorForEntry(errno, parent.fd, ".");
    file = detail::FileAccess::make(fd, -1);
    return kNoError;
}

ErrorCode makeMemoryFile(File& file)
{
    const int fd = ::memfd_create("quillpost-message", MFD_CLOEXEC);
    if (fd < 0) return errorFromErrno(errno);
    file = detail::FileAccess::make(fd, -1);
    return kNoError;
}

ErrorCode standInForUnnamed(std::string_view placeholder, const File& file)
{
    dropStandardInputName();
    if (!file.isOpen()) return errorFromErrno(EBADF);
    const int fd = ::fcntl(file.descriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return errorFromErrno(errno);
    StandIn& state = standIn();
    state.fd = fd;
    state.proc = "/proc/self/fd/" + std::to_string(fd);
    state.host = hostPath(placeholder);
    state.unnamed = true;
    return kNoError;
}

void pinStandardInputCopy()
{
    StandIn& state = standIn();
    if (!state.unnamed || state.fd < 0 || state.pin >= 0) return;
    state.pin = detail::pinDescriptor(state.fd);
}

namespace detail {

bool isUnnamedStandardInput(std::string_view systemPath)
{
    const StandIn& state = standIn();
    return state.fd >= 0 && state.unnamed && hostPath(systemPath) == state.host;
}

const std::string* standardInputPathFor(std::string_view systemPath)
{
    const StandIn& state = standIn();
    if (state.fd < 0 || hostPath(systemPath) != state.host) return nullptr;
    return &state.proc;
}

}  // namespace detail

}  // namespace qp::platform
