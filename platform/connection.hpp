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
// A Helper is a forked child that does work for its parent, one request
// at a time, and answers through reportToParent; a fatal end of the child
// ends only the child, and the parent reads what it answered before that.
//
// Return convention: ErrorCode, 0 on success; out-parameters are defined
// only on success. Nothing here prints or ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files.hpp"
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

// Moves `file` back to its first byte and keeps its bytes, which the next
// writes go over: a file written over in place and then cut to what was
// written (File::truncate) keeps its blocks, where one cut to nothing and
// written afresh gives them back and takes new ones (and ext4 writes a file
// cut to nothing out to the disk when it is closed).
[[nodiscard]] ErrorCode rewindFile(const File& file);

// Removes the regular files of the directory `directory` (a system path
// ending in its separator) whose names begin with `prefix` and that nobody
// holds open with a sharing lock: the leftovers of processes that ended
// without removing them. An error when the directory cannot be read; a
// file that cannot be opened, locked or removed stays for the next sweep.
[[nodiscard]] ErrorCode sweepUnheldFiles(std::string_view directory, std::string_view prefix);

// A child process that takes requests from its parent, one line each, and
// answers with lines (reportToParent), until the parent closes its end. A
// fatal end of the child ends only the child: the parent reads what it
// answered before that, learns that it has ended, and may start another.
class Helper {
public:
    Helper() = default;
    ~Helper() { stop(); }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // Forks; the child (which does not keep the connection of
    // takeConnection) calls body(argument), which reads the requests with
    // readRequest, and ends with exit code 0 when it returns.
    [[nodiscard]] ErrorCode start(void (*body)(void* argument), void* argument);
    bool running() const { return pid_ > 0; }
    // Hands one request line (LF added) to the child. Until an answer
    // arrives, the caller and the child are held to the caller's CPU, so
    // that the hand-over does not wake another CPU; each goes back to its
    // allowed CPUs as soon as it runs on.
    [[nodiscard]] ErrorCode send(std::string_view request);
    // The next answer line, without its LF; false when the child has ended
    // (it has then been waited for, and running() is false).
    bool readLine(std::string& line);
    // Closes the child's requests and waits for it to end.
    void stop();

private:
    void reap();
    int pid_ = -1;
    int requests_ = -1;   // our end of the child's requests
    int answers_ = -1;    // our end of its answers
    std::string buffer_;
};

// In the child of a Helper: the next request line, without its LF; false
// when the parent has closed its end.
bool readRequest(std::string& line);

// In the child of a Helper: hands the bytes to the parent (nothing
// elsewhere).
void reportToParent(std::string_view bytes);

}  // namespace qp::platform
