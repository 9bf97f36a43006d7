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

constexpr int kOpenAttempts = 20;
constexpr std::uint32_t kPauseBaseMs = 500;
constexpr std::uint32_t kPauseSpreadMs = 1000;
constexpr std::uint32_t kLockPollMs = 5;

// Plain pointer, constant-initialised: no constructor runs before main.
RetryPause retryPause = nullptr;

// One attempt: the existing file with writing denied to others, or, when it
// is missing, a new file that denies nothing. Creation is create-only-if-new,
// so a file another process made in between is never truncated; it is opened
// as an existing file instead.
// `in`, when given, is the open directory `name` is an entry of.
ErrorCode openOnce(const platform::Directory* in, std::string_view name, platform::OpenAction action,
                   platform::OpenMode mode, platform::File& file)
{
    return in != nullptr ? in->openFileIn(name, action, mode, file) : platform::openFile(name, action, mode, file);
}

// `created` tells whether the attempt made the file.
// `lockWaitMs`: how long a lock held elsewhere may be waited for.
ErrorCode openAttempt(platform::File& file, std::string_view name, bool append, const platform::Directory* in,
                      bool& created, std::uint32_t lockWaitMs = 0)
{
    created = false;
    platform::OpenMode existing{platform::Access::writeOnly, platform::Share::denyWrite, append};
    existing.lockWaitMs = lockWaitMs;
    ErrorCode rc = openOnce(in, name, platform::OpenAction::openExisting, existing, file);
    if (rc != platform::kFileNotFound) return rc;

    platform::OpenMode fresh{platform::Access::readWrite, platform::Share::denyNone, append};
    fresh.lockWaitMs = lockWaitMs;
    rc = openOnce(in, name, platform::OpenAction::createNew, fresh, file);
    if (rc != platform::kFileExists) {
        created = rc == platform::kNoError;
        return rc;
    }
    return openOnce(in, name, platform::OpenAction::openExisting, existing, file);
}

// The pause after a failed attempt. While another writer holds the file the
// pause is spent trying again every few milliseconds; true when one of
// those tries opened it.
bool pauseBeforeRetry(platform::File& file, std::string_view name, bool append, ErrorCode& rc,
                      const platform::Directory* in, bool& created)
{
    const std::uint32_t ms = kPauseBaseMs + randomBelow(kPauseSpreadMs);
    if (retryPause != nullptr) {
        retryPause(ms);
        return false;
    }
    if (rc != platform::kSharingViolation) {
        platform::sleepMilliseconds(ms);
        return false;
    }
    // While the file is locked the attempt itself waits on the lock for the
    // rest of the pause, and goes on as soon as the holder lets go; other
    // failures are tried again every few milliseconds.
    const std::uint32_t started = platform::millisecondCounter();
    for (;;) {
        const std::uint32_t spent = platform::millisecondCounter() - started;
        if (spent >= ms) return false;
        if (rc == platform::kSharingViolation) {
            rc = openAttempt(file, name, append, in, created, ms - spent);
        } else {
            platform::sleepMilliseconds(std::min(kLockPollMs, ms - spent));
            rc = openAttempt(file, name, append, in, created);
        }
        if (rc == platform::kNoError) return true;
    }
}

Str255 localPart(const Str255& address)
{
    const std::string_view text = address.view();
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos) return Str255();
    return Str255(text.substr(0, at));
}

std::string lowerCase(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The mailbox path as a whole text, before any cut.
std::string fullMailboxPath(const Str255& user)
{
    const MainConfig& config = mainConfig();
    const LayoutRow& row = layoutOf(config.pop3Type);
    std::string path = config.mailDir.str();
    path += row.lowerCaseNames ? lowerCase(user.view()) : user.str();
    if (row.directory) {
        const char separator = separatorOf(config.mailDir.view());
        if (path.empty() || !isSeparator(path.back())) path += separator;
    }
    return path;
}

}  // namespace

void setRetryPause(RetryPause pause)
{
    retryPause = pause;
}

namespace {

// The attempts from `firstAttempt` on; `rc` is the result of the attempt
// before it (when there was one).
void retryOpen(const platform::Directory* in, std::string_view entry, platform::File& file, const Str255& name,
               bool append, int firstAttempt, ErrorCode rc, bool& created)
{
    if (firstAttempt > 1 && pauseBeforeRetry(file, entry, append, rc, in, created)) return;
    for (int attempt = firstAttempt; attempt <= kOpenAttempts; ++attempt) {
        rc = openAttempt(file, entry, append, in, created);
        if (rc == platform::kNoError) return;
        if (pauseBeforeRetry(file, entry, append, rc, in, created)) return;
    }
    fatalIoError(std::string("Cannot open file ") + name.str(), rc);
}

}  // namespace

void openWithRetry(platform::File& file, const Str255& name, bool append)
{
    bool created = false;
    retryOpen(nullptr, name.view(), file, name, append, 1, platform::kNoError, created);
}

ErrorCode openFirstAttempt(platform::File& file, const Str255& name, bool& created)
{
    return openAttempt(file, name.view(), false, nullptr, created);
}

void openAfterFirstAttempt(platform::File& file, const Str255& name, ErrorCode first, bool& created)
{
    retryOpen(nullptr, name.view(), file, name, false, 2, first, created);
}

void openWithRetryIn(const platform::Directory& directory, std::string_view entry, platform::File& file,
                     const Str255& name, bool append)
{
    bool created = false;
    retryOpen(&directory, entry, file, name, append, 1, platform::kNoError, created);
}

void openWithRetryIn(const platform::Directory& directory, std::string_view entry, platform::File& file,
                     const Str255& name, bool append, bool& created)
{
    retryOpen(&directory, entry, file, name, append, 1, platform::kNoError, created);
}

void openWorkingCopy(BufferedTextFile& copy, const Str255& workingCopy)
{
    // An empty name would open standard input.
    if (workingCopy.empty()) fatalIoError("", platform::kFileNotFound);
    fatalIoError("", copy.openBuffered(workingCopy.view(), BufferedMode::processDefault));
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
        (void)copy.closeBuffered();
        reportDeliveryError(delivery.context, problem, FailureKind::other);
        return;
    }
    destination.envelope = !delivery.context.hasFromLine;
    destination.sender = delivery.currentFrom;
    MailboxWriter writer(destination);
    if (!writer.open(problem)) {
        (void)copy.closeBuffered();
        reportDeliveryError(delivery.context, problem, FailureKind::other);
        return;
    }
    writer.copyFrom(copy);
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

void deliverToUser(const Str255& name, const Delivery& delivery)
{
    const UserTargets targets = resolveUserTargets(name, delivery.currentTo);
    if (targets.kind == TargetKind::unknown) {
        reportDeliveryError(delivery.context, Str255("Unknown user \"") + targets.shown.view() + "\".",
                            FailureKind::unknownUser);
        return;
    }
    for (const Str255& user : targets.users) writeToMailbox(user, delivery);
}

}  // namespace qp
