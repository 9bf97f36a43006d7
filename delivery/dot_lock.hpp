// dot_lock.hpp - the "<mailbox>.lock" file of an mbox append.
//
// Mail readers lock an mbox by making "<mailbox>.lock" exclusively; the
// mbox backend does the same after its fcntl lock. The lock holds its
// holder, "<pid>:<host name>", the form Dovecot writes and reads. A lock
// of this host whose process no longer runs is stale at once and taken
// over; a lock of another host, or one that cannot be read (empty,
// unreadable, not in that form), is stale only when older than five
// minutes, the limit mail readers use. The lock is written under a name of
// its own and renamed to its name, so that it never appears without its
// holder. It is registered for removal at an early end; a kill -9 leaves
// it, and the next writer finds its holder gone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace qp {

// Who holds a lock, from its content.
struct LockHolder {
    bool known = false;   // the content is "<pid>:<host>"
    std::uint32_t pid = 0;
    std::string host;
};
LockHolder lockHolderOf(std::string_view content);

// The content this process writes into its locks.
std::string ownLockContent();

// Whether the lock with this holder and age (seconds) may be taken over.
bool lockIsStale(const LockHolder& holder, std::int64_t ageSeconds);

class DotLock {
public:
    DotLock() = default;
    ~DotLock() { release(); }
    DotLock(const DotLock&) = delete;
    DotLock& operator=(const DotLock&) = delete;

    // Takes "<mailbox>.lock" (`mailbox` a system path; the lock follows the
    // letter case the mailbox has on disk, and its own name is used exactly
    // so): 20 attempts 0.5 to 1.5 s apart, polling while the lock is held.
    // The caller holds the mailbox's write lock (the staging name is shared
    // by this program's writers of the mailbox). kSharingViolation when
    // it stayed held throughout, another code when it cannot be made.
    [[nodiscard]] platform::ErrorCode take(const std::string& mailbox);
    void release();
    // The lock's name for a mailbox.
    static std::string nameFor(std::string_view mailbox);

private:
    platform::ErrorCode stage(std::string& staged);
    platform::ErrorCode publish(const std::string& staged);

    platform::Directory directory_;   // the mailbox's directory, open while taking or held
    std::string entry_;               // the lock's name in it; empty while not held
    int slot_ = -1;                   // its removal at an early end
};

}  // namespace qp
