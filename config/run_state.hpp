// run_state.hpp - what a run learns after the main configuration is loaded.
//
// MainConfig (main_config.hpp) holds the settings as the file gave them and
// is read-only once loaded. What comes later lives here instead: the
// private SPOOLDIR a dry run writes in, and the user scan's cache for
// USERS = * (kept by localUsers and isLocalUser). Loading forgets the cache,
// since it belongs to the settings it was made from; the private SPOOLDIR is
// the run's own and stays.
#pragma once

#include "support/str255.hpp"
#include "support/string_list.hpp"

namespace qp {

struct RunState {
    // The dry run's private SPOOLDIR (ends in a separator); empty: the run
    // writes in the configured one.
    Str255 privateSpoolDir;
    // USERS = *: the configured users followed by the mailboxes the scan of
    // MAILDIR found, once the scan has run.
    bool usersScanned = false;
    TextList scannedUsers;
};

// The process's run state.
RunState& runState();

// The SPOOLDIR this run writes in (working copies, the copy of standard
// input, error mail): the private one of a dry run, else the configured one.
const Str255& spoolDir();

}  // namespace qp
