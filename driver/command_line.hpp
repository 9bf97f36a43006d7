// command_line.hpp - the command line of the program and its settings.
//
// parseCommandLine fills the process-wide RunSettings from the process
// arguments; an unusable command line shows the usage text and ends the
// process with exit code 1. Problems reading a "%" file of -t or the -w
// address file are fatal (exit code 3), and so is a message, list or address
// file name longer than 255 bytes, which would otherwise be cut into the name
// of another file. Called once by the entry sequence
// (driver/entry.cpp); the other driver files read runSettings() afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codepage/codepage.hpp"
#include "message/address.hpp"
#include "support/str255.hpp"

namespace qp {

struct RunSettings {
    Str255 config;      // route-file section, as typed
    Str255 filename;    // upper case; empty = standard input
    Str255 filename2;   // upper case; the -w address file
    // The two names as the caller typed them: they are looked up in this
    // spelling first (the upper-cased ones are what the texts show).
    Str255 filenameAsTyped;
    Str255 filename2AsTyped;
    Str255 cfgName;     // -c, as typed
    Str255 subject;     // -s, as typed
    AddressList fromList;
    AddressList toList;
    bool killMessages = false;
    bool killRequested = false;   // -k was given (kept when the front door keeps messages)
    bool listMode = false;
    bool buildMode = false;
    bool weaselMode = false;
    bool suppressLog = false;
    // -0: failures that do not end the run leave the exit code 0 (quillpost
    // always does so; quillpost-mda then reports them by error mail only).
    bool zeroExitCode = false;
    XlatCode encoding = kXlatAbsent;
};

RunSettings& runSettings();

// The words of the command line: [0] the program name as typed, then the
// arguments, each cut to 255 bytes, empty ones dropped.
struct ArgumentVector {
    std::vector<Str255> words;
    // Per word: it was longer than 255 bytes and has been cut.
    std::vector<bool> cut;
    std::size_t argCount() const { return words.empty() ? 0 : words.size() - 1; }
};

// Seeds the random generator, sets programDir() to the program's own
// directory (an installed build: its configuration folder, QP_CONFIG_DIR)
// and installs the termination handlers, so that SIGTERM, SIGINT,
// SIGHUP or SIGXFSZ at any moment removes what the run made and has not
// handed over (working copies, the copy of standard input).
void initProgram();
ArgumentVector splitCommandLine(int argc, char** argv);
// Fills runSettings(); may end the process (usage or fatal error).
void parseCommandLine(int argc, char** argv);
[[noreturn]] void showUsage();
// The usage text of an unusable command line goes to standard error instead
// of standard output (quillpost-mda: a transport quotes its standard output).
void setUsageOnStandardError(bool onError);

// "--version", "--help" or "-h" (any letter case) as a word of its own that
// is not the value of an option: the program answers it on standard output,
// exits with 0 and reads nothing else. The first such word counts.
enum class InfoRequest : std::uint8_t { none, version, help };
InfoRequest infoRequest(int argc, char** argv);
// The option lines of the usage text (three blanks, the option, its text),
// each ending in LF, for the --help texts.
std::string usageOptionLines();

}  // namespace qp
