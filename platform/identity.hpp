// identity.hpp - what tells one state of a file from another without
// reading it, and the bytes of a message held to what was first seen.
//
// The file system and inode (the same file), its size, and its modification
// and status-change times to the nanosecond. Every write, truncation, rename
// over it, chmod or link count change moves the status-change time, which
// no caller can set back; a file rewritten within one tick of the file
// system's clock may still show the same times, so callers that keep a
// copy of a file trust it only when its change time lies well before the
// moment they read it.
//
// Called by config/ (the cached configuration copies) and driver/ (the
// message being processed). Return convention: ErrorCode, 0 on success.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/errors.hpp"

namespace qp::platform {

class File;

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;
    std::uint32_t owner = 0;

    bool operator==(const FileIdentity&) const = default;
    bool sameFile(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
    // The status-change time in nanoseconds since 1970.
    std::int64_t changedAt() const { return changedSeconds * 1'000'000'000 + changedNanoseconds; }
};

// The identity of the regular file `name` (a system path, reached as
// openFile reaches it: the name as written first, resolved only when it is
// missing so), with one stat in the common case. Anything that is not a
// regular file gives kAccessDenied, as openFile does.
[[nodiscard]] ErrorCode fileIdentity(std::string_view name, FileIdentity& identity);
// The identity of an open file: the one the open read with its fstat when
// it made one (so a caller needs no second look), else an fstat now.
[[nodiscard]] ErrorCode fileIdentity(const File& file, FileIdentity& identity);

// The wall clock that file times are taken from, in nanoseconds since 1970.
std::int64_t wallClockNanoseconds();

// The message being processed is held to the bytes it had when it was
// pinned: its identity (device, inode, size, both times) is recorded, and
// from then on every File opened on that inode reads at most that many
// bytes and, at its end, finds the file unchanged or fails with
// kFileChanged (also when the file is shorter now). So what the header scan
// saw, the working copy and every delivery copy are the same bytes, even
// when a rule's program truncates, extends or rewrites the file meanwhile;
// a copy that cannot get them all fails as a read error. Once this process
// opens the file for writing (the message is itself a mailbox a rule
// appends to), only its length is held: the bytes it had stay in front.
//
// pinMessage pins the regular file `name` (as fileIdentity reaches it) and
// gives the pin's slot, -1 when nothing was pinned (no such regular file,
// or every slot taken); pinOpenFile pins the file an open File reads.
// unpinMessage ends a pin (nothing for -1).
int pinMessage(std::string_view name);
int pinOpenFile(const File& file);
void unpinMessage(int slot);

}  // namespace qp::platform
