// recipients.hpp - the senders and recipients of a message.
//
// Chooses them from the caller's lists or the header slots, with
// "unknown@unknown" when nothing else is found, so neither list is ever
// empty afterwards; and completes the first sender addresses with the
// default domain (the first LOCALS entry). Called by the processing cycle
// right after scanHeaders, in this order; neither can fail.
#pragma once

#include "message/message_context.hpp"

namespace qp {

void buildSenderAndRecipients(MessageContext& context);
void qualifyFirstAddresses(MessageContext& context);

}  // namespace qp
