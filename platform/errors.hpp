// errors.hpp - the system's error numbers and their texts.
//
// Every platform operation reports in these numbers; errorFromErrno is the
// one place a host errno becomes one. Called by every layer that checks an
// I/O result. Return convention: an ErrorCode is kNoError on success. The
// code is a type of its own, so it cannot be mixed with a count or an exit
// code, and a result dropped without an explicit (void) does not build
// clean; errorNumber gives the number that texts and logs show.
#pragma once

#include <cstdint>
#include <string_view>

namespace qp::platform {

enum class [[nodiscard]] ErrorCode : std::uint32_t {
    kNoError = 0,
    kFileNotFound = 2,      // the file is missing, its directory exists
    kPathNotFound = 3,      // a directory on the way is missing
    kAccessDenied = 5,
    kSharingViolation = 32,
    kNoMoreFiles = 18,      // a directory search has no further entry
    kFileExists = 80,
    kDiskFull = 112,
    kNotExecutable = 193,
    kNotOwner = 288,        // releasing a mutex semaphore that is not owned
    kTimeout = 640,         // a semaphore request timed out
    kFileChanged = 1006,    // a message file changed while it was read
};
using enum ErrorCode;

// The number of a code, for texts and logs.
constexpr std::uint32_t errorNumber(ErrorCode code) { return static_cast<std::uint32_t>(code); }

// The one translation of a host errno value into the system's error numbers.
// Conditions without a number of their own get a stable positive number.
ErrorCode errorFromErrno(int hostErrno);

// The platform's short explanation of an error code, ending in CR LF; empty
// when the code has no text of its own.
std::string_view errorText(ErrorCode code);

}  // namespace qp::platform
