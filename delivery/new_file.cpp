#include "delivery/new_file.hpp"

#include "platform/ownership.hpp"
#include "log/log.hpp"
#include "delivery/group_flush.hpp"
#include "support/file_being_written.hpp"

namespace qp {
namespace {

constexpr int kNameAttempts = 256;

std::uint32_t nameCounter = 0;

}  // namespace

std::uint32_t nextNameCounter()
{
    return ++nameCounter;
}

NewFileBackend::~NewFileBackend()
{
    if (open_) rollBack();
}

bool NewFileBackend::open(Str255& refusal)
{
    // A run ended by a signal during the write undoes it first.
    platform::installTerminationHandlers();
    directory_ = to_.path.str();
    if (!openHome(refusal) || !prepare(refusal)) return false;
    sweep();
    if (!createFile()) return false;
    begin();
    return true;
}

// Opens the directory once. A symbolic link at its name is followed only
// when root or the running account made it; a mailbox directory must belong
// to one of them as well. What is checked here is the directory written.
bool NewFileBackend::openHome(Str255& refusal)
{
    if (home_.isOpen()) return true;
    platform::clearTrustRefusal();
    platform::DirectoryLink link = platform::DirectoryLink::none;
    ErrorCode rc = home_.open(directory_, link);
    if (rc == platform::kPathNotFound && to_.mailbox) {
        // It usually exists already, so it is made only when missing; a
        // directory that cannot be made shows up as the invalid path below.
        // A new one is an entry of MAILDIR that must last as well.
        if (platform::createDirectory(withoutSeparator(directory_)) == platform::kNoError && durable()) {
            checkIo("", platform::syncDirectory(parentOf(directory_)));
        }
        rc = home_.open(directory_, link);
    }
    if (link == platform::DirectoryLink::foreign) {
        refusal = refusalText(to_.path.view(), refusalReason(kForeignLink));
        return false;
    }
    if (rc == platform::kPathNotFound || rc == platform::kFileNotFound) fatalError("Invalid path: " + to_.path.str());
    if (rc != platform::kNoError) fatalIoError("Cannot open file " + to_.path.str(), rc);
    std::uint32_t owner = 0;
    if (to_.mailbox && home_.owner(owner) == platform::kNoError && !platform::isTrustedOwner(owner)) {
        home_.close();
        refusal = refusalText(to_.path.view(), kForeignOwner);
        return false;
    }
    noteDirectoryChecked(directory_);
    return true;
}

// The file is made under a name no reader takes for a message, and its
// removal is registered in the same step.
bool NewFileBackend::createFile()
{
    const platform::OpenMode mode{platform::Access::writeOnly, platform::Share::denyWrite, false, true};
    ErrorCode rc = platform::kNoError;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        tempLeaf_ = temporaryLeaf();
        {
            const platform::TerminationSignalsHeld held;
            rc = writtenIn().openFileIn(tempLeaf_, platform::OpenAction::createNew, mode, file_);
            if (rc == platform::kNoError) tempRemovalSlot_ = platform::addRemovalInOnFailure(writtenIn(), tempLeaf_);
        }
        if (rc == platform::kNoError) {
            noteFileBeingWritten(writtenInPath() + tempLeaf_);
            open_ = true;
            return true;
        }
        if (rc == platform::kPathNotFound) fatalError("Invalid path: " + to_.path.str());
    }
    const std::string message = "Cannot open file " + writtenInPath() + tempLeaf_;
    if (rc == platform::kNoError) fatalError(message);
    fatalIoError(message, rc);
}

// In a batch the file may be left in tmp/ for the group to flush and
// publish with the others.
bool NewFileBackend::handedToGroup()
{
    if (groupLeaf() == nullptr || !deliveryGroupTakes()) return false;
    HeldDelivery held;
    held.file = std::move(file_);
    held.tmp = &writtenIn();
    held.published = &publishedIn();
    held.tmpPath = writtenInPath();
    held.publishedPath = publishedInPath();
    held.tempLeaf = tempLeaf_;
    held.finalLeaf = finalLeaf(0);
    held.freshLeaf = groupLeaf();
    held.removalSlot = tempRemovalSlot_;
    if (!holdDelivery(held)) {
        file_ = std::move(held.file);
        return false;
    }
    finalLeaf_ = held.finalLeaf;
    tempRemovalSlot_ = -1;
    open_ = false;
    return true;
}

Str255 NewFileBackend::commit()
{
    end();
    out_.flush();
    if (handedToGroup()) return Str255(publishedInPath() + finalLeaf_);
    if (durable()) {
        const ErrorCode rc = file_.sync();
        if (rc != platform::kNoError) fail("", rc);
    }
    ErrorCode rc = file_.close();
    if (rc != platform::kNoError) fail("", rc);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        finalLeaf_ = finalLeaf(attempt);
        rc = writtenIn().renameIn(tempLeaf_, publishedIn(), finalLeaf_);
        if (rc != platform::kFileExists) break;
    }
    const std::string finalName = publishedInPath() + finalLeaf_;
    if (rc != platform::kNoError) fail("Cannot open file " + finalName, rc);
    platform::dropCleanup(tempRemovalSlot_);
    tempRemovalSlot_ = -1;
    open_ = false;
    if (durable()) {
        const ErrorCode synced = publishedIn().sync();
        if (synced != platform::kNoError) {
            // The flush's failure is what the run reports; a file that cannot
            // be taken back stays a whole message, only not known durable.
            (void)publishedIn().removeIn(finalLeaf_);
            checkIo("", synced);
        }
    }
    return Str255(finalName);
}

void NewFileBackend::rollBack()
{
    if (!open_) return;
    out_.discard();
    // Undoing a write that already failed: its failure is the one reported.
    // The file is thrown away, so its close says nothing, and a temporary
    // that cannot be removed is in tmp/ only, where no reader takes it for
    // a message and the next delivery's sweep removes it once stale.
    if (file_.isOpen()) (void)file_.close();
    (void)writtenIn().removeIn(tempLeaf_);
    platform::dropCleanup(tempRemovalSlot_);
    tempRemovalSlot_ = -1;
    open_ = false;
}

}  // namespace qp
