// cleanup.hpp - what an early end undoes, and the termination signals.
//
// Called by log/ (the fatal path and makeUniqueFile), compose/ and
// delivery/ (files being written). Nothing here fails visibly: a full table
// only leaves an action unregistered.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/directory.hpp"
#include "platform/files.hpp"

namespace qp::platform {

// What a run has made and not yet handed over (a working copy, the copy of
// standard input, a half-written message file, an append in progress) is
// registered here, and every early end undoes it: the fatal path calls
// runCleanup, and SIGTERM, SIGINT, SIGHUP and SIGXFSZ run it from their
// handler (with async-signal-safe calls only) before the process dies of the
// signal. SIGKILL cannot be caught: a kill -9 during an append leaves the
// bytes written so far, as with every mbox-style writer.
//
// Registration and the step it protects are one step under held signals:
// the create functions of the system hold the termination signals
// (TerminationSignalsHeld) from before the create until the removal is
// registered, so a signal can never end the run between the two.
//
// Slots are handed out and given back by the registering code; a full table
// (kCleanupSlots) gives -1, and the action is then simply not registered.

inline constexpr int kCleanupSlots = 64;

// Every registration installs the termination handlers first (a
// registration no signal could carry out would be worth nothing).
//
// Removes the file `name` at an early end. The path is resolved now; below
// a trusted directory the removal goes through its held descriptor. A file
// the open core just created is already registered: its registration is
// taken over and its slot given back.
int addRemovalOnFailure(std::string_view name);
// Cuts `file` back to `bytes` at an early end (the file must stay open while
// registered).
int addTruncationOnFailure(const File& file, std::uint64_t bytes);
// Forgets a registration (the file was handed over or already undone).
void dropCleanup(int slot);
// Forgets the removal registered for the file `name` (it is complete and
// handed over). deleteFile does this itself.
void keepOnFailure(std::string_view name);
// Carries out every registered action once and forgets them.
void runCleanup();
// Installs the handlers for SIGTERM, SIGINT, SIGHUP and SIGXFSZ (once; the
// first registration does it too). A
// handled signal runs the clean-up and then ends the process by that signal.
void installTerminationHandlers();

// Holds the termination signals back while it lives, so that a step made of
// two calls (create a file, register its removal) is never cut in between;
// a signal that arrives meanwhile is handled when the (outermost) guard
// goes. Once installTerminationHandlers has run, the handler itself holds
// the signal back and the guard costs no system call; before, it blocks
// the signals. Nothing inside a guard may wait for a signal.
class TerminationSignalsHeld {
public:
    TerminationSignalsHeld();
    ~TerminationSignalsHeld();
    TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
    TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;

private:
    alignas(8) unsigned char saved_[128];   // the previous signal mask (a sigset_t)
};

// Removes the file `name` of `directory` at an early end (unlinkat through
// the directory's descriptor, which must stay open while registered).
int addRemovalInOnFailure(const Directory& directory, std::string_view name);

}  // namespace qp::platform
