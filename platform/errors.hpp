// errors.hpp - the system's error numbers and their texts.
//
// Every platform operation reports in these numbers; errorFromErrno is the
// one place a host errno becomes one. Called by every layer that checks an
// I/O result. Return convention: an ErrorCode is kNoError on success.
#pragma once

#include <cstdint>
#include <string_view>

namespace qp::platform {

using ErrorCode = std::uint32_t;

inline constexpr ErrorCode kNoError = 0;
inline constexpr ErrorCode kFileNotFound = 2;      // the file is missing, its directory exists
inline constexpr ErrorCode kPathNotFound = 3;      // a directory on the way is missing
inline constexpr ErrorCode kAccessDenied = 5;
inline constexpr ErrorCode kSharingViolation = 32;
inline constexpr ErrorCode kNoMoreFiles = 18;      // a directory search has no further entry
inline constexpr ErrorCode kFileExists = 80;
inline constexpr ErrorCode kDiskFull = 112;
inline constexpr ErrorCode kNotExecutable = 193;
inline constexpr ErrorCode kNotOwner = 288;        // releasing a mutex semaphore that is not owned
inline constexpr ErrorCode kTimeout = 640;         // a semaphore request timed out
inline constexpr ErrorCode kFileChanged = 1006;    // a message file changed while it was read

// The number of a code, for texts and logs.
constexpr std::uint32_t errorNumber(ErrorCode code) { return code; }

// The one translation of a host errno value into the system's error numbers.
// Conditions without a number of their own get a stable positive number.
ErrorCode errorFromErrno(int hostErrno);

// The platform's short explanation of an error code, ending in CR LF; empty
// when the code has no text of its own.
std::string_view errorText(ErrorCode code);

}  // namespace qp::platform
