// process.hpp - external programs, the environment and the process itself.
//
// Called by support/ (runProgram, the program's directory) and driver/.
// Return convention: ErrorCode, 0 on success.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"

namespace qp::platform {

// Starts `program` with the argument words and waits for it. The child
// inherits the environment and gets no descriptor of ours. When the program's
// file name is CMD.EXE or CMD (any case, any directory) the words "/C" program
// args... are carried out here: the program is looked up in the current
// directory and then along PATH when its name has no separator, a file that
// cannot be executed directly runs as a /bin/sh script, and a program that
// cannot be started gives exit code 1.
// Any other program is started as the path given (relative to the current
// directory, no PATH lookup). A child ended by a signal reports 128 + the
// signal number.
// Returns 0 with `exitCode` set when the program ran, else the start's error
// (kFileNotFound when the program file is missing).
[[nodiscard]] ErrorCode startProgram(std::string_view program, const std::vector<std::string>& words,
                                     std::uint32_t& exitCode);

// The value of an environment variable, the name matched ignoring ASCII case
// (an exact match wins). False when it is not set.
bool environmentValue(std::string_view name, std::string& value);

// The full path of the running executable (from /proc/self/exe).
std::string executablePath();

std::uint32_t processId();

// Puts /dev/null on each of descriptors 0, 1 and 2 that the caller left
// closed, before anything else is opened: otherwise the next file opened
// (a directory, a mailbox, a copy of the message) takes the number, and a
// read of standard input or a report on standard output would reach that
// file. A closed standard input still cannot be read ("Error reading
// StdIn"), instead of passing for an empty message. Called first by every
// front door.
void keepStandardDescriptorsOpen();

}  // namespace qp::platform
