// route.hpp - the route pass.
//
// routeMessage evaluates the section named by context.config for the
// recipients in context.passRecipients.
#pragma once

#include "message/message_context.hpp"

namespace qp {

void routeMessage(MessageContext& context);

}  // namespace qp
