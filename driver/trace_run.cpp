#include "driver/trace.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "support/system.hpp"
#include "support/text.hpp"
#include "log/log.hpp"
#include "config/main_config.hpp"
#include "config/run_state.hpp"
#include "delivery/outcome.hpp"
#include "route/route.hpp"
#include "driver/command_line.hpp"
#include "driver/entry.hpp"
#include "driver/route_sections.hpp"

namespace qp {

namespace {

constexpr std::string_view kCheckWord = "--CHECK";
constexpr std::string_view kCheckUsage = "Usage:    quillpost-trace --check [-c cfgname] [Section...]\r\n";
constexpr int kDirectoryAttempts = 100;
// Room for the directory's own name and the working copies' names in 255
// bytes: a longer TMPDIR is not used.
constexpr std::size_t kLongestBase = 180;

TracePrinter& tracePrinter()
{
    static TracePrinter printer;
    return printer;
}

// A new directory of our own under TMPDIR (or /tmp): created exclusively,
// mode 0700, so no other process can have put anything in it.
Str255 makePrivateSpool()
{
    std::string base;
    if (!platform::environmentValue("TMPDIR", base) || base.empty() || base.size() > kLongestBase) base = "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    Str255 name;
    ErrorCode rc = platform::kFileExists;
    for (int attempt = 0; attempt < kDirectoryAttempts && rc == platform::kFileExists; ++attempt) {
        name = Str255(base) + "/quillpost-trace-" + intToStr(platform::processId()).view() + "-" +
               intToStr(randomBelow(1000000000)).view();
        rc = platform::createDirectory(name);
    }
    checkIo("Cannot create directory " + name, rc);
    return name + '/';
}

// Everything left in the private directory is ours (working copies, the copy
// of standard input), then the directory itself goes.
void removePrivateSpool()
{
    Str255& directory = runState().privateSpoolDir;
    if (directory.empty()) return;
    platform::DirectorySearch search;
    std::string name;
    for (ErrorCode rc = search.first(directory + "*", platform::SearchKind::files, name); rc == platform::kNoError;
         rc = search.next(name)) {
        // Best effort at the end of a dry run: what stays behind stays in a
        // directory of mode 0700 with a name no later run takes again, and
        // the run's result is already printed.
        (void)platform::deleteFile(directory + name);
    }
    search.close();
    (void)platform::removeDirectory(directory.view());
    directory.clear();
}

// Early ends keep quillpost's exit codes; the registered clean-up removes the
// working copy and the standard-input copy first, so that the directory can
// go too.
int endCode(EndReason reason)
{
    platform::runCleanup();
    removePrivateSpool();
    return reason == EndReason::usage ? 1 : 3;
}

// A fatal error is shown as quillpost shows it, but not logged: the log file
// named by the configuration may already be known to the log.
void beforeFatalReport(std::string_view)
{
    setLogFileName(Str255());
}

// Delivery errors only mark the pass; the printer has shown them.
bool takeReport(MessageContext&, const Str255&, FailureKind)
{
    return true;
}

void traceConfigured()
{
    setLogFileName(Str255());
    // Everything the run writes in SPOOLDIR goes to the private directory.
    Str255& directory = runState().privateSpoolDir;
    directory = makePrivateSpool();
    tracePrinter().setPlaceholders(directory);
    tracePrinter().line(0, "trace format=1");
}

enum class Mode : std::uint8_t { trace, check, badCheck };

// "--check" anywhere on the command line (but as the value of -c) selects
// check mode, which takes an optional -c and the names of sections that
// must exist.
Mode modeOf(int argc, char** argv, Str255& cfgName, std::vector<Str255>& sections)
{
    bool check = false;
    bool other = false;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '\0') continue;
        const Str255 word = upperStr(argv[i]);
        if (word == "-C" && i + 1 < argc) {
            cfgName = Str255(argv[++i]);
        } else if (word == kCheckWord) {
            check = true;
        } else if (argv[i][0] != '-') {
            sections.emplace_back(argv[i]);
        } else {
            other = true;
        }
    }
    if (!check) return Mode::trace;
    return other ? Mode::badCheck : Mode::check;
}

void printWarning(const UnmatchableEntry& warning)
{
    std::string line = "warning file=" + traceValue(warning.file.view());
    if (warning.line != 0) line += " line=" + std::to_string(warning.line);
    line += " key=" + warning.key.str();
    if (!warning.listFile.empty()) line += " list=" + traceValue(warning.listFile.view());
    line += " entry=" + traceValue(warning.entry.view());
    line += warning.key == "NOLOG"
                ? " never-matches=\"a section name is compared in upper case; write the entry in upper case\""
                : " never-matches=\"an address is compared in upper case with a list entry as written; write the "
                  "entry in upper case\"";
    platform::writeStandardOutput(line + "\n");
}

int runCheck(const Str255& cfgName, const std::vector<Str255>& sections)
{
    initProgram();
    loadMainConfig(cfgName);
    setLogFileName(Str255());
    requireSpoolDir();
    const Str255 routeFile = routeFileName();
    const std::int32_t count = checkRouteFile();
    for (const Str255& section : sections) requireRouteSection(section);
    const std::vector<UnmatchableEntry> warnings = unmatchableListEntries();
    for (const UnmatchableEntry& warning : warnings) printWarning(warning);
    platform::writeStandardOutput("check ok config=" + traceValue(mainConfig().configFile) +
                                  " route=" + traceValue(routeFile) + " sections=" + std::to_string(count) +
                                  (warnings.empty() ? "" : " warnings=" + std::to_string(warnings.size())) + "\n");
    return 0;
}

constexpr std::string_view kHelp =
    "Usage: quillpost-trace <the command line of quillpost>\n"
    "       quillpost-trace --check [-c cfgname] [Section...]\n"
    "       quillpost-trace --version | --help\n"
    "\n"
    "A dry run: the same analysis and route passes as quillpost, one line per\n"
    "event on standard output, and nothing delivered, logged, run or deleted.\n"
    "\n"
    "--check reads the main configuration and the whole route file with its\n"
    "list files, and stops at the first error (exit code 3); each Section\n"
    "named must exist. List entries that can never match as written are\n"
    "warned about on \"warning\" lines and do not fail the check.\n"
    "\n"
    "Exit codes: 0 done, 1 usage text, 3 fatal error.\n";

}  // namespace

int runTrace(int argc, char** argv)
{
    if (answerInfoRequest(argc, argv, kHelp)) return 0;
    setEndHooks(EndHooks{endCode, beforeFatalReport});
    Str255 cfgName;
    std::vector<Str255> sections;
    switch (modeOf(argc, argv, cfgName, sections)) {
    case Mode::check:
        return runCheck(cfgName, sections);
    case Mode::badCheck:
        platform::writeStandardOutput(kCheckUsage);
        return 1;
    case Mode::trace:
        break;
    }
    setDeliveryReportHook(takeReport);
    // An interrupted trace removes its working copy and standard-input copy.
    platform::installTerminationHandlers();
    TracePrinter& printer = tracePrinter();
    setRouteEffects(&printer, &printer);
    FrontDoor door;
    door.configured = traceConfigured;
    door.keepMessages = true;
    const int code = runEngine(argc, argv, door);
    removePrivateSpool();
    return code;
}

}  // namespace qp
