// test_seams.hpp - the one record of what tests may change inside the
// program: every seam of every layer is a member of TestSeams, reached
// through testSeams().
//
// The record sits in platform/, the lowest layer with a seam, so that every
// layer reaches it without an include going upward. It names the types of
// higher layers only by forward declaration (MainConfig, Str255) or as plain
// function-pointer types, which need no definition; the layer that owns a
// seam is the only one that reads it, and includes its own full types.
//
// In a real run every member keeps its constant initial value: nothing
// outside tests writes here. The record is constant-initialised (no
// constructor runs before main) and trivially destructible (still readable
// from exit handlers), and testSeams() is inline, so reading a seam is one
// load: a production path pays one test of a null pointer or a flag.
//
// The setters next to each seam's layer (setIoFaults, setRetryPause, ...)
// are thin wrappers that write these members; use whichever reads better.
//
// Not seams, and so not here: the hooks real runs set to wire the layers
// together from above (setErrorMailRouter, setDeliveryReportHook,
// setRouteEffects, setMessageEndHook, setRoutePassHook).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace qp {

struct MainConfig;
class Str255;

namespace platform {
struct IoFaults;
enum class AppendKind : std::uint8_t;
namespace detail {
enum class CaseSearch : std::uint8_t;
}  // namespace detail
}  // namespace platform

struct TestSeams {
    // platform: the fault plan of File::write, File::sync and the copies
    // (null: no faults; see faults.hpp and setIoFaults).
    const platform::IoFaults* ioFaults = nullptr;
    // platform: the walk that stands in for openat2 is used even where the
    // kernel has openat2.
    bool avoidOpenat2 = false;
    // platform: how findCaseTwin searches (the zero value is `choose`).
    platform::detail::CaseSearch caseSearch{};

    // support: called with the name of every unique file right after it was
    // created and before it is handed over.
    void (*uniqueFileCreated)(const Str255& name) = nullptr;

    // log: the syslog socket (empty: platform::kSyslogSocket); the kind of
    // appending the log file is taken to allow, in place of asking its file
    // system; how long a log line waits for the lock (none: kLogWaitMs).
    std::string_view syslogSocket{};
    std::optional<platform::AppendKind> logAppendKind{};
    std::optional<std::uint32_t> logWaitMs{};

    // config: settings a test owns, read by mainConfig() and filled by
    // loadMainConfig in place of the process's own (see ScopedMainConfig).
    MainConfig* mainConfig = nullptr;

    // compose: the size of the working copy's body reads (0: 64 KiB).
    std::size_t bodyReadSize = 0;

    // delivery: the pause between open attempts, in place of the real
    // sleep; called once a message directory is opened and checked, before
    // anything is made in it.
    void (*retryPause)(std::uint32_t milliseconds) = nullptr;
    void (*directoryChecked)(const std::string& path) = nullptr;
};

// What makes reading the record free: no constructor before main, no
// destructor at exit.
static_assert(std::is_trivially_destructible_v<TestSeams>);

namespace seam_storage {
inline constinit TestSeams record{};
}  // namespace seam_storage

inline TestSeams& testSeams()
{
    return seam_storage::record;
}

}  // namespace qp
