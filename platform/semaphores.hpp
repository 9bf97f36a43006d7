// semaphores.hpp - the log file as its own mutex, and event semaphores.
//
// Called by log/ (every log line) and route/ (SENDSEM). Return convention:
// ErrorCode, 0 on success.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "platform/files.hpp"

namespace qp::platform {

// The log file is its own mutex semaphore ("\SEM32\Quillpost\Log"): no
// file in /tmp or any other shared directory is involved.
//
// Opens the log file `name` for appending (O_APPEND): write-only, never
// through a symbolic link, created with mode 0600 less the umask when
// missing, and only when it is a regular file (a FIFO or device at the name
// is refused with kAccessDenied without waiting on it). No sharing lock is
// taken by the open itself.
[[nodiscard]] ErrorCode openLogFile(std::string_view name, File& file);
// Takes an open-file-description write lock on the whole of `file`, polling
// until `timeoutMs` has passed (kTimeout then). The kernel releases the lock
// when the file is closed or its holder dies.
[[nodiscard]] ErrorCode lockWholeFile(File& file, std::uint32_t timeoutMs);

// Opens the named event semaphore (never creates it), posts it and closes it.
// "\SEM32\NEWMAIL" is the POSIX semaphore "/SEM32.NEWMAIL".
[[nodiscard]] ErrorCode postEventSemaphore(std::string_view name);

// The POSIX name for an event semaphore name (exposed for tests).
std::string eventSemaphoreName(std::string_view name);

}  // namespace qp::platform
