// spool.hpp - the spool drop of the SPOOL actions.
//
// Writes the working copy as a new ".MSG" file into a directory and, for
// index kind 2, appends "from to path" CR LF to INDEX.LST there, or, for kind
// 3, writes that line into a new ".IDX" file. Message and index files appear
// whole or not at all (delivery/layout.hpp); the INDEX.LST line is one
// O_APPEND write, cut back when it fails. A message whose index line cannot
// be written is removed again: the delivery failed as a whole. A missing
// directory, or one whose message names would not fit 255 bytes, is the
// fatal "Invalid path: "; a target that is another user's symbolic link is
// refused (a delivery-error report); a file that cannot be written ends the
// run.
#pragma once

#include "delivery/mailbox.hpp"
#include "support/str255.hpp"

namespace qp {

// `dir` ends in a separator; `indexKind` is 1, 2 or 3.
void spoolToDirectory(const Str255& dir, int indexKind, const Delivery& delivery);

// The index line "from to path" CR LF, always one whole line of at most 255
// bytes, every control character of the fields written as a blank: when it would be longer the two addresses are shortened (each keeps
// at least half of the room the path leaves), never the path, unless the
// path alone leaves no room.
Str255 indexLine(const Str255& from, const Str255& to, const Str255& path);

}  // namespace qp
