#include "delivery/mailbox.hpp"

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
constexpr std::string_view kMessageSeparator = "\r\n\r\n";

// Plain pointer, constant-initialised: no constructor runs before main.
RetryPause retryPause = nullptr;

void pauseBeforeRetry()
{
    const std::uint32_t ms = kPauseBaseMs + randomBelow(kPauseSpreadMs);
    if (retryPause != nullptr) {
        retryPause(ms);
        return;
    }
    platform::sleepMilliseconds(ms);
}

// One attempt: the existing file with writing denied to others, or, when it
// is missing, a new file that denies nothing. Creation is create-only-if-new,
// so a file another process made in between is never truncated; it is opened
// as an existing file instead.
ErrorCode openAttempt(platform::File& file, std::string_view name)
{
    const platform::OpenMode existing{platform::Access::writeOnly, platform::Share::denyWrite};
    ErrorCode rc = platform::openFile(name, platform::OpenAction::openExisting, existing, file);
    if (rc != platform::kFileNotFound) return rc;

    const platform::OpenMode created{platform::Access::readWrite, platform::Share::denyNone};
    rc = platform::openFile(name, platform::OpenAction::createNew, created, file);
    if (rc != platform::kFileExists) return rc;
    return platform::openFile(name, platform::OpenAction::openExisting, existing, file);
}

// A write that stores fewer bytes than given lost data just as a failed one.
void writeAllOrDie(platform::File& file, const char* bytes, std::size_t size)
{
    std::size_t written = 0;
    const ErrorCode rc = file.write(bytes, size, written);
    fatalIoError("", rc);
    if (written != size) fatalIoError("", platform::kDiskFull);
}

// A destination whose close fails may not hold the message.
void closeOrDie(platform::File& file)
{
    fatalIoError("", file.close());
}

bool isKnownUser(const Str255& upperName)
{
    for (const std::string& entry : mainConfig().users) {
        if (upperStr(entry) == upperName) return true;
    }
    return false;
}

Str255 localPart(const Str255& address)
{
    const std::string_view text = address.view();
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos) return Str255();
    return Str255(text.substr(0, at));
}

}  // namespace

void setRetryPause(RetryPause pause)
{
    retryPause = pause;
}

void openWithRetry(platform::File& file, const Str255& name)
{
    ErrorCode rc = platform::kNoError;
    for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
        rc = openAttempt(file, name.view());
        if (rc == platform::kNoError) return;
        pauseBeforeRetry();
    }
    fatalIoError(std::string("Cannot open file ") + name.str(), rc);
}

Str255 createMailboxMessageFile(platform::File& file, const Str255& user)
{
    Str255 dir = mainConfig().mailDir + user.view();
    // The directory usually exists already; anything worse shows up when
    // the unique name is made in it.
    (void)platform::createDirectory(dir.view());
    addBackslash(dir);
    return makeUniqueFile(dir, ".MSG", file);
}

void openWorkingCopy(BufferedTextFile& copy, const Str255& workingCopy)
{
    // An empty name would open standard input.
    if (workingCopy.empty()) fatalIoError("", platform::kFileNotFound);
    fatalIoError("", copy.openBuffered(workingCopy.view(), BufferedMode::processDefault));
}

void copyWorkingCopy(platform::File& destination, BufferedTextFile& copy, bool withEnvelope)
{
    if (withEnvelope) {
        const Str255 envelope = envelopeFromLine();
        writeAllOrDie(destination, envelope.data(), envelope.size());
    }
    // Raw blocks through the copy's own buffer: one pass, memory independent
    // of the message size, bytes unchanged.
    char* block = copy.rawBuffer();
    for (;;) {
        std::size_t got = 0;
        fatalIoError("", copy.rawFile().read(block, kBufferSize, got));
        if (got == 0) break;
        writeAllOrDie(destination, block, got);
    }
    (void)copy.closeBuffered();
}

void writeToMailbox(const Str255& user, const Delivery& delivery)
{
    const MainConfig& config = mainConfig();
    BufferedTextFile copy;
    openWorkingCopy(copy, delivery.workingCopy);
    platform::File mailbox;
    Str255 messageFile;
    if (config.pop3Type == Pop3Type::POP3D) {
        openWithRetry(mailbox, config.mailDir + user.view());
        std::uint64_t size = 0;
        fatalIoError("", mailbox.size(size));
        if (size != 0) {
            fatalIoError("", mailbox.seekToEnd());
            writeAllOrDie(mailbox, kMessageSeparator.data(), kMessageSeparator.size());
        }
    } else {
        messageFile = createMailboxMessageFile(mailbox, user);
    }
    copyWorkingCopy(mailbox, copy, !delivery.context.hasFromLine);
    closeOrDie(mailbox);
    if (!messageFile.empty()) platform::keepOnFailure(messageFile.view());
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
        for (const std::string& entry : config.users) targets.users.emplace_back(entry);
        return targets;
    }
    if (upper == "*") {
        // The recipient's local part; NULL and ALL are not special here.
        targets.shown = localPart(currentTo);
        upper = upperStr(targets.shown);
    }
    if (isKnownUser(upper)) {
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
    const MainConfig& config = mainConfig();
    Str255 path = config.mailDir + user.view();
    if (config.pop3Type != Pop3Type::POP3D) addBackslash(path);
    return path;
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
