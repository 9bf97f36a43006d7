#include "delivery/group_flush.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "delivery/same_file.hpp"

namespace qp {
namespace {

constexpr int kNameAttempts = 256;

// A tmp/ and new/ pair the group writes into, held by handles of its own
// until the group is flushed (the writers' handles go with them).
struct Folder {
    std::string tmpPath;
    std::string publishedPath;
    platform::Directory tmp;
    platform::Directory published;
    bool moved = false;   // something was moved into it since its last flush
};

struct Held {
    platform::File file;
    Folder* folder = nullptr;
    std::string tempLeaf;
    std::string finalLeaf;
    std::string (*freshLeaf)() = nullptr;
    int removalSlot = -1;     // through folder->tmp
    bool published = false;   // in new/, the folder not yet flushed
};

struct Group {
    bool open = false;
    int pauses = 0;
    std::vector<std::unique_ptr<Folder>> folders;
    std::vector<Held> held;
    std::vector<std::string> deletions;   // system paths, as resolved when deferred
};

Group& group()
{
    static Group state;
    return state;
}

Folder* folderFor(const HeldDelivery& delivery)
{
    Group& g = group();
    for (const std::unique_ptr<Folder>& folder : g.folders) {
        if (folder->tmpPath == delivery.tmpPath && folder->publishedPath == delivery.publishedPath) return folder.get();
    }
    auto folder = std::make_unique<Folder>();
    folder->tmpPath = delivery.tmpPath;
    folder->publishedPath = delivery.publishedPath;
    if (delivery.tmp->duplicate(folder->tmp) != platform::kNoError ||
        delivery.published->duplicate(folder->published) != platform::kNoError) {
        return nullptr;
    }
    g.folders.push_back(std::move(folder));
    return g.folders.back().get();
}

// A failed flush or move ends the run. What was moved into new/ but is
// not flushed there yet is taken out again, as a single delivery does;
// what is still in tmp/ goes with the run's clean-up. No message of the
// group has been deleted, so each is delivered again by the next run.
[[noreturn]] void failGroup(const std::string& message, ErrorCode rc)
{
    for (Held& h : group().held) {
        // On the way out: a file that cannot be taken out stays in new/, a
        // second copy at worst, since its message is not deleted.
        if (h.published) (void)h.folder->published.removeIn(h.finalLeaf);
    }
    if (rc == platform::kNoError) fatalError(message);
    fatalIoError(message, rc);
}

void publish(Held& h)
{
    ErrorCode rc = platform::kNoError;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        if (attempt > 0) h.finalLeaf = h.freshLeaf();
        rc = h.folder->tmp.renameIn(h.tempLeaf, h.folder->published, h.finalLeaf);
        if (rc != platform::kFileExists) break;
    }
    if (rc != platform::kNoError) failGroup("Cannot open file " + h.folder->publishedPath + h.finalLeaf, rc);
    h.published = true;
    h.folder->moved = true;
    platform::dropCleanup(h.removalSlot);
    h.removalSlot = -1;
}

// A message that is a mailbox this run wrote into (the message delivered
// into itself, or one delivered later) is never deleted: the mailbox
// holds what was delivered.
void deleteMessageFile(std::string_view name)
{
    if (isMailboxWrittenInRun(name)) return;
    // As every deletion of a message: one that cannot be deleted stays,
    // delivered, for the caller to see.
    (void)platform::deleteFile(name);
}

// A run that ends while deliveries are held (a fatal error in a later
// message) publishes them first and carries out the deletions of the
// messages whose cycles ended, as a run without grouping would have done
// before it stopped: the log already says they were delivered.
void flushBeforeEnd()
{
    const Group& g = group();
    if (!g.held.empty() || !g.deletions.empty()) flushDeliveryGroup();
}

}  // namespace

void openDeliveryGroup()
{
    group().open = true;
    setBeforeEnd(flushBeforeEnd);
}

void closeDeliveryGroup()
{
    flushDeliveryGroup();
    group().open = false;
    setBeforeEnd(nullptr);
}

void flushDeliveryGroup()
{
    Group& g = group();
    // Every file first, one fsync after the other: the first commits what
    // the others need as well, so theirs find little left to do.
    for (Held& h : g.held) {
        const ErrorCode rc = h.file.sync();
        if (rc != platform::kNoError) failGroup("", rc);
    }
    for (Held& h : g.held) {
        const ErrorCode rc = h.file.close();
        if (rc != platform::kNoError) failGroup("", rc);
    }
    for (Held& h : g.held) publish(h);
    for (const std::unique_ptr<Folder>& folder : g.folders) {
        if (!folder->moved) continue;
        const ErrorCode rc = folder->published.sync();
        if (rc != platform::kNoError) failGroup("", rc);
        folder->moved = false;
    }
    g.held.clear();
    g.folders.clear();
    // Only now is every delivery of these messages on the disk.
    std::vector<std::string> deletions = std::move(g.deletions);
    g.deletions.clear();
    for (const std::string& name : deletions) deleteMessageFile(name);
}

bool deliveryGroupTakes()
{
    return group().open && group().pauses == 0;
}

void deleteWhenFlushed(std::string_view name)
{
    if (name.empty()) return;
    Group& g = group();
    if (!g.open) {
        deleteMessageFile(name);
        return;
    }
    // The file the name stands for now: a caller's spelling recorded for
    // it may be gone by the time it is deleted.
    g.deletions.push_back(platform::resolvePath(name));
    if (g.deletions.size() >= kGroupDeletions) flushDeliveryGroup();
}

DeliveryGroupPause::DeliveryGroupPause(bool pause) : paused_(pause)
{
    if (paused_) ++group().pauses;
}

DeliveryGroupPause::~DeliveryGroupPause()
{
    if (paused_) --group().pauses;
}

bool holdDelivery(HeldDelivery& delivery)
{
    if (!deliveryGroupTakes() || delivery.freshLeaf == nullptr) return false;
    Folder* folder = folderFor(delivery);
    if (folder == nullptr) return false;
    int slot = -1;
    {
        // The removal moves to the group's handle of tmp/ in one step.
        const platform::TerminationSignalsHeld held;
        slot = platform::addRemovalInOnFailure(folder->tmp, delivery.tempLeaf);
        if (slot < 0) return false;
        platform::dropCleanup(delivery.removalSlot);
    }
    Held h;
    h.file = std::move(delivery.file);
    h.folder = folder;
    h.tempLeaf = delivery.tempLeaf;
    h.finalLeaf = delivery.finalLeaf;
    h.freshLeaf = delivery.freshLeaf;
    h.removalSlot = slot;
    Group& g = group();
    g.held.push_back(std::move(h));
    delivery.removalSlot = -1;
    if (g.held.size() >= kGroupDeliveries) flushDeliveryGroup();
    return true;
}

}  // namespace qp
