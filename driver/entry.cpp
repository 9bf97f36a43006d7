#include "driver/entry.hpp"

#include <string>

#include "support/buffered_file.hpp"
#include "log/log.hpp"
#include "codepage/codepage.hpp"
#include "config/main_config.hpp"
#include "config/run_state.hpp"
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
    processPinnedMessage(errorMessageRequest(config, senders, recipients, messageFile));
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
        requireSpoolDir();
    }
    if (door.configured != nullptr) door.configured();
    settings.killRequested = settings.killMessages;
    if (door.keepMessages) settings.killMessages = false;
    const MainConfig& config = mainConfig();

    // No message file named: the message arrives on standard input and is
    // kept in the spool directory only while it is processed.
    if (settings.filename.empty()) {
        settings.filename = captureStandardInputIn(spoolDir());
        settings.killMessages = true;
    }
    if (settings.buildMode && settings.encoding == kXlatAbsent) settings.encoding = config.buildEnc;
    // A run that deletes no message it was given (no -k, not standard
    // input) and the dry run open messages read-only, with the read lock
    // that still keeps out a writer that wants the file for itself.
    setProcessDefaultReadOnly(door.keepMessages || !settings.killMessages);

    if (settings.weaselMode) {
        processPinnedMessage(commandLineRequest(settings.filename));
    } else if (settings.listMode) {
        processListFile();
    } else {
        processPattern(settings.filename);
    }
    return door.completedExitCode != nullptr ? door.completedExitCode() : 0;
}

void requireSpoolDir()
{
    // Walked now and held for the run; a refused walk is reported where the
    // directory is first written into.
    const Str255& spoolDir = mainConfig().spoolDir;
    platform::TrustRefusal refusal;
    if (platform::checkTrustedDirectory(spoolDir.view(), refusal) != platform::kPathNotFound) return;
    const ConfigurationScope scope;
    fatalError("Invalid path: " + spoolDir.str());
}

bool answerInfoRequest(int argc, char** argv, std::string_view help)
{
    switch (infoRequest(argc, argv)) {
    case InfoRequest::none:
        return false;
    case InfoRequest::version:
        platform::writeStandardOutput(std::string(kBanner) + "\n");
        return true;
    case InfoRequest::help:
        platform::writeStandardOutput(help);
        return true;
    }
    return false;
}

int runQuillpost(int argc, char** argv)
{
    const std::string help =
        "Usage: quillpost [-k] [-l] [-0] [-b] [-w] [-n] [-c cfgname] [-t To] [-f From]\n"
        "                 [-s Subject] [-e XLAT] <Config> [Filename] [Filename2]\n"
        "       quillpost --version | --help\n"
        "\n"
        "Routes each message (a file, a wildcard pattern, -l a list of them, or\n"
        "standard input) through section <Config> of the route file.\n"
        "\n" +
        usageOptionLines() +
        "   --help, -h  Show this text\n"
        "   --version   Show the version\n"
        "\n"
        "Exit codes: 0 the run completed, 1 usage text, 3 fatal error.\n";
    if (answerInfoRequest(argc, argv, help)) return 0;
    return runEngine(argc, argv, FrontDoor{});
}

}  // namespace qp
