#include "delivery/dot_lock.hpp"

#include "platform/ownership.hpp"
#include "platform/probes.hpp"
#include "support/system.hpp"
#include "support/text.hpp"

namespace qp {
namespace {

constexpr std::string_view kSuffix = ".lock";
constexpr std::int64_t kStaleSeconds = 300;
constexpr int kAttempts = 20;
constexpr std::uint32_t kPollMs = 10;
constexpr std::uint32_t kPauseMs = 1000;
// A holder's text is short; more than this is no lock of the known form.
constexpr std::size_t kContentLimit = 300;

using platform::ErrorCode;

// The lock of `mailbox` is named after the mailbox as it is spelled on
// disk, since mail readers lock the name they open: a mailbox found under
// another letter case has its lock beside it in that case. The name is
// then used exactly as spelled, as every reader and writer of mbox locks
// does (no search of the directory for a lock in another case).
std::string lockNameOnDisk(const std::string& mailbox)
{
    const std::string found = platform::resolvePath(mailbox);
    const std::size_t foundCut = found.rfind('/');
    const std::string_view entry = std::string_view(found).substr(foundCut == std::string::npos ? 0 : foundCut + 1);
    const std::size_t cut = mailbox.find_last_of("\\/");
    const std::size_t entryAt = cut == std::string::npos ? 0 : cut + 1;
    const std::string_view asked = std::string_view(mailbox).substr(entryAt);
    if (entry == asked || !equalsUpper(entry, asked)) return DotLock::nameFor(mailbox);
    return DotLock::nameFor(mailbox.substr(0, entryAt) + std::string(entry));
}

// The name a lock is written under before it is given its own: the lock's
// name with ".Staged" put in front of ".lock". It ends in ".lock" as every
// lock does (the user scan counts no such name), and its capital letter is
// in no lock of a mailbox named in lower case.
std::string stagingNameFor(std::string_view lockEntry)
{
    return std::string(lockEntry.substr(0, lockEntry.size() - kSuffix.size())) + ".Staged" + std::string(kSuffix);
}

// Removes the lock at `name` when it is stale: read through one open, and
// removed only while the name still leads to the file read.
bool removeIfStale(const std::string& name)
{
    platform::File lock;
    if (platform::openFile(name, platform::OpenAction::openExisting,
                           platform::OpenMode{platform::Access::readOnly, platform::Share::denyNone},
                           lock) != platform::kNoError) {
        return false;
    }
    char bytes[kContentLimit];
    std::size_t got = 0;
    if (lock.read(bytes, sizeof bytes, got) != platform::kNoError) got = 0;
    platform::FileIdentity read;
    platform::FileIdentity now;
    if (platform::fileIdentity(lock, read) != platform::kNoError) return false;
    const std::int64_t age = platform::wallClockNanoseconds() / 1'000'000'000 - read.modifiedSeconds;
    if (!lockIsStale(lockHolderOf(std::string_view(bytes, got)), age)) return false;
    if (platform::fileIdentity(name, now) != platform::kNoError) return false;
    if (now.device != read.device || now.inode != read.inode) return false;
    return platform::deleteFile(name) == platform::kNoError;
}

}  // namespace

// The lock is written under a name of its own and then renamed to the lock's
// name, never replacing one: a lock under the lock's name always holds its
// holder, even when its writer is killed at any moment (a lock made empty
// under its name and killed before it was written would count as held for
// five minutes). The rename is the attempt; the staged file serves every
// attempt and goes when the last one failed.
ErrorCode DotLock::take(const std::string& mailbox)
{
    release();
    const std::string name = lockNameOnDisk(mailbox);
    const std::size_t cut = name.find_last_of("\\/");
    platform::DirectoryLink link = platform::DirectoryLink::none;
    ErrorCode rc = directory_.open(cut == std::string::npos ? std::string(".") : name.substr(0, cut + 1), link);
    if (rc != platform::kNoError) return rc;
    entry_ = name.substr(cut == std::string::npos ? 0 : cut + 1);
    std::string staged;
    rc = stage(staged);
    for (int attempt = 1; !staged.empty() && attempt <= kAttempts; ++attempt) {
        const std::uint32_t pause = kPauseMs / 2 + randomBelow(kPauseMs);
        const std::uint32_t started = platform::millisecondCounter();
        for (;;) {
            rc = publish(staged);
            if (rc == platform::kNoError) return rc;
            if (rc != platform::kFileExists) break;
            if (removeIfStale(name)) continue;
            if (platform::millisecondCounter() - started >= pause) break;
            platform::sleepMilliseconds(kPollMs);
        }
        if (rc != platform::kFileExists) break;
    }
    if (!staged.empty()) {
        const platform::TerminationSignalsHeld held;
        platform::dropCleanup(slot_);
        slot_ = -1;
        // A staged lock that cannot go is no lock (its name is not the
        // lock's) and is replaced by the next writer's.
        (void)directory_.removeIn(staged);
    }
    entry_.clear();
    directory_.close();
    return rc == platform::kFileExists ? platform::kSharingViolation : rc;
}

// Writes this process's lock under its staging name, registered for removal
// in the same step, under held signals. The caller holds the mailbox's
// write lock, which keeps every other writer of this program out: a staged
// lock found is one that a killed writer left, and it is replaced. A holder
// that cannot be written (a full disk) leaves a lock that still excludes:
// other writers then judge it by its age alone. The file is opened for
// reading as well, so that the sharing lock every open takes sits on this
// one descriptor.
ErrorCode DotLock::stage(std::string& staged)
{
    const std::string content = ownLockContent();
    platform::OpenMode mode{platform::Access::readWrite, platform::Share::denyNone};
    mode.nameAsSpelled = true;
    staged = stagingNameFor(entry_);
    platform::File lock;
    ErrorCode rc = platform::kNoError;
    for (int tries = 0; tries < 2; ++tries) {
        const platform::TerminationSignalsHeld held;
        rc = directory_.openFileIn(staged, platform::OpenAction::createNew, mode, lock);
        if (rc == platform::kNoError) {
            slot_ = platform::addRemovalInOnFailure(directory_, staged);
            break;
        }
        if (rc != platform::kFileExists) break;
        // A killed writer's staged lock: when it cannot go, the second
        // create fails and says why.
        (void)directory_.removeIn(staged);
    }
    if (rc != platform::kNoError) {
        staged.clear();
        return rc;
    }
    // A holder that cannot be written leaves a lock judged by its age alone
    // (see above): it still excludes, which is all a lock must do.
    (void)lock.writeAll(content.data(), content.size());
    (void)lock.close();
    return platform::kNoError;
}

// One attempt: the staged lock gets the lock's name unless that is taken
// (kFileExists); the removal registered moves with it.
ErrorCode DotLock::publish(const std::string& staged)
{
    const platform::TerminationSignalsHeld held;
    const ErrorCode rc = directory_.renameIn(staged, directory_, entry_);
    if (rc != platform::kNoError) return rc;
    platform::dropCleanup(slot_);
    slot_ = platform::addRemovalInOnFailure(directory_, entry_);
    return platform::kNoError;
}


LockHolder lockHolderOf(std::string_view content)
{
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r' || content.back() == ' ')) {
        content.remove_suffix(1);
    }
    LockHolder holder;
    const std::size_t colon = content.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon + 1 == content.size() || colon > 10) return holder;
    std::uint64_t pid = 0;
    for (const char c : content.substr(0, colon)) {
        if (c < '0' || c > '9') return holder;
        pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (pid == 0 || pid > 0x7FFFFFFF) return holder;
    holder.known = true;
    holder.pid = static_cast<std::uint32_t>(pid);
    holder.host = std::string(content.substr(colon + 1));
    return holder;
}

std::string ownLockContent()
{
    return std::to_string(platform::processId()) + ":" + platform::hostName();
}

bool lockIsStale(const LockHolder& holder, std::int64_t ageSeconds)
{
    if (holder.known && holder.host == platform::hostName()) {
        // This process never holds two locks of one mailbox: a lock in its
        // own name was left by an earlier process of the same number.
        if (holder.pid == platform::processId() || !platform::processExists(holder.pid)) return true;
    }
    return ageSeconds > kStaleSeconds;
}

std::string DotLock::nameFor(std::string_view mailbox)
{
    return std::string(mailbox) + std::string(kSuffix);
}

// The registration goes before the lock does: a signal in between leaves
// at worst a lock whose holder is gone, never the removal of a lock that
// another writer has made since.
void DotLock::release()
{
    if (entry_.empty()) return;
    {
        const platform::TerminationSignalsHeld held;
        platform::dropCleanup(slot_);
        slot_ = -1;
        // A lock that cannot be removed names this process as its holder:
        // once it has ended, the next writer takes the lock over at once.
        (void)directory_.removeIn(entry_);
    }
    entry_.clear();
    directory_.close();
}

}  // namespace qp
