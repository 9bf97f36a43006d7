#include "driver/mda.hpp"

#include <utility>
#include <vector>

#include "log/log.hpp"
#include "delivery/error_mail.hpp"
#include "delivery/outcome.hpp"
#include "driver/command_line.hpp"
#include "driver/cycle.hpp"
#include "driver/entry.hpp"

namespace qp {

namespace {

constexpr std::string_view kReasonPrefix = "quillpost-mda: ";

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

bool isBlank(char c)
{
    return static_cast<unsigned char>(c) <= 0x20;
}

std::string_view trimmed(std::string_view piece)
{
    while (!piece.empty() && isBlank(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && isBlank(piece.back())) piece.remove_suffix(1);
    return piece;
}

// One unbuffered write, before the engine writes its report to standard
// output, so a transport that reads both streams as one sees it first.
void writeReason(std::string_view text)
{
    platform::writeStandardError(mdaReasonLine(text));
}

int endCode(EndReason reason)
{
    switch (reason) {
    case EndReason::usage:
        return kMdaUsage;
    case EndReason::configuration:
        return kMdaConfiguration;
    case EndReason::failure:
        break;
    }
    // A retry may deliver again what was written already, which is safer
    // than a bounce of mail that a full disk or a held mailbox stopped.
    return kMdaTryAgain;
}

void beforeFatalReport(std::string_view text)
{
    writeReason(text);
}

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
    setEndHooks(EndHooks{endCode, beforeFatalReport});
    setDeliveryReportHook(holdReport);

    FrontDoor door;
    door.completedExitCode = completedExitCode;
    door.messageProcessed = messageProcessed;
    return runEngine(argc, argv, door);
}

}  // namespace qp
