// mda_writing.hpp - what quillpost-mda was writing when a write failed.
//
// A failed write ends the run with the fatal text "File error:" and the
// system's text, which names neither the file nor the operation. The route
// effects of quillpost-mda (namingRouteEffects) are the real ones, each
// step noting the place it writes: the working copy in SPOOLDIR, a
// mailbox file or a Maildir's tmp/, a spool target, error mail in
// SPOOLDIR. The front door notes SPOOLDIR itself before it copies standard
// input. Where a step makes a file of its own (a Maildir or message file,
// a spool target's file, error mail), the delivery layer notes that file
// (support/file_being_written.hpp) and it is named instead of the place.
// namedWriteFailure turns such a fatal text into the reason line
// "cannot write <file or place>: no space left on device" (or the system's
// text for another failure); every other text comes back as it is.
//
// Called by driver/mda.cpp only. Nothing here changes what is written.
#pragma once

#include <string>
#include <string_view>

#include "route/effects.hpp"
#include "support/str255.hpp"

namespace qp {

RouteEffects& namingRouteEffects();
// Notes the place written from now on (empty: nothing known).
void noteWritingTo(const Str255& place);
std::string namedWriteFailure(std::string_view fatalText);

}  // namespace qp
