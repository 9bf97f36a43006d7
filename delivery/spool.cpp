#include "delivery/spool.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/ownership.hpp"
#include "support/text.hpp"
#include "log/log.hpp"
#include "delivery/error_mail.hpp"
#include "support/file_being_written.hpp"
#include "delivery/outcome.hpp"

namespace qp {
namespace {

constexpr std::string_view kIndexList = "INDEX.LST";
constexpr std::string_view kLineEnd = "\r\n";
// The longest name a unique message file gets: 8 digits and ".MSG".
constexpr std::size_t kUniqueNameBytes = 12;

// Fields of an index line come from the message (the -f and -t addresses):
// every control character becomes a blank, so a field can never end the
// line or start a forged one.
Str255 cleanField(const Str255& field)
{
    Str255 clean = field;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        const auto byte = static_cast<unsigned char>(clean[i]);
        if (byte < 0x20 || byte == 0x7F) clean[i] = ' ';
    }
    return clean;
}

// The message file is already in place under its final name: when its
// index line cannot be written the delivery failed as a whole, so the file
// goes again and the run ends as for any failed write.
[[noreturn]] void failIndex(const MailboxWriter& message, ErrorCode code)
{
    // Should the removal fail, the removal registered for an early end
    // tries again on the fatal path that follows.
    (void)message.directory().removeIn(message.fileNameInDirectory());
    fatalIoError("", code == platform::kNoError ? platform::kDiskFull : code);
}

// One line appended to INDEX.LST in one write (O_APPEND, with writing denied
// to other writers) in the directory the message went to; a write that
// stores only part of it is cut back.
void appendIndexLine(const MailboxWriter& message, const Str255& dir, const Str255& line, bool durable)
{
    const platform::Directory& home = message.directory();
    platform::File index;
    bool created = false;
    OpenTarget target = OpenTarget::in(home, kIndexList, dir + kIndexList);
    target.append = true;
    openWithRetry(index, target, created);
    noteFileBeingWritten((dir + kIndexList).view());
    std::uint64_t size = 0;
    ErrorCode rc = index.size(size);
    if (rc != platform::kNoError) failIndex(message, rc);
    const int slot = platform::addTruncationOnFailure(index, size);
    rc = index.writeAll(line.data(), line.size());
    if (rc == platform::kNoError && durable) rc = index.sync();
    // The hold keeps a way to cut the line back should the close fail; a
    // hold that cannot be had (no descriptor left) fails the delivery here,
    // while the file is still open to be cut through.
    platform::FileHold hold;
    if (rc == platform::kNoError) rc = hold.hold(index);
    if (rc == platform::kNoError) rc = index.close();
    // A new index is a new entry of the directory, which must last as well.
    if (rc == platform::kNoError && durable && created) rc = home.sync();
    if (rc != platform::kNoError) {
        // Undoing a failure that failIndex reports next: a cut that fails
        // too can only be left, and the message file goes either way.
        if (index.isOpen()) {
            (void)index.truncate(size);
        } else {
            (void)hold.truncate(size);
        }
        platform::dropCleanup(slot);
        failIndex(message, rc);
    }
    platform::dropCleanup(slot);
}

}  // namespace

Str255 indexLine(const Str255& rawFrom, const Str255& rawTo, const Str255& rawPath)
{
    const Str255 from = cleanField(rawFrom);
    const Str255 to = cleanField(rawTo);
    const Str255 path = cleanField(rawPath);
    const std::size_t room = Str255::capacity - kLineEnd.size();
    std::size_t fromSize = from.size();
    std::size_t toSize = to.size();
    const std::size_t fixed = path.size() + 2;   // the two blanks
    if (fixed + fromSize + toSize > room) {
        // The path is what a reader needs to find the message, so the
        // addresses give way: each keeps at least half of what is left, and
        // a shorter one leaves its unused half to the other.
        const std::size_t budget = room > fixed ? room - fixed : 0;
        fromSize = std::min(fromSize, std::max(budget / 2, budget - std::min(toSize, budget)));
        toSize = std::min(toSize, budget - fromSize);
    }
    std::string text;
    text.append(from.view().substr(0, fromSize));
    text.push_back(' ');
    text.append(to.view().substr(0, toSize));
    text.push_back(' ');
    text.append(path.view());
    // Only a path that leaves no room for the blanks is cut itself; the line
    // still ends in CR LF.
    if (text.size() > room) text.resize(room);
    text.append(kLineEnd);
    return Str255(text);
}

void spoolToDirectory(const Str255& dir, int indexKind, const Delivery& delivery)
{
    // A directory whose message names would not fit 255 bytes is reported
    // as the path it is, never as a shorter one.
    if (dir.size() + kUniqueNameBytes > Str255::capacity || dir.empty() || !isSeparator(dir.back())) {
        fatalError(std::string("Invalid path: ") + dir.str());
    }
    BufferedTextFile copy;
    openWorkingCopy(copy, delivery.workingCopy);
    const bool durable = deliveryIsDurable(delivery.context);

    Destination destination = messageFilesIn(dir, durable);
    MailboxWriter message(destination);
    Str255 refusal;
    if (!message.open(refusal)) {
        // The working copy was only read.
        (void)copy.closeBuffered();
        reportDeliveryError(delivery.context, refusal, FailureKind::other);
        return;
    }
    message.copyFrom(copy);
    const Str255 name = message.commit();
    if (indexKind != 2 && indexKind != 3) {
        noteDelivered();
        return;
    }

    // Until its index is written the message file is not delivered: an
    // early end removes it.
    const int slot = platform::addRemovalInOnFailure(message.directory(), message.fileNameInDirectory());
    const Str255 line = indexLine(delivery.currentFrom, delivery.currentTo, name);
    if (indexKind == 2) {
        appendIndexLine(message, dir, line, durable);
    } else {
        destination.extension = ".IDX";
        MailboxWriter index(destination);
        if (index.useDirectory(message.directory()) != platform::kNoError || !index.open(refusal)) {
            failIndex(message, platform::kAccessDenied);
        }
        index.put(line.view());
        // The index file's name is not needed; a commit that fails ends the run.
        (void)index.commit();
    }
    platform::dropCleanup(slot);
    noteDelivered();
}

}  // namespace qp
