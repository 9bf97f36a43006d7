#include "delivery/open_retry.hpp"

#include <algorithm>

#include "platform/test_seams.hpp"
#include "support/system.hpp"
#include "log/log.hpp"

namespace qp {
namespace {

constexpr int kOpenAttempts = 20;
constexpr std::uint32_t kPauseBaseMs = 500;
constexpr std::uint32_t kPauseSpreadMs = 1000;
constexpr std::uint32_t kLockPollMs = 5;

ErrorCode openOnce(const OpenTarget& target, platform::OpenAction action, platform::OpenMode mode,
                   platform::File& file)
{
    if (target.directory != nullptr) return target.directory->openFileIn(target.entry, action, mode, file);
    return platform::openFile(target.entry, action, mode, file);
}

// One attempt: the existing file with writing denied to others, or, when it
// is missing, a new file that denies nothing. Creation is create-only-if-new,
// so a file another process made in between is never truncated; it is opened
// as an existing file instead. `lockWaitMs`: how long a lock held elsewhere
// may be waited for.
ErrorCode openAttempt(platform::File& file, const OpenTarget& target, bool& created, std::uint32_t lockWaitMs = 0)
{
    created = false;
    const platform::Access access = target.readable ? platform::Access::readWrite : platform::Access::writeOnly;
    platform::OpenMode existing{access, platform::Share::denyWrite, target.append};
    existing.lockWaitMs = lockWaitMs;
    ErrorCode rc = openOnce(target, platform::OpenAction::openExisting, existing, file);
    if (rc != platform::kFileNotFound) return rc;

    platform::OpenMode fresh{platform::Access::readWrite, platform::Share::denyNone, target.append};
    fresh.lockWaitMs = lockWaitMs;
    rc = openOnce(target, platform::OpenAction::createNew, fresh, file);
    if (rc != platform::kFileExists) {
        created = rc == platform::kNoError;
        return rc;
    }
    return openOnce(target, platform::OpenAction::openExisting, existing, file);
}

// The pause after a failed attempt. While another writer holds the file the
// attempt itself waits on the lock for the rest of the pause and goes on as
// soon as the holder lets go; other failures are tried again every few
// milliseconds. True when one of those tries opened it.
bool pauseBeforeRetry(platform::File& file, const OpenTarget& target, ErrorCode& rc, bool& created)
{
    const std::uint32_t ms = kPauseBaseMs + randomBelow(kPauseSpreadMs);
    if (const RetryPause pause = testSeams().retryPause; pause != nullptr) {
        pause(ms);
        return false;
    }
    if (rc != platform::kSharingViolation) {
        platform::sleepMilliseconds(ms);
        return false;
    }
    const std::uint32_t started = platform::millisecondCounter();
    for (;;) {
        const std::uint32_t spent = platform::millisecondCounter() - started;
        if (spent >= ms) return false;
        if (rc == platform::kSharingViolation) {
            rc = openAttempt(file, target, created, ms - spent);
        } else {
            platform::sleepMilliseconds(std::min(kLockPollMs, ms - spent));
            rc = openAttempt(file, target, created);
        }
        if (rc == platform::kNoError) return true;
    }
}

}  // namespace

void setRetryPause(RetryPause pause)
{
    testSeams().retryPause = pause;
}

ErrorCode openFirstAttempt(platform::File& file, const OpenTarget& target, bool& created)
{
    return openAttempt(file, target, created);
}

void openRemainingAttempts(platform::File& file, const OpenTarget& target, ErrorCode first, bool& created)
{
    ErrorCode rc = first;
    if (pauseBeforeRetry(file, target, rc, created)) return;
    for (int attempt = 2; attempt <= kOpenAttempts; ++attempt) {
        rc = openAttempt(file, target, created);
        if (rc == platform::kNoError) return;
        if (pauseBeforeRetry(file, target, rc, created)) return;
    }
    checkIo(std::string("Cannot open file ") + target.shown.str(), rc);
}

void openWithRetry(platform::File& file, const OpenTarget& target, bool& created)
{
    const ErrorCode first = openFirstAttempt(file, target, created);
    if (first != platform::kNoError) openRemainingAttempts(file, target, first, created);
}

}  // namespace qp
