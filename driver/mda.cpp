#include "driver/mda.hpp"

#include <string>
#include <utility>
#include <vector>

#include "support/text.hpp"
#include "log/log.hpp"
#include "config/main_config.hpp"
#include "config/run_state.hpp"
#include "delivery/error_mail.hpp"
#include "delivery/outcome.hpp"
#include "route/route.hpp"
#include "driver/command_line.hpp"
#include "driver/cycle.hpp"
#include "driver/entry.hpp"
#include "driver/mda_writing.hpp"
#include "driver/route_sections.hpp"

namespace qp {

namespace {

constexpr std::string_view kReasonPrefix = "quillpost-mda: ";
constexpr std::string_view kConfigurationError = "configuration error: ";

// A delivery failure of the message in progress, kept until the message's
// cycle ends and it is known whether the exit code or error mail reports it.
struct HeldReport {
    Str255 text;
    FailureKind kind;
};

struct MdaState {
    std::vector<HeldReport> held;
    bool unknownUsersDropped = false;   // reported through 67
    bool otherFailuresDropped = false;  // reported through 75
};

MdaState& state()
{
    static MdaState mda;
    return mda;
}

std::string_view trimmed(std::string_view piece)
{
    while (!piece.empty() && isBlank(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && isBlank(piece.back())) piece.remove_suffix(1);
    return piece;
}

// One unbuffered write.
void writeReason(std::string_view text)
{
    platform::writeStandardError(mdaReasonLine(text));
}

// A configuration error is retried as every other fatal error: the mail
// stays queued until the administrator has mended the file (transports
// bounce EX_CONFIG). A retry may deliver again what was written already,
// which is safer than a bounce of mail that a full disk or a held mailbox
// stopped.
int endCode(EndReason reason)
{
    return reason == EndReason::usage ? kMdaUsage : kMdaTryAgain;
}

// The fatal text is the reason line; standard output stays empty.
void beforeFatalReport(std::string_view text)
{
    if (fatalEndReason() == EndReason::configuration) {
        writeReason(std::string(kConfigurationError) + std::string(text));
        return;
    }
    writeReason(namedWriteFailure(text));
}

// The section named on the command line is looked for before any message
// is read: a mistyped one is an error of the configuration, which the
// transport retries, not a "Destination unknown." for every message.
void configured()
{
    requireRouteSection(runSettings().config);
    // The copy of standard input is written into SPOOLDIR next.
    noteWritingTo(spoolDir());
}

constexpr std::string_view kHelpEnd =
    "   --help, -h  Show this text\n"
    "   --version   Show the version\n"
    "\n"
    "Exit codes (sysexits): 0 delivered, or dropped by the route file; 64 usage;\n"
    "67 nothing delivered, only unknown users; 75 try again later: a fatal\n"
    "error (configuration errors included) or nothing delivered for another\n"
    "reason. The reason of every failure is one line on standard error;\n"
    "nothing is written to standard output.\n";

// Every failure is shown at once; the top-level message's failures are held
// (no error mail yet). Error messages routed while reports are replayed run
// without this hook, as in quillpost.
bool holdReport(MessageContext& /*context*/, const Str255& text, FailureKind kind)
{
    writeReason(text.view());
    if (nestingDepth() != 1) return false;
    state().held.push_back(HeldReport{text, kind});
    return true;
}

void replay(MessageContext& context, const std::vector<HeldReport>& reports)
{
    const DeliveryReportHook hook = deliveryReportHook();
    setDeliveryReportHook(nullptr);
    for (const HeldReport& report : reports) reportDeliveryError(context, report.text, report.kind);
    setDeliveryReportHook(hook);
}

// The message is still on disk here, so error mail can quote it.
void messageProcessed(MessageContext& context)
{
    MdaState& mda = state();
    if (mda.held.empty()) return;
    const std::vector<HeldReport> reports = std::exchange(mda.held, {});
    // Once a destination holds a copy, a retry would deliver it twice: the
    // run then ends with 0 and error mail reports what failed.
    if (runSettings().zeroExitCode || deliveredCount() > 0) {
        replay(context, reports);
        return;
    }
    for (const HeldReport& report : reports) {
        if (report.kind == FailureKind::unknownUser) {
            mda.unknownUsersDropped = true;
        } else {
            mda.otherFailuresDropped = true;
        }
    }
}

int completedExitCode()
{
    const MdaState& mda = state();
    if (mda.otherFailuresDropped) return kMdaTryAgain;
    if (mda.unknownUsersDropped) return kMdaUnknownUser;
    return 0;
}

}  // namespace

std::string mdaReasonLine(std::string_view text)
{
    std::string line(kReasonPrefix);
    bool first = true;
    while (!text.empty()) {
        const std::size_t end = text.find_first_of("\r\n");
        const std::string_view piece = trimmed(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (piece.empty()) continue;
        if (!first) line.append(line.back() == ':' ? " " : ": ");
        line.append(piece);
        first = false;
    }
    line += '\n';
    return line;
}

int runMda(int argc, char** argv)
{
    const std::string help =
        "Usage: quillpost-mda [-k] [-l] [-0] [-b] [-w] [-n] [-c cfgname] [-t To] [-f From]\n"
        "                     [-s Subject] [-e XLAT] <Config> [Filename] [Filename2]\n"
        "       quillpost-mda --version | --help\n"
        "\n"
        "quillpost for mail transports: the same command line and the same work,\n"
        "with sysexits exit codes and the reason on standard error.\n"
        "\n" +
        usageOptionLines() + std::string(kHelpEnd);
    if (answerInfoRequest(argc, argv, help)) return 0;
    EndHooks hooks{endCode, beforeFatalReport};
    hooks.reportOnStandardOutput = false;
    setEndHooks(hooks);
    setUsageOnStandardError(true);
    setDeliveryReportHook(holdReport);
    setRouteEffects(&namingRouteEffects(), nullptr);

    FrontDoor door;
    door.configured = configured;
    door.completedExitCode = completedExitCode;
    door.messageProcessed = messageProcessed;
    return runEngine(argc, argv, door);
}

}  // namespace qp
