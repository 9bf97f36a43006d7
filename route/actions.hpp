// actions.hpp - what a rule does once it has matched.
//
// The rule effects that change the message before its working copy is
// written (route aliases, sender masquerading) and the actions a TARGET line
// carries out with the working copy: POP3 delivery, EXEC, the SPOOL family
// and SENDSEM. Called by the route pass only. An action's failure never
// stops the pass: delivery problems become delivery-error reports. Every
// action reaches the world through the pass's RouteEffects and tells its
// observer what the rule effects rewrote and what each POP3 word names.
// A POP3 delivery whose source is the message itself, when the message is
// that very mailbox file (delivery/same_file.hpp), is made from a working
// copy of its own, kept for the rest of the rule.
#pragma once

#include <cstdint>
#include <string_view>

#include "message/message_context.hpp"
#include "route/route.hpp"
#include "support/str255.hpp"

namespace qp {

void applyRouteAliases(RoutePass& pass, MessageContext& context);
void masqueradeSenders(RoutePass& pass, MessageContext& context);
void performAction(RoutePass& pass, MessageContext& context, const Str255& target);

// The user names of a POP3 target into pass.targetNames (emptied first):
// words as written, and the lines of the list file of each "%" word. Empty
// words are skipped; a target read from a route file has none, its blanks
// being collapsed and trimmed.
void loadTargetNames(RoutePass& pass, const Str255& target);

// The delivery-error text for a program that failed with `rc` (the result of
// runProgram, not 0): "External program "P" exec error. Rc = N" CR LF and the
// system text, or "External program "P" error. Rc = N", cut at 255 bytes
// and without a line end at its end.
Str255 programErrorText(const Str255& program, std::uint32_t rc);


}  // namespace qp
