// log.hpp - the shared log file and the one way a run is aborted.
//
// Many instances append to one log file: each line is written with one
// open-append-close while the named mutex "\SEM32\Quillpost\Log" is held.
// The log is told its file name by whoever loads the configuration; until
// then (and when LOGFILE is unset) nothing is logged and no semaphore is
// touched. A fatal error prints the banner, the message and the system text
// on standard output, logs "FATAL ERROR: ..." and ends with exit code 3.
#pragma once

#include <string_view>

#include "platform/platform.hpp"
#include "support/str255.hpp"

namespace qp {

using ErrorCode = platform::ErrorCode;

inline constexpr std::string_view kBanner = "Quillpost Version 0.5.0a";
inline constexpr std::string_view kLogSemaphore = "\\SEM32\\Quillpost\\Log";

void setLogFileName(const Str255& name);
const Str255& logFileName();

// "DD/MM/YYYY HH:MM:SS text" CR LF, the text cut to 233 bytes. Never fails
// visibly.
void logLine(std::string_view text);

// Does nothing for code 0; otherwise reports `message` ("File error:" when
// empty) with the system text of `code` and ends the process with 3.
void fatalIoError(std::string_view message, ErrorCode code);
[[noreturn]] void fatalError(std::string_view message);
[[noreturn]] void configLineError(std::string_view fileName, std::int32_t lineNumber);

// makeUniqueFileIn that ends the run with "Invalid path: " + dir when the
// directory does not exist.
Str255 makeUniqueFile(const Str255& dir, std::string_view ext);

}  // namespace qp
