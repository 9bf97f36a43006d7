// sources.hpp - where the messages come from.
//
// A file name or wildcard pattern, a list file of patterns (-l), or standard
// input copied into a file in the spool directory. Every message found goes
// to processMessage with the settings of the command line. A pattern that
// matches nothing, or a list file or standard input that cannot be read,
// ends the run (log/log.hpp).
#pragma once

#include <string>

#include "support/str255.hpp"

namespace qp {

void processPattern(const Str255& pattern);
// Each line of runSettings().filename as a pattern; with -k the list file is
// deleted afterwards.
void processListFile();
// Copies all of standard input into the existing empty file runSettings().filename.
void captureStandardInput();
// Deletes the file (ignoring every error) and empties the name; an empty name
// does nothing.
void deleteAndClear(Str255& name);

// The program's one directory search over ordinary files: names without
// their directory, in the platform's order.
bool findFirst(const Str255& pattern);
bool findNext(Str255& name);
void findClose();

}  // namespace qp
