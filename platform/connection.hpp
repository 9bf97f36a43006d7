// connection.hpp - a peer on standard input and output, and work done in a
// child process that reports back.
//
// A service manager that follows the inetd convention (a systemd socket
// unit with Accept=yes, systemd-socket-activate --inetd, inetd) hands a
// network server its connection as descriptors 0 and 1. takeConnection moves
// the connection away from them, so that nothing the process or the
// programs it starts write to standard output, and nothing they read from
// standard input, reaches the peer: standard input becomes /dev/null and
// standard output a copy of standard error.
//
// runInChild runs a piece of work in a forked child, which reports through
// reportToParent; a fatal end of the child ends only the child, and the
// parent reads what it reported before that.
//
// Return convention: ErrorCode, 0 on success; out-parameters are defined
// only on success. Nothing here prints or ends the process (but the child).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace qp::platform {

// Takes descriptors 0 and 1 as the connection (close-on-exec copies) and
// puts /dev/null and standard error in their place. Called once.
[[nodiscard]] ErrorCode takeConnection();
// Reads what the peer has sent, waiting at most `timeoutMs` for the first
// byte: kTimeout when nothing came in time, `got` 0 when the peer has closed
// its side.
[[nodiscard]] ErrorCode readConnection(void* buffer, std::size_t size, std::size_t& got, std::uint32_t timeoutMs);
// Writes all the bytes to the peer. A peer that has gone gives an error,
// never a SIGPIPE.
[[nodiscard]] ErrorCode writeConnection(std::string_view bytes);
// Closes both directions of the connection.
void closeConnection();

// Gives the existing file `from` the further name `to` (a hard link; both
// system paths on one file system), never replacing anything: kFileExists
// when `to` is taken. Removing one name leaves the file to the other, so
// a file handed on under a name of its own that its taker deletes costs
// no new file.
[[nodiscard]] ErrorCode linkFile(std::string_view from, std::string_view to);

// Forks; the child calls body(argument) and ends with exit code 0 when it
// returns (or however body ends it). The parent collects every byte the
// child handed to reportToParent, in `reported`, and the child's exit status
// in `status` (its exit code, or 128 + the signal that ended it).
[[nodiscard]] ErrorCode runInChild(void (*body)(void* argument), void* argument, std::string& reported,
                                   int& status);
// In a child of runInChild: hands the bytes to the parent (nothing elsewhere).
void reportToParent(std::string_view bytes);
// Whether this process is a child of runInChild.
bool inChild();

}  // namespace qp::platform
