// outcome.hpp - what became of the destinations of a run.
//
// Delivery counts every destination written whole (a mailbox message, a
// spool file, a program that ended with 0) and hands every delivery failure
// through reportDeliveryError, which first offers it to the report hook.
// A front door that reports failures itself (through its exit code) or only
// records them (a dry run) installs a hook that takes the report; without a
// hook every report becomes error mail. Called by delivery, the route
// actions and the front doors. Nothing here fails.
#pragma once

#include <cstdint>

#include "message/message_context.hpp"
#include "support/str255.hpp"

namespace qp {

enum class FailureKind : std::uint8_t {
    unknownUser,   // a POP3 target naming nobody
    other,         // a failed program, a refused destination, no rule applied, ...
};

// Called for every delivery failure before error mail is written; returns
// true when it has taken the report (no error mail is written for it now),
// false to let error mail go out as usual. The pass is marked as failed
// either way.
using DeliveryReportHook = bool (*)(MessageContext& context, const Str255& text, FailureKind kind);
void setDeliveryReportHook(DeliveryReportHook hook);
DeliveryReportHook deliveryReportHook();

// A destination received the whole message.
void noteDelivered();
// How many destinations received the message since the start of the run.
std::uint32_t deliveredCount();

}  // namespace qp
