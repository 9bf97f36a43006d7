// faults.hpp - fault injection for tests: writes and flushes that fail on
// demand, and a record of every flush. Never set outside tests. The plan is
// reached through testSeams().ioFaults (test_seams.hpp): with none
// installed each write, flush and copy pays one test of a null pointer, and
// the counting itself is out of line.
#pragma once

#include <cstdint>
#include <string>

#include "platform/errors.hpp"

namespace qp::platform {

struct IoFaults {
    // File::write calls are counted from 1 after setIoFaults; the call whose
    // number is `failWriteAt` (0 = never) stores nothing and fails with
    // `writeError`, and so does every later one when `failLaterWrites`.
    std::uint64_t failWriteAt = 0;
    ErrorCode writeError = kDiskFull;
    bool failLaterWrites = true;
    // File::sync and syncDirectory fail with this code (0 = they work).
    ErrorCode syncError = kNoError;
    // Called with the host path of every file or directory flushed.
    void (*onSync)(const std::string& hostPath) = nullptr;
    // When not empty, only writes to a file whose host path ends with this
    // text (a name, or a whole path) are counted and failed: "fail the n-th
    // write of that file".
    std::string writePathSuffix;
    // copyFileData keeps its in-kernel copy while faults are installed; each
    // of its kernel calls counts as one write (a failing one moves nothing).
    bool kernelCopies = false;
};
// Installs `faults` (copied; null removes them) and restarts the counting:
// the way to set testSeams().ioFaults.
void setIoFaults(const IoFaults* faults);

}  // namespace qp::platform
