#include "delivery/mailbox.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/buffered_file.hpp"
#include "support/system.hpp"
#include "support/text.hpp"
#include "log/log.hpp"
#include "config/main_config.hpp"
#include "compose/time_stamps.hpp"
#include "delivery/error_mail.hpp"
#include "delivery/outcome.hpp"

namespace qp {
namespace {

Str255 localPart(const Str255& address)
{
    const std::string_view text = address.view();
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos) return Str255();
    return Str255(text.substr(0, at));
}

// The mailbox path as a whole text, before any cut.
std::string fullMailboxPath(const Str255& user)
{
    const MainConfig& config = mainConfig();
    const LayoutRow& row = layoutOf(config.pop3Type);
    std::string path = config.mailDir.str();
    path += mailboxName(row, user.view());
    if (row.mailboxIsDirectory) {
        const char separator = separatorOf(config.mailDir.view());
        if (path.empty() || !isSeparator(path.back())) path += separator;
    }
    return path;
}

}  // namespace

void openWorkingCopy(BufferedTextFile& copy, const Str255& workingCopy)
{
    // An empty name would open standard input.
    if (workingCopy.empty()) fatalIoError("", platform::kFileNotFound);
    checkIo("", copy.openBuffered(workingCopy.view(), BufferedMode::processDefault));
}

bool deliveryIsDurable(const MessageContext& context)
{
    return context.killMessages;
}

bool mailboxDestination(const Str255& user, bool durable, Destination& destination, Str255& problem)
{
    const LayoutRow& row = layoutOf(mainConfig().pop3Type);
    if (!mailboxPathFits(user)) {
        problem = Str255("Mailbox path too long: ") + fullMailboxPath(user);
        return false;
    }
    destination = Destination{};
    destination.storage = row.storage;
    destination.path = mailboxPath(user);
    destination.durable = durable;
    destination.mailbox = true;
    return true;
}

void writeToMailbox(const Str255& user, const Delivery& delivery)
{
    BufferedTextFile copy;
    openWorkingCopy(copy, delivery.workingCopy);
    Destination destination;
    Str255 problem;
    if (!mailboxDestination(user, deliveryIsDurable(delivery.context), destination, problem)) {
        // The working copy was only read; the failure that matters is the
        // one reported next.
        (void)copy.closeBuffered();
        reportDeliveryError(delivery.context, problem, FailureKind::other);
        return;
    }
    destination.envelope = !delivery.context.hasFromLine;
    destination.sender = delivery.currentFrom;
    MailboxWriter writer(destination);
    if (!writer.open(problem)) {
        // As above: a read-only copy, and the refusal is what is reported.
        (void)copy.closeBuffered();
        reportDeliveryError(delivery.context, problem, FailureKind::other);
        return;
    }
    writer.copyFrom(copy);
    // Not an error (a failing commit ends the run): the name of the file
    // that holds the message, which a mailbox delivery does not quote.
    (void)writer.commit();
    noteDelivered();
}

UserTargets resolveUserTargets(const Str255& name, const Str255& currentTo)
{
    const MainConfig& config = mainConfig();
    UserTargets targets;
    targets.shown = name;
    Str255 upper = upperStr(name);
    if (upper == "NULL") return targets;
    targets.kind = TargetKind::users;
    if (upper == "ALL") {
        for (const std::string& entry : localUsers()) targets.users.emplace_back(entry);
        return targets;
    }
    if (upper == "*") {
        // The recipient's local part; NULL and ALL are not special here.
        targets.shown = localPart(currentTo);
        upper = upperStr(targets.shown);
    }
    if (isLocalUser(upper.view())) {
        // The mailbox is named by the upper-cased form; the platform finds an
        // existing mailbox in any letter case.
        targets.users.push_back(upper);
        return targets;
    }
    if (upper == "POSTMASTER" || upper == "QUILLPOST") {
        for (const std::string& entry : config.postmasters) targets.users.emplace_back(entry);
        return targets;
    }
    targets.kind = TargetKind::unknown;
    return targets;
}

Str255 mailboxPath(const Str255& user)
{
    return Str255(fullMailboxPath(user));
}

bool mailboxPathFits(const Str255& user)
{
    return fullMailboxPath(user).size() <= Str255::capacity;
}

}  // namespace qp
