// probes.hpp - facts read without changing anything: bytes at a given
// offset of an open file, and whether a process of this host still runs.
//
// Used by mailbox delivery: an append looks at the last bytes of a mailbox
// before it writes, and a dot-lock whose holder is gone is taken over.
// Return convention as in platform.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.hpp"

namespace qp::platform {

// Reads up to `size` bytes at `offset` (pread: the file's position does not
// move); `got` is what was read, 0 at or behind the end. The file must have
// been opened with read access.
[[nodiscard]] ErrorCode readAt(const File& file, std::uint64_t offset, void* buffer, std::size_t size,
                               std::size_t& got);

// Whether a process with this id exists on this host (one the running
// account may not signal counts as existing).
bool processExists(std::uint32_t pid);

}  // namespace qp::platform
