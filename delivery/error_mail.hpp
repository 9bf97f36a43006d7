// error_mail.hpp - delivery-error messages.
//
// reportDeliveryError marks the pass as failed and writes error messages to
// the postmasters and, when configured, to the given sender: straight into a
// postmaster's mailbox when ERRCFG is empty, otherwise as a new message in
// SPOOLDIR that is routed at once through the ERRCFG section. The routing
// goes back up into the processing cycle through the router that the driver
// hands down with setErrorMailRouter, so nothing here includes the driver.
//
// Called by mailbox delivery (unknown users), the route actions and the end
// of a route pass. Nothing is returned: a destination that cannot be opened
// or written, or a failed message that cannot be read, ends the run
// (log/log.hpp); everything else is a message written.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "support/str255.hpp"
#include "config/main_config.hpp"
#include "message/address.hpp"
#include "message/message_context.hpp"
#include "delivery/layout.hpp"
#include "delivery/outcome.hpp"

namespace qp {

// Routes one error message: the driver's processMessage with the error
// message's section, sender, recipient and file (deleted afterwards, not
// logged, not translated).
using ErrorMailRouter = void (*)(const Str255& config, const AddressList& senders,
                                 const AddressList& recipients, const Str255& messageFile);
void setErrorMailRouter(ErrorMailRouter router);

// Marks the pass as failed and, unless the report hook takes the report
// (delivery/outcome.hpp), writes the error messages.
void reportDeliveryError(MessageContext& context, const Str255& text, FailureKind kind = FailureKind::other);

// The steps of a report, exposed for tests.
//
// One error message for one recipient (a POSTMASTERS entry or the given
// sender's address). `text` is the report's error text, shared by all its
// messages: FILE mode appends a "Message file: " line to it for every copy
// it saves. The text is kept whole, so every saved copy stays named in full.
void sendErrorMessage(MessageContext& context, const Str255& address, bool toPostmaster, std::string& text);

// The envelope line (direct messages only), Date, Message-ID, From, To, Subject, two
// empty lines, the error text, and in FILE mode an empty line and the
// closing line.
void writeErrorHeader(MessageSink& sink, const Str255& from, const Str255& to, std::string_view text,
                      ErrorReport mode, bool direct);

// BODY and HEADER: the "Original message" block with the quoted lines and
// the trailer. FILE: the saved copy of the message (no spool envelope,
// header lines ending in CR LF, body unchanged).
void quoteFailedMessage(MessageSink& sink, const Str255& messageFile, ErrorReport mode);

}  // namespace qp
