#include "driver/cycle.hpp"

#include <utility>

#include "support/text.hpp"
#include "config/main_config.hpp"
#include "message/header_scan.hpp"
#include "message/matching.hpp"
#include "message/recipients.hpp"
#include "delivery/group_flush.hpp"
#include "route/route.hpp"
#include "driver/sources.hpp"

namespace qp {

namespace {

// Three cycles may run at once: a top-level message, its error mail and the
// error mail about that.
constexpr std::uint8_t kMaxNesting = 3;

// Plain data, constant-initialised.
MessageEndHook messageEndHook = nullptr;
std::uint8_t depth = 0;

RoutePassHook& routePassHook()
{
    static RoutePassHook hook;
    return hook;
}

// Every way out of processMessage, the refusal included, leaves the counter
// as it was found, so the next top-level message starts at depth 1.
class NestingGuard {
public:
    NestingGuard() { ++depth; }
    ~NestingGuard() { --depth; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
    bool refused() const { return depth > kMaxNesting; }
};

void runRoutePass(MessageContext& context)
{
    // A copy, so that a pass which replaces the hook does not destroy the
    // function that is running.
    const RoutePassHook hook = routePassHook();
    if (hook) {
        hook(context);
        return;
    }
    routeMessage(context);
}

// Entries written in the main configuration are stored upper-cased; those
// from a list file as written, so only their upper-case ones can be equal.
bool sectionIsUnlogged(const Str255& config)
{
    const Str255 section = upperStr(config);
    for (const std::string& entry : mainConfig().noLog) {
        if (entry == section.view()) return true;
    }
    return false;
}

void analyse(MessageContext& context)
{
    const AliasGroups& aliases = mainConfig().aliases;
    scanHeaders(context);
    buildSenderAndRecipients(context);
    qualifyFirstAddresses(context);
    // Not an error: whether a recipient was rewritten changes nothing here.
    (void)applyAliases(aliases, context.recipients);
    applyAliasesToHeaders(context, aliases);
}

void routePasses(MessageContext& context)
{
    if (context.recipientsGiven) {
        // One pass per given recipient, each starting from the header state
        // the analysis left, so one pass's rewrites do not mark the next.
        for (AddressRecord& recipient : context.recipients) {
            context.headersChanged = context.savedHeadersChanged;
            context.passRecipients.assign(1, &recipient);
            runRoutePass(context);
        }
        return;
    }
    context.passRecipients.selectAll();
    runRoutePass(context);
}

void release(MessageContext& context)
{
    // The view only points into `recipients`; drop it before the records go.
    context.passRecipients.clear();
    for (HeaderSlot& slot : context.headers) listClear(slot.addresses);
    listClear(context.senders);
    listClear(context.recipients);
}

}  // namespace

std::uint8_t nestingDepth()
{
    return depth;
}

void setMessageEndHook(MessageEndHook hook)
{
    messageEndHook = hook;
}

void setRoutePassHook(RoutePassHook hook)
{
    routePassHook() = std::move(hook);
}

MessageRequest errorMessageRequest(const Str255& config, const AddressList& senders, const AddressList& recipients,
                                   const Str255& messageFile)
{
    MessageRequest request;
    request.config = config;
    request.givenSenders = &senders;
    request.givenRecipients = &recipients;
    request.messageFile = messageFile;
    request.killMessages = true;
    request.suppressLog = true;
    request.encoding = kXlatNone;
    return request;
}

void processMessage(const MessageRequest& request)
{
    const NestingGuard guard;
    if (guard.refused()) {
        // Nothing is analysed, routed or logged; a refused error message is
        // still removed, or it would lie in the spool directory for ever.
        if (request.killMessages) {
            Str255 name = request.messageFile;
            deleteAndClear(name);
        }
        return;
    }
    if (request.config.empty() || request.messageFile.empty()) return;
    // An error message is delivered and deleted on its own, inside the
    // cycle of the message it is about.
    const DeliveryGroupPause pause(depth > 1);

    MessageContext context;
    context.config = request.config;
    context.givenSenders = request.givenSenders;
    context.givenRecipients = request.givenRecipients;
    context.messageFile = request.messageFile;
    context.buildMode = request.buildMode;
    context.killMessages = request.killMessages;
    context.suppressLog = request.suppressLog;
    context.encoding = request.encoding;
    context.subject = request.subject;

    context.writeLog = !request.suppressLog && !sectionIsUnlogged(request.config);

    analyse(context);
    context.savedHeadersChanged = context.headersChanged;
    routePasses(context);
    if (messageEndHook != nullptr && depth == 1) messageEndHook(context);

    // Whatever the passes did: a message whose deliveries all failed has
    // been reported through error mail and the log. In a batch it goes once
    // the deliveries held for it are flushed and published.
    if (request.killMessages) {
        deleteWhenFlushed(context.messageFile.view());
        context.messageFile.clear();
    }
    release(context);
}

}  // namespace qp
