// cycle.hpp - one message from start to end.
//
// processMessage analyses the message, runs its route passes (one per given
// recipient, or one for all), deletes the file when asked (in a batch once
// the deliveries held for it are flushed: delivery/group_flush.hpp) and
// releases what the analysis built. At most three cycles run at once (error mail is routed
// from inside a pass); a fourth is refused.
//
// Called by the message sources, once by the entry sequence in -w mode, and
// by the error-mail path for each error message. Returns nothing: fatal
// errors of the analysis or the passes end the run, delivery problems are
// handled inside the passes. The depth counter is the cycle's own: it is
// read from outside, never written.
#pragma once

#include <cstdint>
#include <functional>

#include "codepage/codepage.hpp"
#include "message/address.hpp"
#include "message/message_context.hpp"
#include "support/str255.hpp"

namespace qp {

// What one cycle is asked to do; the fields become the inputs of its
// MessageContext. An empty config or messageFile makes the cycle do nothing.
struct MessageRequest {
    Str255 config;                                 // the route-file section, as given
    const AddressList* givenSenders = nullptr;     // the caller's; null: none given
    const AddressList* givenRecipients = nullptr;  // the caller's; null: none given
    Str255 messageFile;
    bool buildMode = false;
    bool killMessages = false;  // delete the message file afterwards
    bool suppressLog = false;
    XlatCode encoding = kXlatAbsent;
    Str255 subject;
};

void processMessage(const MessageRequest& request);

// The request for an error message handed back by delivery: routed in the
// section `config`, deleted afterwards, never logged and never translated.
MessageRequest errorMessageRequest(const Str255& config, const AddressList& senders, const AddressList& recipients,
                                   const Str255& messageFile);

// The number of cycles running now (0 outside any cycle).
std::uint8_t nestingDepth();

// Called when a top-level cycle (depth 1, not an error message) has run its
// passes, before the message file is deleted: a front door that held the
// delivery reports of the message decides about them here, while the
// message can still be quoted. nullptr: nothing is called.
using MessageEndHook = void (*)(MessageContext& context);
void setMessageEndHook(MessageEndHook hook);

// Replaces the route pass (nullptr restores routeMessage): the LMTP door
// probes its recipients and delivers through it, and tests watch the passes.
using RoutePassHook = std::function<void(MessageContext&)>;
void setRoutePassHook(RoutePassHook hook);

}  // namespace qp
