// mailbox.hpp - delivery of the working copy into local POP3 mailboxes.
//
// The special target names (NULL, ALL, *, POSTMASTER, QUILLPOST), the
// mailbox of a user in the configured layout (delivery/layout.hpp writes
// it), and the open-with-retries rule that every writer of delivery files
// and error messages uses. Called by the route actions and by error mail. A
// destination that cannot be opened or written ends the run; an unknown
// user, a mailbox that belongs to another user or is reached through a
// planted link, and a mailbox path too long for the system become
// delivery-error reports, and the other destinations are still served.
#pragma once

#include <cstdint>
#include <vector>

#include "delivery/layout.hpp"
#include "message/message_context.hpp"
#include "platform/platform.hpp"
#include "support/buffered_file.hpp"
#include "support/str255.hpp"

namespace qp {

// What a delivery copies and for whom, handed down by the route pass.
struct Delivery {
    MessageContext& context;   // the message being routed (hasFromLine; error reports)
    Str255 workingCopy;        // full name of the working copy (exists, closed)
    Str255 currentFrom;
    Str255 currentTo;
};

// Opens `name` for writing, positioned at its start, creating it when it does
// not exist (never truncating a file another process created meanwhile);
// 20 attempts 0.5 to 1.5 s apart, then the fatal "Cannot open file " + name.
// A create that loses the race against another process's create is
// followed at once, within the same attempt, by one more open of the
// existing file. The pause after an attempt that met a sharing lock is
// spent trying again every few milliseconds, so a writer goes on as soon
// as the file is free; the attempts and the time before the fatal error
// stay the same. `append`: every write goes to the end (O_APPEND).
void openWithRetry(platform::File& file, const Str255& name, bool append = false);
// openWithRetry in two steps, for a caller that looks at the name only when
// the first attempt failed: the first attempt alone (no pause, no fatal
// error), then, after a failed one, the pause and the other 19 attempts.
// `created` tells whether the attempt that opened the file made it.
[[nodiscard]] ErrorCode openFirstAttempt(platform::File& file, const Str255& name, bool& created);
void openAfterFirstAttempt(platform::File& file, const Str255& name, ErrorCode first, bool& created);
// The same for the entry `entry` of an open directory; `name` is the path
// the error text shows.
void openWithRetryIn(const platform::Directory& directory, std::string_view entry, platform::File& file,
                     const Str255& name, bool append = false);
// The same, telling in `created` whether the attempt that opened the file
// made it.
void openWithRetryIn(const platform::Directory& directory, std::string_view entry, platform::File& file,
                     const Str255& name, bool append, bool& created);

// The pause after a failed attempt (500 to 1499 ms). Tests hand in their own
// so that twenty failures take no time; null restores the real sleep.
using RetryPause = void (*)(std::uint32_t milliseconds);
void setRetryPause(RetryPause pause);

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

// The mailbox of `user` as the configured layout names it: the mailbox
// file, or the directory that receives the message files (with its
// separator). MAILDIR and MBOX name mailboxes in lower case. A path longer
// than 255 bytes comes back cut; mailboxPathFits tells.
Str255 mailboxPath(const Str255& user);
bool mailboxPathFits(const Str255& user);

// One word of a POP3 target: resolves the special names and delivers, or
// reports "Unknown user "NAME"." through reportDeliveryError.
void deliverToUser(const Str255& name, const Delivery& delivery);

}  // namespace qp
