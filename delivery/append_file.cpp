#include "delivery/append_file.hpp"

#include <algorithm>

#include "platform/ownership.hpp"
#include "platform/probes.hpp"
#include "log/log.hpp"
#include "delivery/open_retry.hpp"
#include "delivery/same_file.hpp"

namespace qp {
namespace {

constexpr std::uint64_t kTailBytes = 3;

// A mailbox file is never reached through a link, nor along a path the
// trusted walk refuses, and a file that another user planted under the
// mailbox name receives nothing. Asked only when an open of the name
// failed: an open that works has already answered all of it on its
// descriptor (O_NOFOLLOW, and the owner from the open's fstat).
std::string fileRefusal(std::string_view path)
{
    platform::TrustRefusal walked;
    if (platform::lastTrustRefusal(walked)) return platform::refusalDescription(walked);
    platform::EntryInfo info;
    if (platform::inspectEntry(path, info) != platform::kNoError) return {};
    if (info.kind == platform::EntryKind::link) return "a symbolic link";
    if (info.kind == platform::EntryKind::file && !platform::isTrustedOwner(info.owner)) {
        return std::string(kForeignOwner);
    }
    return {};
}

}  // namespace

AppendBackend::~AppendBackend()
{
    if (open_) rollBack();
}

bool AppendBackend::open(Str255& refusal)
{
    // A run ended by a signal during the write undoes it first.
    platform::installTerminationHandlers();
    beforeOpen();
    if (!openFile(refusal)) return false;
    begin();
    return true;
}

// The mailbox is opened by its name at once (never through a link: the
// open refuses one); only when that fails is the name looked at, so that a
// link or another user's file is refused rather than retried.
bool AppendBackend::openFile(Str255& refusal)
{
    OpenTarget target = OpenTarget::path(to_.path);
    target.readable = readsTail();
    bool created = false;
    platform::clearTrustRefusal();
    const ErrorCode first = openFirstAttempt(file_, target, created);
    if (first != platform::kNoError) {
        const std::string why = fileRefusal(to_.path.view());
        if (!why.empty()) {
            refusal = refusalText(to_.path.view(), why);
            return false;
        }
        openRemainingAttempts(file_, target, first, created);
    }
    if (refusedOwner(refusal)) return false;
    // The end, found under the lock, is the size the message is cut back to.
    // Until it is known nothing may be cut: a failure only closes the file.
    const ErrorCode rc = file_.seekToEnd(startSize_);
    if (rc != platform::kNoError) {
        // Nothing was written: the seek's failure is the one reported.
        (void)file_.close();
        checkIo("", rc);
    }
    open_ = true;
    // -k never deletes a mailbox this run writes into, whatever it is called.
    noteMailboxWritten(file_, to_.path);
    // Only a file this open made is removed again: one that another writer
    // made in the meantime is theirs.
    createdMailbox_ = created;
    truncationSlot_ = platform::addTruncationOnFailure(file_, startSize_);
    if (createdMailbox_) mailboxRemovalSlot_ = platform::addRemovalOnFailure(to_.path.view());
    return true;
}

// The owner of the file opened, from the open's look at its descriptor:
// the name may have been swapped between a look by name and the open.
bool AppendBackend::refusedOwner(Str255& refusal)
{
    std::uint32_t owner = 0;
    if (platform::fileOwner(file_, owner) != platform::kNoError || platform::isTrustedOwner(owner)) return false;
    // Nothing was written: the file is left untouched, not even cut, and
    // its close loses nothing.
    (void)file_.close();
    refusal = refusalText(to_.path.view(), kForeignOwner);
    return true;
}

std::string AppendBackend::tail()
{
    const std::uint64_t count = std::min(kTailBytes, startSize_);
    if (count == 0) return {};
    char bytes[kTailBytes];
    std::size_t got = 0;
    const ErrorCode rc = platform::readAt(file_, startSize_ - count, bytes, count, got);
    if (rc != platform::kNoError) fail("", rc);
    return std::string(bytes, got);
}

Str255 AppendBackend::commit()
{
    end();
    out_.flush();
    if (to_.durable) {
        const ErrorCode rc = file_.sync();
        if (rc != platform::kNoError) fail("", rc);
    }
    // A close that fails may have lost data: a second descriptor still
    // cuts the mailbox back then.
    // A hold that cannot be made (no descriptor left) leaves the close's own
    // report, without the cut.
    platform::FileHold hold;
    (void)hold.hold(file_);
    release();
    const ErrorCode rc = file_.close();
    platform::dropCleanup(truncationSlot_);
    truncationSlot_ = -1;
    if (rc != platform::kNoError) failClose(rc, hold);
    platform::dropCleanup(mailboxRemovalSlot_);
    mailboxRemovalSlot_ = -1;
    if (to_.durable && createdMailbox_) {
        const ErrorCode synced = platform::syncDirectory(parentOf(to_.path.view()));
        if (synced != platform::kNoError) failClose(synced, hold);
    }
    open_ = false;
    return to_.path;
}

// After the close: the cut goes through the hold.
// The failure reported is `rc`: the undoing is as far as it gets. A cut
// that fails leaves a part of the message at the end, and the next
// delivery starts on a clean line after it.
void AppendBackend::failClose(ErrorCode rc, platform::FileHold& hold)
{
    (void)hold.truncate(startSize_);
    if (createdMailbox_) (void)platform::deleteFile(to_.path.view());
    platform::dropCleanup(mailboxRemovalSlot_);
    mailboxRemovalSlot_ = -1;
    open_ = false;
    checkIo("", rc);
}

// Undoing a delivery that already failed, as failClose does: its failure is
// the one reported.
void AppendBackend::rollBack()
{
    if (!open_) return;
    out_.discard();
    (void)file_.truncate(startSize_);
    if (createdMailbox_) (void)platform::deleteFile(to_.path.view());
    release();
    (void)file_.close();
    platform::dropCleanup(truncationSlot_);
    platform::dropCleanup(mailboxRemovalSlot_);
    truncationSlot_ = -1;
    mailboxRemovalSlot_ = -1;
    open_ = false;
}

}  // namespace qp
