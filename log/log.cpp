#include "log/log.hpp"

#include <cstdlib>
#include <string>

#include "support/system.hpp"
#include "support/text.hpp"

namespace qp {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kEmptyMessage = "File error:";

// Plain data, constant-initialised: no constructor runs before main.
EndHooks endHooks;
int configurationDepth = 0;

EndReason fatalReason()
{
    return configurationDepth > 0 ? EndReason::configuration : EndReason::failure;
}

Str255& storedLogFileName()
{
    static Str255 name;
    return name;
}

// Open, else create, else open again: the second open covers the process
// that created the semaphore between our first open and our create.
bool openLogSemaphore(platform::NamedMutex& mutex)
{
    if (mutex.open(kLogSemaphore) == platform::kNoError) return true;
    if (mutex.create(kLogSemaphore) == platform::kNoError) return true;
    return mutex.open(kLogSemaphore) == platform::kNoError;
}

// The log file is shared with other writers and with log viewers, so it is
// opened denying nothing. A missing file is created; when another process
// (outside our semaphore, e.g. a rotating tool) creates it in between, the
// existing file is opened after all instead of losing the line.
ErrorCode openLogFile(const Str255& name, platform::File& file)
{
    const platform::OpenMode mode{platform::Access::writeOnly, platform::Share::denyNone};
    ErrorCode rc = platform::openFile(name, platform::OpenAction::openExisting, mode, file);
    if (rc != platform::kFileNotFound) return rc;
    rc = platform::openFile(name, platform::OpenAction::createNew, mode, file);
    if (rc != platform::kFileExists) return rc;
    return platform::openFile(name, platform::OpenAction::openExisting, mode, file);
}

// Every failure here is swallowed: a log line must never disturb the run.
void appendLine(const Str255& name, std::string_view text)
{
    platform::File file;
    if (openLogFile(name, file) != platform::kNoError) return;
    // One reading of the clock: a line written at midnight must not pair
    // the old date with the new time.
    const platform::DateTime now = platform::localDateTime();
    const Str255 line = composeLogLine(dateText(now), timeText(now), text);
    if (file.seekToEnd() == platform::kNoError) {
        std::size_t written = 0;
        (void)file.write(line.data(), line.size(), written);
    }
    (void)file.close();
}

void writeBanner()
{
    std::string banner(kBanner);
    banner.append(kCrLf);
    banner.append(kCrLf);
    platform::writeStandardOutput(banner);
}

}  // namespace

void setLogFileName(const Str255& name)
{
    storedLogFileName() = name;
}

const Str255& logFileName()
{
    return storedLogFileName();
}

Str255 composeLogLine(std::string_view date, std::string_view time, std::string_view text)
{
    Str255 line(date);
    line += ' ';
    line += time;
    line += ' ';
    // A CR or LF inside the text (a file name can hold one) would end the
    // record early and let the rest pose as a line of its own.
    for (char c : text.substr(0, kLogTextLimit)) line += (c == '\r' || c == '\n') ? ' ' : c;
    // Date and time are ten and eight bytes, so the cut text always leaves
    // room for the line end; the cut keeps it for odd date texts too.
    line.truncate(Str255::capacity - kCrLf.size());
    line += kCrLf;
    return line;
}

void logLine(std::string_view text)
{
    const Str255& name = storedLogFileName();
    if (name.empty()) return;

    platform::NamedMutex mutex;
    if (!openLogSemaphore(mutex)) return;
    // A holder that keeps the semaphore for the whole wait is stuck (a
    // stopped process, or someone else locking the shared lock file); the
    // line is then written without it, since one append rarely collides and
    // a lost fatal-error record is worse than a rare mixed line.
    const bool owned = mutex.request(kLogWaitMs) == platform::kNoError;
    appendLine(name, text);
    if (owned) (void)mutex.release();
    mutex.close();
}

void setEndHooks(const EndHooks& hooks)
{
    endHooks = hooks;
}

ConfigurationScope::ConfigurationScope()
{
    ++configurationDepth;
}

ConfigurationScope::~ConfigurationScope()
{
    --configurationDepth;
}

void endRun(EndReason reason)
{
    int code = reason == EndReason::usage ? 1 : 3;
    if (endHooks.exitCode != nullptr) code = endHooks.exitCode(reason);
    endProcess(code);
}

void endProcess(int exitCode)
{
    platform::runCleanup();
    std::exit(exitCode);
}

void fatalIoError(std::string_view message, ErrorCode code)
{
    if (code == platform::kNoError) return;
    const std::string_view shown = message.empty() ? kEmptyMessage : message;

    std::string report(shown);
    report.append(kCrLf);
    report.append(systemMessageText(code).view());
    if (endHooks.beforeFatalReport != nullptr) endHooks.beforeFatalReport(report);
    writeBanner();
    platform::writeStandardOutput(report);

    std::string record = "FATAL ERROR: ";
    record.append(shown);
    record.append(". Code=");
    record.append(intToStr(code).view());
    record.append(" Stat=Bad");
    logLine(record);
    endRun(fatalReason());
}

void fatalError(std::string_view message)
{
    std::string report(message);
    report.append(kCrLf);
    if (endHooks.beforeFatalReport != nullptr) endHooks.beforeFatalReport(report);
    writeBanner();
    platform::writeStandardOutput(report);

    std::string record = "FATAL ERROR: ";
    record.append(message);
    record.append(" Stat=Bad");
    logLine(record);
    endRun(fatalReason());
}

void configLineError(std::string_view fileName, std::int32_t lineNumber)
{
    std::string message = "Config file ";
    message.append(fileName);
    message.append(" - error in line ");
    message.append(intToStr(lineNumber).view());
    const ConfigurationScope scope;
    fatalError(message);
}

Str255 makeUniqueFile(const Str255& dir, std::string_view ext, platform::File& file, platform::OpenMode mode)
{
    Str255 name;
    const ErrorCode rc = makeUniqueFileIn(dir, ext, name, file, mode);
    if (rc == platform::kPathNotFound) fatalError(std::string("Invalid path: ") + dir.str());
    // Every attempt failed: the last candidate is not ours to write into.
    fatalIoError(std::string("Cannot open file ") + name.str(), rc);
    (void)platform::addRemovalOnFailure(name.view());
    return name;
}

}  // namespace qp
