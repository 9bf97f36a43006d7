// error_mail.hpp - delivery-error messages.
//
// reportDeliveryError marks the pass as failed and writes error messages to
// the postmasters and, when configured, to the given sender: straight into a
// postmaster's mailbox when ERRCFG is empty, otherwise as a new message in
// SPOOLDIR that is routed at once through the ERRCFG section. The routing
// goes back up into the processing cycle through the router that the driver
// hands down with setErrorMailRouter, so nothing here includes the driver.
#pragma once

#include "message/address.hpp"
#include "message/message_context.hpp"
#include "support/str255.hpp"

namespace qp {

// Routes one error message: the driver's processMessage with the error
// message's section, sender, recipient and file (deleted afterwards, not
// logged, not translated).
using ErrorMailRouter = void (*)(const Str255& config, const AddressList& senders,
                                 const AddressList& recipients, const Str255& messageFile);
void setErrorMailRouter(ErrorMailRouter router);

void reportDeliveryError(MessageContext& context, const Str255& text);

}  // namespace qp
