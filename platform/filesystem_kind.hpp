// filesystem_kind.hpp - whether the kernel keeps an append whole.
//
// On a local file system an O_APPEND write is placed and written under the
// inode's lock, so two writers never interleave within one write(2). The
// log uses this to skip its lock. Network and user-space file systems (NFS,
// FUSE) promise no such thing, so only an allow-list of local ones counts;
// anything not on it, or a file system that cannot be asked, does not.
#pragma once

#include <cstdint>

#include "platform/files.hpp"

namespace qp::platform {

enum class AppendKind : std::uint8_t {
    whole,       // ext4 (and ext2/ext3), xfs, btrfs, tmpfs
    unreliable,  // everything else, and an fstatfs that failed
};

// The kind of the file system `file` lives on (fstatfs).
AppendKind appendKindOf(const File& file);

// The same for a file system magic number as fstatfs reports it (exposed
// for tests of the list).
AppendKind appendKindOfMagic(std::uint64_t magic);

}  // namespace qp::platform
