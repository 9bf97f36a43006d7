// working_copy.hpp - the message as the actions of a rule deliver it.
//
// writeWorkingCopy writes a new file in SPOOLDIR (a unique name of digits):
// for a received message the message file without its spool envelope, with
// the header fields that routing changed written anew and with its text
// entities translated part by part (compose/mime_copy.hpp: every other byte
// stays); in build mode a new header made from the command line followed by
// the text file as the body. Called by the route pass for every
// rule that applies. Every open, read or write failure ends the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codepage/codepage.hpp"
#include "message/address.hpp"
#include "message/message_context.hpp"
#include "support/str255.hpp"

namespace qp {

// Writes the working copy of context.messageFile and returns its name; sets
// context.size to the copy's length. The copy translates as
// context.copyPlan says (set by the route pass); without one, `translation`
// (kNoTable: none) applies to every text entity that declares one of the
// three pages, US-ASCII or no charset. Text entities are found and
// translated part by part (compose/mime_copy.hpp); `targetPage` is the
// table's target and is not needed beside it.
Str255 writeWorkingCopy(MessageContext& context, TableNumber translation, CodePage targetPage);

// The size of the raw reads that feed a translated body into the MIME copy:
// 64 KiB (0 restores it); smaller only to show that the copy's bytes do not
// depend on where the reads end (writes testSeams().bodyReadSize).
void setBodyReadSize(std::size_t bytes);

// Whether the working copy for `translation` would hold exactly the bytes
// of the message file: a received message without spool envelope, no field
// written anew and no translation.
bool copyEqualsMessage(const MessageContext& context, TableNumber translation);

// The working copy for a rule whose actions only read it: the message file
// itself when the copy would equal it (context.size := the message's size),
// else a new copy as writeWorkingCopy writes it. A caller that gets
// context.messageFile back must neither change nor delete that file, nor
// deliver it into itself: a message that is the mailbox a rule writes to
// gets a copy of its own from the route action first.
Str255 readOnlyWorkingCopy(MessageContext& context, TableNumber translation, CodePage targetPage);

}  // namespace qp
