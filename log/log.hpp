// log.hpp - the shared log file and the one way a run is aborted.
//
// Many instances append to one log file: each line is one write of an
// open-append-close while the log's mutex, "\SEM32\Quillpost\Log", is held.
// That mutex is a write lock on the log file itself (platform/), so no file
// in a shared directory is involved; on a local file system that keeps an
// appending write whole the lock is skipped. With SYSLOG the records also
// go to the system log. The log is told its file name by
// whoever loads the configuration; until then (and when LOGFILE is unset)
// nothing is logged and nothing is opened. A fatal error prints the banner,
// the message and the system text on standard output, logs
// "FATAL ERROR: ..." and ends with exit code 3.
//
// Called by every layer that can end a run (configuration, list files,
// message sources, delivery, the command line) and by the route pass for its
// log record. Nothing here knows anything of mail. logLine never fails
// visibly; the fatal operations never return (checkIo returns when the
// code says the operation succeeded).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "qp_version.hpp"
#include "platform/filesystem_kind.hpp"
#include "platform/platform.hpp"
#include "support/str255.hpp"
#include "support/system.hpp"

namespace qp {

using ErrorCode = platform::ErrorCode;

// The first line of every report on standard output; the version comes from
// the build (qp_version.hpp).
inline constexpr std::string_view kBanner = "Quillpost Version " QP_VERSION_TEXT;

// An empty name turns the log off: no log file, and no system log lines
// either until setSyslogFacility turns those on again (loading the
// configuration names the log first, then reads SYSLOG).
void setLogFileName(const Str255& name);
const Str255& logFileName();

// "DD/MM/YYYY HH:MM:SS text" CR LF, the text cut to 233 bytes (a CR or LF
// inside it written as a blank, so every record stays one line), appended
// in one write while the log lock is held (waiting at most kLogWaitMs for
// it; after that the line is written without it rather than lost). On a
// file system where the kernel keeps an appending write whole against other
// writers (platform::appendKindOf) the lock is not taken: the one write is
// enough there, and 200 writers at once do not queue for it. The log
// file is created 0600 (less the umask) when missing; a symbolic link, FIFO
// or device at its name is never opened, and the line is then dropped.
// The first line that cannot be opened or written is reported once, when
// the run ends (after its reason line, if any), on standard error:
// "<program>: cannot write the log file PATH: reason"; the exit code stays.
// Does nothing when the log file name is empty. With a syslog facility set,
// the text also goes to the system log (setSyslogFacility), log file or not.
void logLine(std::string_view text);

// The system log: off (nothing) by default; a facility code of
// platform::syslogFacilityNamed turns it on. Every log record is then also
// sent as one line to the local log socket, tagged "quillpost" and the
// process id; a fatal record with severity error, the others info. Nothing
// waits on it, and a missing socket is no error.
void setSyslogFacility(std::optional<std::uint8_t> facility);
std::optional<std::uint8_t> syslogFacility();
// For tests: the socket the lines go to (platform::kSyslogSocket by default;
// writes testSeams().syslogSocket).
void setSyslogSocketForTests(std::string_view path);

// The record of one route pass, in pieces.
struct PassRecord {
    std::string_view section;       // empty: the route file had none for it
    std::string_view from;
    std::string_view to;
    std::string_view destination;   // what the pass delivered to; may be empty
    std::int64_t size = 0;
    bool ok = true;
    std::string_view reason;        // why it failed; empty when it did not
};
// The log file's record: "Cfg=SECTION From=X To=Y Size=N Stat=Ok|Bad", the
// section "?" when there was none.
Str255 passRecordText(const PassRecord& record);
// Writes passRecordText to the log file and sends the system log the same
// fields with the destination and, for a failure, the reason added
// ("... Stat=Bad Dest=D Reason=R"), at severity warning for a failure.
void logPassRecord(const PassRecord& record);

// For tests: what the log is taken to be on, in place of asking the file
// system (nothing: ask it; writes testSeams().logAppendKind).
void setLogAppendKindForTests(std::optional<platform::AppendKind> kind);

inline constexpr std::uint32_t kLogWaitMs = 8000;
// For tests: how long logLine waits for the lock (kLogWaitMs by default;
// writes testSeams().logWaitMs).
void setLogWaitForTests(std::uint32_t milliseconds);
inline constexpr std::size_t kLogTextLimit = 233;

// The log line for `text` with the given date and time texts (exposed for
// tests of the layout).
Str255 composeLogLine(std::string_view date, std::string_view time, std::string_view text);

// Reports `message` ("File error:" when empty) with the system text of
// `code`, which must be an error, and ends the process with 3.
[[noreturn]] void fatalIoError(std::string_view message, ErrorCode code);
// Returns when `code` is kNoError; otherwise ends the run as fatalIoError.
void checkIo(std::string_view message, ErrorCode code);
[[noreturn]] void fatalError(std::string_view message);
// "Config file NAME - error in line N", and ": REASON" after it when a reason
// is given (the key or word that was wrong).
[[noreturn]] void configLineError(std::string_view fileName, std::int32_t lineNumber,
                                  std::string_view reason = {});

// Why a run ends early.
enum class EndReason : std::uint8_t {
    usage,           // the usage text was shown
    configuration,   // an error in a configuration, route or list file
    failure,         // any other fatal error (I/O, sharing, full disk, ...)
};

// What the front door of the program decides about an early end. Unset
// members keep the defaults: exit code 1 after the usage text, 3 after a
// fatal error, nothing on standard error.
struct EndHooks {
    int (*exitCode)(EndReason reason) = nullptr;
    // Called with the fatal text (message and system text, without banner)
    // before anything of the report is written to standard output.
    void (*beforeFatalReport)(std::string_view text) = nullptr;
    // The banner and the fatal text go to standard output (false: the front
    // door has said it elsewhere, and standard output stays empty).
    bool reportOnStandardOutput = true;
};
void setEndHooks(const EndHooks& hooks);

// What a fatal error raised now counts as (configuration inside a
// ConfigurationScope, otherwise failure): for the hooks, which are called
// before the run ends.
EndReason fatalEndReason();

// While one of these lives, a fatal error counts as a configuration error
// (loading the main configuration and its list files, reading the route
// file). configLineError always does.
class ConfigurationScope {
public:
    ConfigurationScope();
    ~ConfigurationScope();
    ConfigurationScope(const ConfigurationScope&) = delete;
    ConfigurationScope& operator=(const ConfigurationScope&) = delete;
};

// Ends the process early: the one place a run ends early. Registered
// clean-up (platform::runCleanup) is carried out first; the exit code comes
// from the end hooks (usage 1, otherwise 3 by default).
[[noreturn]] void endRun(EndReason reason);
// Ends the process with `exitCode` after the registered clean-up.
[[noreturn]] void endProcess(int exitCode);

// Work a layer above must finish before the process ends, early or not:
// the delivery layer hands down the flush of the deliveries it still holds,
// so that no run ends with a delivery logged and not yet on the disk.
// endProcess calls it once, before the clean-up; a fatal error inside it
// ends the process without calling it again. A termination signal ends the
// run without it (the clean-up alone runs then). Null removes it.
void setBeforeEnd(void (*finish)());

// makeUniqueFileIn that ends the run with "Invalid path: " + dir when the
// directory does not exist, and with "Cannot open file " + the last candidate
// and its error code when no name could be reserved. The new file is handed
// over open in `file` and registered for removal at an early end; deleting
// it forgets that, and a file meant to outlive the run is handed over with
// platform::keepOnFailure once it is complete.
Str255 makeUniqueFile(const Str255& dir, std::string_view ext, platform::File& file,
                      platform::OpenMode mode = kUniqueFileMode);

}  // namespace qp
