// mailbox.hpp - delivery of the working copy into local POP3 mailboxes.
//
// The special target names (NULL, ALL, *, POSTMASTER, QUILLPOST) and the
// mailbox of a user in the configured layout (its row in config/layouts.hpp
// names it, delivery/layout.hpp writes it); the open-with-retries rule that
// every writer uses is delivery/open_retry.hpp. The route actions resolve
// each target word and deliver to each user it names; error mail writes
// into the postmasters' mailboxes the same way. A destination that cannot
// be opened or written ends the run; an unknown
// user, a mailbox that belongs to another user or is reached through a
// planted link, and a mailbox path too long for the system become
// delivery-error reports, and the other destinations are still served.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.hpp"
#include "support/buffered_file.hpp"
#include "support/str255.hpp"
#include "message/message_context.hpp"
#include "delivery/layout.hpp"
#include "delivery/open_retry.hpp"

namespace qp {

// What a delivery copies and for whom, handed down by the route pass.
struct Delivery {
    MessageContext& context;   // the message being routed (hasFromLine; error reports)
    Str255 workingCopy;        // full name of the working copy (exists, closed)
    Str255 currentFrom;
    Str255 currentTo;
};

// Opens the working copy for a delivery. It is opened before any destination
// is touched, so a copy that cannot be opened (there is none when a TARGET
// line acts before any rule was decided) ends the run with "File error:"
// before a mailbox or spool file has been created or grown.
void openWorkingCopy(BufferedTextFile& copy, const Str255& workingCopy);

// The destination of a message for the mailbox of `user` in the configured
// layout (flushed when `durable`). False with `problem` set when the path
// does not fit 255 bytes: it is never cut into another, shorter path.
[[nodiscard]] bool mailboxDestination(const Str255& user, bool durable, Destination& destination, Str255& problem);

// Delivers the working copy into the mailbox of `user` for the configured
// POP3TYPE, with the envelope From line in front unless the message has one
// (MBOX writes its own "From " line, MAILDIR none). A refused or unusable
// mailbox is reported (FailureKind::other) and nothing is written.
void writeToMailbox(const Str255& user, const Delivery& delivery);

// Whether the files written for this message must reach the disk before
// the run lets the message go: standard input and -k.
bool deliveryIsDurable(const MessageContext& context);

// What one word of a POP3 target names.
enum class TargetKind : std::uint8_t {
    nobody,    // NULL: the copy is dropped
    users,     // the mailboxes of `users`
    unknown,   // nobody known: "Unknown user "shown"."
};
struct UserTargets {
    TargetKind kind = TargetKind::nobody;
    std::vector<Str255> users;   // mailbox owners, in delivery order
    Str255 shown;                // the name as the report shows it
};

// Resolves the special names (NULL, ALL, *, POSTMASTER, QUILLPOST) and the
// known users for one target word; `currentTo` is the pass's recipient
// (for "*"). Touches nothing on disk.
UserTargets resolveUserTargets(const Str255& name, const Str255& currentTo);

// The mailbox of `user` as the configured layout's row names it: the
// mailbox file, or the directory that receives the message files (with its
// separator), in lower case where the row says so. A path longer than 255
// bytes comes back cut; mailboxPathFits tells.
Str255 mailboxPath(const Str255& user);
bool mailboxPathFits(const Str255& user);

}  // namespace qp
