// internal.hpp - what the platform's own source files share: the open core,
// the places names are opened in, and the bookkeeping behind them. Not for
// use above this folder (.ci/check_layers fails on platform::detail
// anywhere else but the platform's own tests).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/cleanup.hpp"
#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/identity.hpp"
#include "platform/paths.hpp"
#include "platform/time.hpp"
#include "platform/trusted.hpp"

namespace qp::platform::detail {

// The identity a stat gives (device, inode, size, times, owner).
FileIdentity identityOf(const struct stat& info);

// ---------------------------------------------------------------------------
// Errors and names

// errorFromErrno, with "not found" told apart for the entry `name` of the
// directory `dirFd` (AT_FDCWD: a path): kFileNotFound when the directory
// that holds it exists, kPathNotFound when it does not.
ErrorCode errorForEntry(int hostErrno, int dirFd, const std::string& name);
// The same for a host path.
ErrorCode errorForPath(int hostErrno, const std::string& hostPath);

// Byte comparison with ASCII letters folded to one case.
bool equalIgnoringCase(std::string_view a, std::string_view b);

// The resolved directory of `systemPath` joined with its last component as
// spelled (see OpenMode::nameAsSpelled).
std::string resolveParent(std::string_view systemPath);
// For the calls that try a name as written before resolving it (an exact hit
// is what resolution would give, so a missing name is the only case that
// needs the resolution): sets `host` to the host path of `systemPath` and
// tells whether it may be tried so, which it may not when a caller spelling
// stands for the name (for its directory, with `directoryOnly`: the last
// component is used as spelled).
bool asWrittenCandidate(std::string_view systemPath, bool directoryOnly, std::string& host);
// Forgets the caller spellings that lead to exactly this host path.
void forgetSpellingOf(const std::string& hostPath);

// The first entry of the open directory `dirFd` that equals `name` ignoring
// ASCII case, in byte order; empty when there is none. `nameMissing`: `name`
// itself was just found missing.
std::string caseTwinIn(int dirFd, const std::string& name, bool nameMissing);

// ---------------------------------------------------------------------------
// Places: where a host path is reached from

// A host path split into the directory it is reached through and the name
// relative to it. Below a trusted directory the directory is its held
// descriptor and `beneath` is set: nothing on the way may be a link or
// leave it. Elsewhere the directory is AT_FDCWD and the name the path.
// `refused` is kAccessDenied when the trusted directory the path lies in
// was refused by the walk (nothing may be done there).
struct Place {
    int dirFd = -100;   // AT_FDCWD
    std::string name;
    bool beneath = false;
    ErrorCode refused = kNoError;
};
Place placeOf(const std::string& hostPath);

// The directory that holds the last component of `place.name`, opened
// beneath place.dirFd when the place is beneath (no link on the way), and
// that last component. `fd` is place.dirFd itself when the name has one
// component (and is then not closed); kNoError or the failure.
struct ParentAt {
    ParentAt() = default;
    ~ParentAt();
    ParentAt(const ParentAt&) = delete;
    ParentAt& operator=(const ParentAt&) = delete;
    int fd = -100;
    bool owned = false;
    std::string leaf;
};
ErrorCode parentOf(const Place& place, ParentAt& parent);
// parentOf for a host path: its place, refused when its trusted directory
// was, then the directory that holds its last component.
ErrorCode parentOfPath(const std::string& hostPath, ParentAt& parent);

// Opens the directory `name` of `dirFd` with O_PATH, beneath it when
// `beneath` (no link anywhere on the way): the descriptor, or -1 with errno.
int openPathBeneath(int dirFd, const std::string& name, int flags, bool beneath);

// Tests switch openat2 off to exercise the walk that stands in for it
// (testSeams().avoidOpenat2).
void setOpenat2ForTests(bool usable);

// The trusted walk (trusted.hpp) of the absolute or relative host path
// `path` to a directory: an O_PATH descriptor of it, or -1 with `error`
// (kAccessDenied with the refusal recorded, kPathNotFound). `lastWasLink`:
// the last component was a link (owned by root or the running account).
// `judgeLast`: the owner of the directory reached is judged too (else only
// who may write it: the caller checks its owner).
int walkTrusted(const std::string& path, bool& lastWasLink, ErrorCode& error, bool judgeLast);
// walkTrusted for a directory outside the registered ones (a spool
// target), walked once per run and then handed out again: a descriptor of
// its own for the caller.
int walkedDirectory(const std::string& path, bool& lastWasLink, ErrorCode& error);
// Records a refusal for lastTrustRefusal.
void noteRefusal(std::string path, std::string reason);
// The canonical path of an open descriptor (from /proc/self/fd).
std::string descriptorPath(int fd);
// Root or the running account.
bool trustedOwner(std::uint32_t owner);

// ---------------------------------------------------------------------------
// Local time

// localDateTimeAt as the zone file `zoneFile` (the whole of a TZif file)
// gives it: false when the file does not answer by itself (see
// local_zone.cpp), the C library's case.
bool localDateTimeInZoneFile(std::string_view zoneFile, std::int64_t secondsSinceEpoch, DateTime& result);

// ---------------------------------------------------------------------------
// The open core

enum OpenOption : unsigned {
    kFollowLastLink = 1,   // the last component may be a link even when writing (the system's own /proc links)
    kNoSharingLock = 2,    // the log file: its own lock is taken by the caller
};

// The one open of the system: `name` relative to `dirFd` (AT_FDCWD for a
// path), with the access and action flags, O_NOFOLLOW when the open creates
// or writes, O_NONBLOCK for an open that may meet an existing file, the
// regular-file rule, the sharing lock and the one fstat whose identity the
// File keeps. `beneath`: nothing on the way may be a link or leave dirFd.
// A file it creates exclusively is registered for removal at an early end
// in the same step (termination signals held), until the caller takes the
// registration over (addRemoval*OnFailure of that file) or closes the file
// and goes on. `openErrno` is the errno of a failed open(2) (0 when the
// open worked and a later check failed).
ErrorCode openAt(int dirFd, const std::string& name, OpenAction action, OpenMode mode, unsigned options,
                 bool beneath, File& file, int& openErrno);

// Builds and inspects Files (the one place outside files.cpp that does).
struct FileAccess {
    static File make(int fd, int lockFd) { return File(fd, lockFd); }
    static void setIdentity(File& file, const struct stat& info, bool sizeUnderLock);
    static void setPin(File& file, int pin) { file.pin_ = pin; file.position_ = 0; }
    static int pin(const File& file) { return file.pin_; }
    static std::uint64_t& position(File& file) { return file.position_; }
    static void setCreatedSlot(File& file, int slot) { file.createdSlot_ = slot; }
};

// ---------------------------------------------------------------------------
// Pins (identity.hpp)

// The pin an open of this file reads under (-1: none); an open for writing
// only loosens the pin to its length.
int pinFor(const struct stat& info, bool writes);
// pinOpenFile for a descriptor of our own (the copy of standard input held
// by its stand-in name): its identity is read through it, nothing is opened.
int pinDescriptor(int fd);

// Whether the caller started us with descriptor 0 closed (process.cpp).
bool standardInputWasClosed();
// The pinned length.
std::uint64_t pinnedSize(int pin);
// Whether the file `fd` is still what pin `pin` recorded; kFileChanged if
// not.
ErrorCode checkPinned(int pin, int fd);

// ---------------------------------------------------------------------------
// Bookkeeping shared by the open, the clean-up and the standard input

// The path to open for `systemPath` when it is the placeholder standing
// for standard input or for its unnamed copy, else nullptr.
const std::string* standardInputPathFor(std::string_view systemPath);
// Whether `systemPath` names the unnamed copy of standard input (no file
// of that name exists: deleting it only ends the standing-in).
bool isUnnamedStandardInput(std::string_view systemPath);
// When `systemPath` names the file that openFile created last (createNew),
// moves the host path it was created under into `path` and forgets it: the
// removal registered right after the creation needs no second lookup.
bool takeCreatedPath(std::string_view systemPath, std::string& path);
// Forgets a removal registered for exactly this host path.
void forgetRemovalOf(const std::string& hostPath);
// The sharing lock of openFile on an open descriptor (see OpenMode).
ErrorCode takeSharingLock(int fd, OpenMode mode, int& lockFd);
// The flush seam of the tests for a directory or file about to be flushed.
ErrorCode syncFaultFor(const std::string& hostPath);

// The removal of a file the open core just created, registered in the same
// step as the create (signals held by the caller), by the directory it was
// created in and its name there: what a later addRemoval*OnFailure of the
// same file takes over. The slot, or -1.
int registerCreated(int dirFd, const std::string& name);
// The File that created it was closed: the registration goes at the next
// step of the clean-up table, unless that step takes it over.
void createdFileClosed(int slot);

}  // namespace qp::platform::detail
