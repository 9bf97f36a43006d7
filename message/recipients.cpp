// recipients.cpp - choosing the senders and recipients of a message.
#include "message/recipients.hpp"

#include "config/main_config.hpp"

namespace qp {

namespace {

// Picks a message's senders and recipients, then completes bare addresses with a domain. A
// non-empty list from the caller wins over the scanned headers, and a placeholder fills a list
// that is still empty. The qualifying step works on the chosen senders, so it has to run after the
// choice.
bool isEmpty(const AddressList* list)
{
    return list == nullptr || list->empty();
}

// Only an address with no "@" at all changes: "ann" with domain "localhost" becomes
// "ann@localhost", and a second call leaves it so.
void qualify(AddressRecord& record, std::string_view domain)
{
    if (record.address.view().find('@') != std::string_view::npos) return;
    record.address.append("@");
    record.address.append(domain);
}

}  // namespace

Str255 firstLocalsEntry(std::string_view fallback)
{
    const TextList& locals = mainConfig().locals;
    return locals.empty() ? Str255(fallback) : Str255(locals.front());
}

void buildSenderAndRecipients(MessageContext& context)
{
    context.recipientsGiven = false;

    if (!isEmpty(context.givenSenders)) {
        copyAddresses(context.senders, *context.givenSenders);
    } else {
        copyAddresses(context.senders, context.header(HeaderKind::resentFrom).addresses);
        // From: counts only when Resent-From: gave no address; the two are not merged.
        if (context.senders.empty()) copyAddresses(context.senders, context.header(HeaderKind::from).addresses);
    }
    // The placeholder already holds an "@", so qualify leaves it as it is.
    if (context.senders.empty()) parseAddressList(context.senders, "unknown@unknown");

    if (!isEmpty(context.givenRecipients)) {
        context.recipientsGiven = true;
        copyAddresses(context.recipients, *context.givenRecipients);
    } else {
        copyAddresses(context.recipients, context.header(HeaderKind::resentTo).addresses);
        // Without Resent-To: the other recipient headers all count, in this
        // order.
        if (context.recipients.empty()) {
            for (HeaderKind kind : {HeaderKind::xDeliverTo, HeaderKind::received, HeaderKind::to, HeaderKind::cc}) {
                copyAddresses(context.recipients, context.header(kind).addresses);
            }
        }
    }
    if (context.recipients.empty()) parseAddressList(context.recipients, "unknown@unknown");
}

void qualifyFirstAddresses(MessageContext& context)
{
    // LOCALS is never empty once the configuration is loaded; its default
    // stands in should it be.
    const Str255 domainText = firstLocalsEntry("localhost");
    // This view points into domainText, which must stay alive while it is used.
    const std::string_view domain = domainText.view();

    if (!context.senders.empty()) qualify(context.senders.front(), domain);

    AddressList& resentFrom = context.header(HeaderKind::resentFrom).addresses;
    if (!resentFrom.empty()) {
        qualify(resentFrom.front(), domain);
        // With a Resent-From: address present, From: and Reply-To: stay as written.
        return;
    }
    for (HeaderKind kind : {HeaderKind::from, HeaderKind::replyTo}) {
        AddressList& addresses = context.header(kind).addresses;
        if (!addresses.empty()) qualify(addresses.front(), domain);
    }
}

}  // namespace qp
