// recipients.hpp - the senders and recipients of a message.
//
// Chooses them from the caller's lists or the header slots, with
// "unknown@unknown" when nothing else is found, so neither list is ever
// empty afterwards; and completes the first sender addresses with the
// default domain (the first LOCALS entry). Called by the processing cycle
// right after scanHeaders, in this order; neither can fail.
//
// firstLocalsEntry is the one reading of "the first LOCALS entry", the
// domain of the system's own addresses and of addresses written without
// one; used here, by the route pass and by delivery-error mail.
#pragma once

#include <string_view>

#include "message/message_context.hpp"
#include "support/str255.hpp"

namespace qp {

// The first entry of MainConfig.locals as written, or `fallback` when the
// list is empty. Loading the main configuration never leaves it empty
// ("localhost" is its default); the fallback covers a run before that.
Str255 firstLocalsEntry(std::string_view fallback);

void buildSenderAndRecipients(MessageContext& context);
void qualifyFirstAddresses(MessageContext& context);

}  // namespace qp
