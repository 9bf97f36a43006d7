// group_flush.hpp - the Maildir deliveries of a batch, flushed together.
//
// One message into Maildir costs two flushes of its own: the file, then
// new/ once the file is moved there. In a batch, while a group is open, a
// Maildir delivery is written into tmp/ and held there, open and not yet
// flushed; flushing the group then flushes every file held (each its own
// fsync, one after the other, so that the file system commits them in one
// go), moves each into new/ and flushes every new/ once. A reader never
// sees a message before it is whole on the disk: nothing enters new/
// unflushed.
//
// No message is deleted, and the run does not end, before the deliveries
// made for it are flushed and published: the driver hands the name of a
// message it would delete to deleteWhenFlushed, which deletes it after the
// next flush (at once when no group is open). A run that ends on a fatal
// error flushes and publishes what is held first and carries out the
// deletions deferred until then, as a run without grouping would have done
// before the error (the log says those deliveries were made). A
// termination signal removes what is still held from tmp/, and the messages
// not deleted yet stay where they were, so nothing is lost; a kill -9
// leaves at most stale temporaries in tmp/, which the sweep removes later.
//
// A group holds at most kGroupDeliveries deliveries and kGroupDeletions
// deferred deletions; reaching either flushes it. A delivery that cannot be
// held (no group, a paused group, no clean-up slot left) is flushed and
// published on its own, as outside a batch.
//
// Called by the Maildir backend (delivery/new_file.cpp) and by the driver
// (driver/sources.cpp opens and closes groups, driver/cycle.cpp defers its
// deletions and pauses the group for error messages). Failures to flush or
// move end the run (log/log.hpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace qp {

inline constexpr std::size_t kGroupDeliveries = 32;
inline constexpr std::size_t kGroupDeletions = 256;

// Starts grouping (nothing when a group is open already).
void openDeliveryGroup();
// Flushes and publishes what the group holds, carries out its deletions
// and stops grouping.
void closeDeliveryGroup();
// Flushes and publishes what the group holds and carries out its
// deletions; the group stays open.
void flushDeliveryGroup();
// Whether a delivery made now would be held.
bool deliveryGroupTakes();

// Deletes the message file `name` once every delivery held now is flushed
// and published: after the next flush, or at once when no group takes
// deliveries. Errors are ignored, as for every deletion of a message. A
// message that is a mailbox this run wrote into is never deleted
// (delivery/same_file.hpp).
void deleteWhenFlushed(std::string_view name);

// While one lives, deliveries are not held (an error message routed inside
// a message's cycle is delivered and deleted on its own).
class DeliveryGroupPause {
public:
    explicit DeliveryGroupPause(bool pause);
    ~DeliveryGroupPause();
    DeliveryGroupPause(const DeliveryGroupPause&) = delete;
    DeliveryGroupPause& operator=(const DeliveryGroupPause&) = delete;

private:
    bool paused_;
};

// A delivery written into `tmp` under `tempLeaf`, not yet flushed, with
// its removal registered in `removalSlot` (through the writer's own handle
// of tmp). Published into `published` under `finalLeaf`, or a name from
// `freshLeaf` when that one is taken.
struct HeldDelivery {
    platform::File file;
    const platform::Directory* tmp = nullptr;
    const platform::Directory* published = nullptr;
    std::string tmpPath;         // the system paths of both, with separators,
    std::string publishedPath;   // for the texts and to tell folders apart
    std::string tempLeaf;
    std::string finalLeaf;
    std::string (*freshLeaf)() = nullptr;
    int removalSlot = -1;
};

// Takes the delivery over when a group takes deliveries: true, the file is
// the group's now (and `delivery.removalSlot` is dropped by it). False:
// nothing changed, the caller publishes it itself.
[[nodiscard]] bool holdDelivery(HeldDelivery& delivery);

}  // namespace qp
