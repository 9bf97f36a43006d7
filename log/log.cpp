#include "log/log.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/ownership.hpp"
#include "platform/syslog.hpp"
#include "platform/test_seams.hpp"
#include "support/system.hpp"
#include "support/text.hpp"

namespace qp {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kEmptyMessage = "File error:";

// Plain data, constant-initialised: no constructor runs before main.
EndHooks endHooks;
void (*beforeEnd)() = nullptr;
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

std::uint32_t logWait()
{
    return testSeams().logWaitMs.value_or(kLogWaitMs);
}

// A log that cannot be written says so once, on standard error, when the
// run ends: after the run's own reason line, so that a mail transport
// quotes that first. Plain data: set by the first failure.
struct LogFailure {
    bool noted;
    char line[512];
};
constinit LogFailure logFailure{};

void writeLogFailure()
{
    platform::writeStandardError(logFailure.line);
}

// The program's own name, as its other standard-error lines begin.
std::string programName()
{
    const std::string path = platform::executablePath();
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string withoutLineEnd(std::string_view text)
{
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    return std::string(text);
}

// Why the log could not be opened: the refusal of the trusted walk, what
// stands at its name, or the system's text for the code.
std::string openFailureReason(const Str255& name, ErrorCode code)
{
    platform::TrustRefusal refusal;
    if (code == platform::kAccessDenied && platform::lastTrustRefusal(refusal)) {
        return platform::refusalDescription(refusal);
    }
    platform::EntryInfo info;
    if (platform::inspectEntry(name.view(), info) == platform::kNoError) {
        if (info.kind == platform::EntryKind::link) return "it is a symbolic link";
        if (info.kind == platform::EntryKind::directory || info.kind == platform::EntryKind::other) {
            return "it is not a regular file";
        }
    }
    return withoutLineEnd(systemMessageText(code).view());
}

void noteLogFailure(const Str255& name, const std::string& reason)
{
    if (logFailure.noted) return;
    logFailure.noted = true;
    std::string line = programName() + ": cannot write the log file " + name.str() + ": " + reason;
    for (char& c : line) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    if (line.size() > sizeof logFailure.line - 2) line.resize(sizeof logFailure.line - 2);
    line += '\n';
    std::memcpy(logFailure.line, line.c_str(), line.size() + 1);
    // atexit fails only with its table full: the note is then lost, never
    // the run.
    (void)std::atexit(writeLogFailure);
}

// The system log's settings. Plain data: off until the configuration says.
struct SyslogSetting {
    bool on;
    std::uint8_t facility;
};
constinit SyslogSetting syslogSetting{};

std::string_view syslogSocket()
{
    const std::string_view seam = testSeams().syslogSocket;
    return seam.empty() ? platform::kSyslogSocket : seam;
}

constexpr std::string_view kSyslogTag = "quillpost";

void sendToSyslog(platform::SyslogSeverity severity, std::string_view text)
{
    if (!syslogSetting.on) return;
    const std::string line = platform::syslogLine(syslogSetting.facility, severity, platform::localDateTime(),
                                                  kSyslogTag, platform::currentProcessId(), text);
    // A log daemon that is missing or behind loses the line; the run goes on.
    (void)platform::sendSyslogDatagram(syslogSocket(), line);
}

// Whether the log's writers must take its lock: everywhere but on a file
// system known to keep an appending write whole.
bool needsLock(const platform::File& file)
{
    const std::optional<platform::AppendKind> seam = testSeams().logAppendKind;
    const platform::AppendKind kind = seam ? *seam : platform::appendKindOf(file);
    return kind != platform::AppendKind::whole;
}

void writeLogFile(std::string_view text)
{
    const Str255& name = storedLogFileName();
    if (name.empty()) return;

    // The log file is its own semaphore: a write lock on it serialises the
    // writers. A link, FIFO or device at the name is not opened, and the
    // line is dropped; every other failure is swallowed as well, since a
    // log line must never disturb the run.
    platform::File file;
    platform::clearTrustRefusal();
    const ErrorCode opened = platform::openLogFile(name.view(), file);
    if (opened != platform::kNoError) {
        noteLogFailure(name, openFailureReason(name, opened));
        return;
    }
    // A holder that keeps the lock for the whole wait is stuck (a stopped
    // process, or someone locking the file to jam the log); the line is then
    // written without it. The file is opened for appending and the line is
    // one write, so it lands behind every other line, never on one. Where
    // the kernel itself keeps that write whole against every other writer,
    // the lock adds nothing and is skipped.
    if (needsLock(file)) (void)platform::lockWholeFile(file, logWait());
    // One reading of the clock, taken once the lock is ours: a line written
    // at midnight must not pair the old date with the new time.
    const platform::DateTime now = platform::localDateTime();
    const Str255 line = composeLogLine(dateText(now), timeText(now), text);
    ErrorCode written = file.writeAll(line.data(), line.size());
    const ErrorCode closed = file.close();   // releases the lock
    if (written == platform::kNoError) written = closed;
    if (written != platform::kNoError) noteLogFailure(name, withoutLineEnd(systemMessageText(written).view()));
}

void writeBanner()
{
    std::string banner(kBanner);
    banner.append(kCrLf);
    banner.append(kCrLf);
    platform::writeStandardOutput(banner);
}

// The end of every fatal error: the hook sees the report first, then the
// banner and the report go to standard output and the record to the log.
[[noreturn]] void endWithReport(std::string_view report, std::string_view record)
{
    if (endHooks.beforeFatalReport != nullptr) endHooks.beforeFatalReport(report);
    if (endHooks.reportOnStandardOutput) {
        writeBanner();
        platform::writeStandardOutput(report);
    }
    writeLogFile(record);
    sendToSyslog(platform::SyslogSeverity::error, record);
    endRun(fatalReason());
}

}  // namespace

void setLogFileName(const Str255& name)
{
    storedLogFileName() = name;
    // No log at all: a dry run tells the system log nothing either.
    if (name.empty()) syslogSetting.on = false;
    // The log's folder is reached along a trusted path, as mail is.
    const std::string_view path = name.view();
    const std::size_t cut = path.find_last_of("\\/");
    if (cut != std::string_view::npos) platform::addTrustedDirectory(path.substr(0, cut + 1));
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
    writeLogFile(text);
    sendToSyslog(platform::SyslogSeverity::info, text);
}

void setSyslogFacility(std::optional<std::uint8_t> facility)
{
    syslogSetting.on = facility.has_value();
    syslogSetting.facility = facility.value_or(0);
}

std::optional<std::uint8_t> syslogFacility()
{
    if (!syslogSetting.on) return std::nullopt;
    return syslogSetting.facility;
}

void setSyslogSocketForTests(std::string_view path)
{
    // The record holds a view; the text it names is kept here.
    static std::string held;
    held = path;
    testSeams().syslogSocket = held;
}

void setLogAppendKindForTests(std::optional<platform::AppendKind> kind)
{
    testSeams().logAppendKind = kind;
}

Str255 passRecordText(const PassRecord& record)
{
    Str255 text = "Cfg=";
    text += record.section.empty() ? std::string_view("?") : record.section;
    text += " From=";
    text += record.from;
    text += " To=";
    text += record.to;
    text += " Size=";
    text += intToStr(record.size);
    text += " Stat=";
    text += record.ok ? "Ok" : "Bad";
    return text;
}

void logPassRecord(const PassRecord& record)
{
    const Str255 text = passRecordText(record);
    writeLogFile(text.view());
    // The system log has room for what the log file's format leaves out.
    std::string line(text.view());
    if (!record.destination.empty()) {
        line += " Dest=";
        line += record.destination;
    }
    if (!record.ok && !record.reason.empty()) {
        line += " Reason=";
        line += record.reason;
    }
    sendToSyslog(record.ok ? platform::SyslogSeverity::info : platform::SyslogSeverity::warning, line);
}

void setLogWaitForTests(std::uint32_t milliseconds)
{
    testSeams().logWaitMs = milliseconds;
}

void setEndHooks(const EndHooks& hooks)
{
    endHooks = hooks;
}

EndReason fatalEndReason()
{
    return fatalReason();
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

void setBeforeEnd(void (*finish)())
{
    beforeEnd = finish;
}

void endProcess(int exitCode)
{
    // Taken before the call: a fatal error inside it comes back here.
    if (void (*finish)() = std::exchange(beforeEnd, nullptr); finish != nullptr) finish();
    platform::runCleanup();
    std::exit(exitCode);
}

void checkIo(std::string_view message, ErrorCode code)
{
    if (code != platform::kNoError) fatalIoError(message, code);
}

void fatalIoError(std::string_view message, ErrorCode code)
{
    const std::string_view shown = message.empty() ? kEmptyMessage : message;

    std::string report(shown);
    report.append(kCrLf);
    report.append(systemMessageText(code).view());
    std::string record = "FATAL ERROR: ";
    record.append(shown);
    record.append(". Code=");
    record.append(intToStr(platform::errorNumber(code)).view());
    record.append(" Stat=Bad");
    endWithReport(report, record);
}

void fatalError(std::string_view message)
{
    std::string report(message);
    report.append(kCrLf);
    std::string record = "FATAL ERROR: ";
    record.append(message);
    record.append(" Stat=Bad");
    endWithReport(report, record);
}

void configLineError(std::string_view fileName, std::int32_t lineNumber, std::string_view reason)
{
    std::string message = "Config file ";
    message.append(fileName);
    message.append(" - error in line ");
    message.append(intToStr(lineNumber).view());
    if (!reason.empty()) {
        message.append(": ");
        message.append(reason);
    }
    const ConfigurationScope scope;
    fatalError(message);
}

Str255 makeUniqueFile(const Str255& dir, std::string_view ext, platform::File& file, platform::OpenMode mode)
{
    Str255 name;
    ErrorCode rc = platform::kNoError;
    {
        // Created and registered for removal in one step: a termination
        // signal between the two would leave the file behind.
        const platform::TerminationSignalsHeld held;
        rc = makeUniqueFileIn(dir, ext, name, file, mode);
        // A full clean-up table (-1) leaves the file to the run's own
        // removal; there is nothing else to do about it here.
        if (rc == platform::kNoError) (void)platform::addRemovalOnFailure(name.view());
    }
    if (rc == platform::kPathNotFound) fatalError(std::string("Invalid path: ") + dir.str());
    platform::TrustRefusal refusal;
    if (rc == platform::kAccessDenied && platform::lastTrustRefusal(refusal)) {
        fatalError(std::string("Untrusted path: ") + dir.str() + " (" + platform::refusalDescription(refusal) + ")");
    }
    // Every attempt failed: the last candidate is not ours to write into.
    checkIo(std::string("Cannot open file ") + name.str(), rc);
    return name;
}

}  // namespace qp
