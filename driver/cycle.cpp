#include "driver/cycle.hpp"

#include <utility>

#include "support/text.hpp"
#include "config/main_config.hpp"
#include "message/header_scan.hpp"
#include "message/matching.hpp"
#include "message/recipients.hpp"
#include "route/route.hpp"
#include "driver/sources.hpp"

namespace qp {

namespace {

// Three cycles may run at once: a top-level message, its error mail and the
// error mail about that.
constexpr std::uint8_t kMaxNesting = 3;

// Plain data, constant-initialised.
MessageEndHook messageEndHook = nullptr;

RoutePassHook& routePassHook()
{
    static RoutePassHook hook;
    return hook;
}

// Every way out of processMessage, the refusal included, leaves the counter
// as it was found, so the next top-level message starts at depth 1.
class NestingGuard {
public:
    NestingGuard() { ++nestingDepth(); }
    ~NestingGuard() { --nestingDepth(); }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
    bool refused() const { return nestingDepth() > kMaxNesting; }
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
    context.passRecipients.clear();
    for (AddressRecord& recipient : context.recipients) context.passRecipients.push_back(&recipient);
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

std::uint8_t& nestingDepth()
{
    static std::uint8_t depth = 0;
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

void processMessage(const Str255& config, const AddressList& givenSenders, const AddressList& givenRecipients,
                    const Str255& messageFile, bool buildMode, bool killMessages, bool suppressLog,
                    XlatCode encoding, const Str255& subject)
{
    const NestingGuard guard;
    if (guard.refused()) {
        // Nothing is analysed, routed or logged; a refused error message is
        // still removed, or it would lie in the spool directory for ever.
        if (killMessages) {
            Str255 name = messageFile;
            deleteAndClear(name);
        }
        return;
    }
    if (config.empty() || messageFile.empty()) return;

    MessageContext context;
    context.config = config;
    context.givenSenders = &givenSenders;
    context.givenRecipients = &givenRecipients;
    context.messageFile = messageFile;
    context.buildMode = buildMode;
    context.killMessages = killMessages;
    context.suppressLog = suppressLog;
    context.encoding = encoding;
    context.subject = subject;

    context.writeLog = !suppressLog && !sectionIsUnlogged(config);

    analyse(context);
    context.savedHeadersChanged = context.headersChanged;
    routePasses(context);
    if (messageEndHook != nullptr && nestingDepth() == 1) messageEndHook(context);

    // Whatever the passes did: a message whose deliveries all failed has
    // been reported through error mail and the log.
    if (killMessages) deleteAndClear(context.messageFile);
    release(context);
}

}  // namespace qp
