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

// Makes the lock with this process as its holder; the file is registered
// for removal in the same step, under held signals.
ErrorCode createLock(const std::string& name)
{
    const std::string content = ownLockContent();
    platform::File lock;
    ErrorCode rc = platform::kNoError;
    {
        const platform::TerminationSignalsHeld held;
        rc = platform::openFile(name, platform::OpenAction::createNew,
                                platform::OpenMode{platform::Access::writeOnly, platform::Share::denyNone}, lock);
        if (rc != platform::kNoError) return rc;
        (void)platform::addRemovalOnFailure(name);
    }
    // A holder that cannot be written (a full disk) leaves a lock that
    // still excludes: other writers then judge it by its age alone.
    (void)lock.writeAll(content.data(), content.size());
    (void)lock.close();
    return platform::kNoError;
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

ErrorCode DotLock::take(const std::string& mailbox)
{
    const std::string name = nameFor(mailbox);
    ErrorCode rc = platform::kNoError;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const std::uint32_t pause = kPauseMs / 2 + randomBelow(kPauseMs);
        const std::uint32_t started = platform::millisecondCounter();
        for (;;) {
            rc = createLock(name);
            if (rc == platform::kNoError) {
                name_ = name;
                return rc;
            }
            if (rc != platform::kFileExists) break;
            if (removeIfStale(name)) continue;
            if (platform::millisecondCounter() - started >= pause) break;
            platform::sleepMilliseconds(kPollMs);
        }
    }
    return rc == platform::kFileExists ? platform::kSharingViolation : rc;
}

std::string DotLock::nameFor(std::string_view mailbox)
{
    return std::string(mailbox) + std::string(kSuffix);
}

void DotLock::release()
{
    if (name_.empty()) return;
    (void)platform::deleteFile(name_);
    name_.clear();
}

}  // namespace qp
