#include "driver/entry.hpp"

#include "log/log.hpp"
#include "codepage/codepage.hpp"
#include "config/main_config.hpp"
#include "delivery/error_mail.hpp"
#include "driver/command_line.hpp"
#include "driver/cycle.hpp"
#include "driver/sources.hpp"

namespace qp {

namespace {

// Error messages come back up from delivery through this function.
void routeErrorMessage(const Str255& config, const AddressList& senders, const AddressList& recipients,
                       const Str255& messageFile)
{
    processMessage(errorMessageRequest(config, senders, recipients, messageFile));
}

}  // namespace

int runEngine(int argc, char** argv, const FrontDoor& door)
{
    initProgram();
    setErrorMailRouter(routeErrorMessage);
    setMessageEndHook(door.messageProcessed);
    RunSettings& settings = runSettings();
    {
        // The files named on the command line (-t %file, the -w address
        // file), the main configuration and its list files: a fatal error
        // in any of them is an error of the configuration, not of the mail.
        const ConfigurationScope scope;
        parseCommandLine(argc, argv);
        loadMainConfig(settings.cfgName);
    }
    if (door.configured != nullptr) door.configured();
    settings.killRequested = settings.killMessages;
    if (door.keepMessages) settings.killMessages = false;
    const MainConfig& config = mainConfig();

    // No message file named: the message arrives on standard input and is
    // kept in the spool directory only while it is processed.
    if (settings.filename.empty()) {
        platform::File copy;
        settings.filename = makeUniqueFile(config.spoolDir, "", copy);
        captureStandardInput(std::move(copy));
        settings.killMessages = true;
    }
    if (settings.buildMode && settings.encoding == kXlatAbsent) settings.encoding = config.buildEnc;

    if (settings.weaselMode) {
        processMessage(commandLineRequest(settings.filename));
    } else if (settings.listMode) {
        processListFile();
    } else {
        processPattern(settings.filename);
    }
    return door.completedExitCode != nullptr ? door.completedExitCode() : 0;
}

int runQuillpost(int argc, char** argv)
{
    return runEngine(argc, argv, FrontDoor{});
}

}  // namespace qp
