// sources.hpp - where the messages come from.
//
// A file name or wildcard pattern, a list file of patterns (-l), or standard
// input copied into a file of no name (in memory, or in the spool directory
// for a large message). Every message found goes
// to processMessage with the settings of the command line; from the second
// message of a pattern or list file on, the Maildir deliveries are flushed
// in groups (delivery/group_flush.hpp), and the batch ends with a flush. A pattern that
// matches nothing, or a list file or standard input that cannot be read,
// ends the run (log/log.hpp).
//
// Called by the entry sequence (driver/entry.cpp); deleteAndClear also by the
// processing cycle and the route pass. Nothing here returns an error: every
// failure is fatal, except a failed deletion, which is ignored.
#pragma once

#include <string>

#include "platform/platform.hpp"
#include "support/str255.hpp"
#include "driver/cycle.hpp"

namespace qp {

// The request for one message of the command line's run: its section,
// addresses, switches, encoding and subject, with `messageFile`.
MessageRequest commandLineRequest(const Str255& messageFile);
// processMessage with the request's message file held to the bytes it has
// now (platform/identity.hpp), so that the analysis and every delivery see
// the same message whatever a rule's program does to the file. Every
// message of a run goes through here: the command line's, the -w message
// and the error messages routed through the route file.
void processPinnedMessage(const MessageRequest& request);

// Every matching file, in search order, as the directory part of the pattern
// (as written) followed by the name found.
void processPattern(const Str255& pattern);
// Each line of runSettings().filename as a pattern; with -k the list file is
// deleted afterwards.
void processListFile();
// Copies all of standard input, byte for byte, into `target`, the new empty
// file runSettings().filename, open for writing. A write that stores less than was read (a full
// disk) is fatal like a write error, so a partial copy is never processed.
void captureStandardInput(platform::File target);
// Copies all of standard input, byte for byte, into a file of no name: in
// memory up to 128 KiB, past that in `spoolDir` (a regular file is read
// where it lies instead). Returns the name, free in `spoolDir`, that stands
// for it from now on; where the file system has no unnamed files, a named
// copy made by makeUniqueFile and captureStandardInput. Every failure is
// fatal as there.
Str255 captureStandardInputIn(const Str255& spoolDir);
// Deletes the file (ignoring every error) and empties the name; an empty name
// does nothing.
void deleteAndClear(Str255& name);

// A directory search over ordinary files: names without their directory, in
// the platform's order. The directory part of a pattern ends at its last '\'
// or '/', or is its drive prefix ("c:") when it has neither; directories and
// hidden files never match. Each caller owns its search; it ends with the
// object at the latest.
class MessageSearch {
public:
    // Whether something matches (the first name is then pending); a failed
    // start leaves no search open.
    [[nodiscard]] bool first(const Str255& pattern);
    // The next name; false when the search is exhausted or none is open.
    [[nodiscard]] bool next(Str255& name);
    // Ends the search; harmless when none is open.
    void close();

private:
    platform::DirectorySearch search_;
    Str255 pendingName_;
};

}  // namespace qp
