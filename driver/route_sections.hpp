// route_sections.hpp - what the route file holds, asked before a message is
// routed: whether it has a section, and which list entries can never match.
//
// A front door that a mail transport runs (quillpost-mda, and any later one)
// asks requireRouteSection for the section named on its command line, so
// that a mistyped section is a configuration error the transport retries,
// not "Destination unknown." for every message. quillpost-trace --check
// asks for the sections it is given and prints the warnings.
//
// Both read the route file named by the loaded main configuration
// (routeFileName()). Errors of the file itself (it cannot be opened, a bad
// line) are left to the route pass and the check, which report them with
// their line numbers; only an open failure ends the run here, with the
// pass's own text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/str255.hpp"

namespace qp {

// Whether the route file has a CONFIG line naming `section` (compared in
// upper case, as the pass compares). A file with a bad line before the
// section counts as having it: the pass then reports that line.
bool routeFileHasSection(const Str255& section);

// Ends the run with the configuration error "No section " + section + " in
// route file " + name when routeFileHasSection is false.
void requireRouteSection(const Str255& section);

// A list entry that can never match as written.
struct UnmatchableEntry {
    Str255 file;            // the route file or the main configuration
    std::int32_t line = 0;  // the line that names the list file; 0 for the main configuration
    Str255 key;             // FROM, TO, NOLOG
    Str255 listFile;        // the list-file word, without its "%"
    Str255 entry;           // the entry as written
};

// The entries of list files named by FROM and TO lines of the route file
// and by NOLOG in the main configuration that hold a lower-case letter:
// such entries are used as written and compared with upper-cased addresses
// and section names, so they never match. Reads every list file; a list
// file that cannot be read ends the run as the route pass would.
std::vector<UnmatchableEntry> unmatchableListEntries();

}  // namespace qp
