// lock_wait.hpp - a sharing lock waited for within a limit (platform only).
#pragma once

#include <fcntl.h>

#include <cstdint>

namespace qp::platform::detail {

// Takes `lock` on `fd`, blocked for at most `milliseconds` while another
// description holds a conflicting one: 0, EAGAIN at the limit, or the errno
// of the failure.
int lockWithin(int fd, ::flock& lock, std::uint32_t milliseconds);

}  // namespace qp::platform::detail
