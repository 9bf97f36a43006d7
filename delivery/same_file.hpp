// same_file.hpp - whether the message being delivered is itself a mailbox.
//
// A message may be the very mailbox file it is delivered to, whatever the
// spelling that named it: a relative path, "./" or "/./", a letter case of
// its own, a link, standard input read in place. Names cannot tell, so the
// file's identity does (device and inode). An append mailbox (POP3D, MBOX)
// is opened with writing denied to every other open, the message's own
// open included, so a delivery that read the message from that file would
// wait on itself through every retry: the route action gives such a
// delivery a copy of its own first. The message files of the other layouts
// are new files beside it and never meet its lock.
//
// Every append mailbox opened for writing in the run is remembered, so
// that -k never deletes one: a message that is a mailbox it was delivered
// into (or any mailbox written since) stays.
//
// Called by the route actions (the mailbox delivery loop), the append
// backends and the deletion of messages (delivery/group_flush.cpp).
#pragma once

#include <string_view>

#include "platform/platform.hpp"
#include "support/str255.hpp"

namespace qp {

// Whether `source` (a file a delivery would read) is the mailbox file of
// `user` in the configured layout: false for the layouts whose mailbox is
// a directory, when either file is missing, or when they differ.
bool sourceIsMailboxOf(const Str255& user, const Str255& source);

// Notes that this run opened the mailbox file `file`, named `path`, for
// writing.
void noteMailboxWritten(const platform::File& file, const Str255& path);

// Whether the file `name` (as openFile reaches it) is a mailbox this run
// opened for writing, still at that mailbox's name.
bool isMailboxWrittenInRun(std::string_view name);

}  // namespace qp
