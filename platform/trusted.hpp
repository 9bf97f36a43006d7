// trusted.hpp - the directories mail is written into, reached only along
// paths no other account can change.
//
// MAILDIR, SPOOLDIR, the log's folder (registered by the configuration
// loader and the log) and every spool target are reached from the root by
// a walk, component by component, that follows a symbolic link only when
// root or the running account owns it, and passes through no directory
// owned by another account, writable by others, or writable by a group the
// process is not in (getgroups; no account database is read), except a
// sticky directory whose next entry belongs to root or the running
// account. Each is walked once per run and held by descriptor; every later
// name below it is opened, created, removed and looked at through that
// descriptor with no link followed on the way (openat2 with RESOLVE_BENEATH
// and RESOLVE_NO_SYMLINKS, or the same walk where the kernel lacks it),
// except a user's mailbox directory that is a link owned by root or the
// running account, whose target is walked from the root as a trusted path
// itself. An operation on a path the walk refuses fails with kAccessDenied,
// and lastTrustRefusal tells why.
//
// Called by config/ (registration), log/, support/ (the fatal text for
// SPOOLDIR) and, through every name-taking operation of files.hpp and
// directory.hpp, by delivery. Return convention: ErrorCode, 0 on success.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors.hpp"

namespace qp::platform {

// Registers the directory `systemPath` (a trailing separator is allowed) as
// a trusted directory of this run. It is walked at its first use, not now:
// a directory made later in the run is found.
void addTrustedDirectory(std::string_view systemPath);
// Forgets every registration and closes the directories held (a new
// configuration is loaded; tests).
void clearTrustedDirectories();

// Why a path was refused: the path walked to where it failed, and the
// reason ("a symbolic link owned by another account", ...).
struct TrustRefusal {
    std::string path;
    std::string reason;
};
// The refusal of the last operation the trusted walk refused; false when
// none has been refused since clearTrustRefusal.
bool lastTrustRefusal(TrustRefusal& refusal);
void clearTrustRefusal();

// Walks the directory `systemPath` as a trusted path now (or finds it held):
// kNoError; kAccessDenied with `refusal` set; kPathNotFound when a
// component is missing.
[[nodiscard]] ErrorCode checkTrustedDirectory(std::string_view systemPath, TrustRefusal& refusal);

// "path: reason", the form texts for the user show a refusal in.
std::string refusalDescription(const TrustRefusal& refusal);

}  // namespace qp::platform
