// actions.hpp - what a rule does once it has matched.
//
// The rule effects that change the message before its working copy is
// written (route aliases, sender masquerading) and the actions a TARGET line
// carries out with the working copy: POP3 delivery, EXEC, the SPOOL family
// and SENDSEM. Called by the route pass only. An action's failure never
// stops the pass: delivery problems become delivery-error reports.
#pragma once

#include <string_view>

#include "message/message_context.hpp"
#include "route/route.hpp"
#include "support/str255.hpp"

namespace qp {

void applyRouteAliases(RoutePass& pass, MessageContext& context);
void masqueradeSenders(RoutePass& pass, MessageContext& context);
void performAction(RoutePass& pass, MessageContext& context, const Str255& target);

// Replaces the first occurrence of `macro` (upper case) in `text`, found
// ignoring case.
void replaceMacro(Str255& text, std::string_view macro, std::string_view replacement);

}  // namespace qp
