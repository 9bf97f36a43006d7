// entry.hpp - the program's start: settings, configuration, dispatch.
//
// The three programs (quillpost, quillpost-mda, quillpost-trace) share this
// one engine and differ only in their FrontDoor. runEngine returns the exit
// code of a completed run; usage and fatal errors end the process themselves
// (log/log.hpp, with the codes the front door's end hooks choose).
#pragma once

#include <string_view>

namespace qp {

struct MessageContext;

// What a front door changes about a run. The defaults are quillpost's own.
struct FrontDoor {
    // Called once the main configuration is loaded, before any message is
    // read (a dry run moves SPOOLDIR to a private place and turns logging
    // off here).
    void (*configured)() = nullptr;
    // The run deletes no message it was given (-k is then only reported).
    bool keepMessages = false;
    // The exit code of a run that completes; null gives 0.
    int (*completedExitCode)() = nullptr;
    // Called for every message the run was given once its route passes are
    // done, before its file is deleted (driver/cycle.hpp, MessageEndHook).
    void (*messageProcessed)(MessageContext& context) = nullptr;
};

int runEngine(int argc, char** argv, const FrontDoor& door);

// Ends the run with the configuration error "Invalid path: " + SPOOLDIR
// when that folder does not exist: it holds the copy of standard input,
// working copies and error mail, and a run must not find it missing only at
// the first message that needs one. A folder the account cannot look into
// is left to the use that fails.
void requireSpoolDir();

// --version and --help (driver/command_line.hpp, infoRequest): writes the
// version line or `help` to standard output and returns true, having read
// nothing else; false when neither was asked for. The caller exits with 0.
bool answerInfoRequest(int argc, char** argv, std::string_view help);

// quillpost's own front door.
int runQuillpost(int argc, char** argv);

}  // namespace qp
