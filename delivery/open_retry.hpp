// open_retry.hpp - the one open-with-retries of every writer of delivery
// files and error messages.
//
// A destination is opened for writing, positioned at its start (or
// appending), created when it does not exist (never truncating a file
// another process created meanwhile): 20 attempts 0.5 to 1.5 s apart,
// then the fatal "Cannot open file " + name. It comes in two steps, for a
// caller that looks at the name only when the first attempt failed (the
// mailbox append refuses a planted link rather than retry it): the first
// attempt alone, then the rest. openWithRetry is both.
//
// A create that loses the race against another process's create is
// followed at once, within the same attempt, by one more open of the
// existing file. The pause after an attempt that met a sharing lock is
// spent waiting for the lock, so a writer goes on as soon as the file is
// free; the attempts and the time before the fatal error stay the same.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "support/str255.hpp"

namespace qp {

// What a retrying open reaches.
struct OpenTarget {
    // The entry `entry` of this open directory, or, when null, the system
    // path `entry`.
    const platform::Directory* directory = nullptr;
    std::string entry;
    Str255 shown;            // the name the fatal text shows
    bool append = false;     // every write goes to the end (O_APPEND)
    bool readable = false;   // an existing file is opened for reading too

    static OpenTarget path(const Str255& name)
    {
        OpenTarget target;
        target.entry = name.str();
        target.shown = name;
        return target;
    }
    static OpenTarget in(const platform::Directory& dir, std::string_view entry, const Str255& shown)
    {
        OpenTarget target;
        target.directory = &dir;
        target.entry = std::string(entry);
        target.shown = shown;
        return target;
    }
};

// The first attempt alone: no pause, no fatal end. `created` tells whether
// it made the file.
[[nodiscard]] platform::ErrorCode openFirstAttempt(platform::File& file, const OpenTarget& target, bool& created);
// After a first attempt that failed with `first`: the pause and the other
// 19 attempts, then the fatal error.
void openRemainingAttempts(platform::File& file, const OpenTarget& target, platform::ErrorCode first,
                           bool& created);
// Both steps.
void openWithRetry(platform::File& file, const OpenTarget& target, bool& created);

// The pause after a failed attempt (500 to 1499 ms). Tests hand in their own
// so that twenty failures take no time; null restores the real sleep
// (writes testSeams().retryPause).
using RetryPause = void (*)(std::uint32_t milliseconds);
void setRetryPause(RetryPause pause);

}  // namespace qp
