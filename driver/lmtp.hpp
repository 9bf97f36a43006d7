// lmtp.hpp - quillpost-lmtp, the front door that speaks LMTP.
//
// The same engine as quillpost-mda behind an LMTP conversation (RFC 2033)
// on standard input and output, as a service manager hands over an
// accepted connection (a systemd socket unit with Accept=yes, inetd,
// systemd-socket-activate --inetd); there is no listening code here. The
// connection is moved off descriptors 0 and 1 at once, so neither fatal
// reports nor the programs of EXEC rules can write into it.
//
// RCPT TO runs a dry route pass for the recipient (the effects seam with
// effects that only record, route/effects.hpp): a recipient that no rule
// would deliver anywhere gets 550 5.1.1 with the engine's text. The data is
// captured once into the spool directory behind a "Return-Path:" line from
// MAIL FROM and routed with the accepted recipients as with -t, one pass
// per recipient, the null sender as MAILER-DAEMON. The capture is one file
// per connection, written over by each message, without a name where the
// file system allows it (else a named ".lmtp-" file that a later
// connection sweeps once no one holds it). Each recipient then gets
// its reply: 250 2.0.0 delivered (or dropped by the route file); 550 5.1.1
// for an unknown user; 452 4.3.1 for a full disk; 451 4.2.0 for a mailbox
// held past the retries; 451 4.3.5 for an error in a configuration, route
// or list file; 451 4.3.0 for any other failure. A pass that delivered
// somewhere answers 250 and turns its other failures into error mail, so a
// retry never delivers twice; a failure a reply reports gets no error mail.
//
// The engine runs in a helper process of the connection (forked once,
// fed one request at a time: a dry pass, or the passes of a message): a
// fatal error of the engine ends only the helper, its recipient gets the
// reply for the error and the recipients after it are routed by a new
// helper, so one full mailbox defers only its own recipient.
//
// Command line: [-c cfgname] [-d delimiters] [-r recipients] [-z size]
// [-i seconds] section, or --version, --help or -h alone (answered on
// standard output before anything is read). The section must be one the
// route file has: a missing one is a configuration error, told to the
// client with 421 4.3.5 and the section's name, never "Destination
// unknown." for every recipient. Return convention: runLmtp returns the
// exit code (0 when the conversation ended or the version or help was
// shown, 64 after the usage text, 75 when the program could not start: see
// driver/mda.hpp). Called by driver/lmtp_main.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/str255.hpp"
#include "driver/command_line.hpp"
#include "driver/lmtp_session.hpp"

namespace qp {

inline constexpr std::uint32_t kLmtpDefaultIdleSeconds = 300;

struct LmtpOptions {
    Str255 cfgName;        // -c
    Str255 section;        // the route-file section
    std::string delimiters;  // -d: characters that start an address extension
    LmtpLimits limits;     // -r, -z
    std::uint32_t idleSeconds = kLmtpDefaultIdleSeconds;   // -i
    InfoRequest info = InfoRequest::none;   // --version, --help, -h
};

// Reads the command line; false (with `problem` set) when it is unusable.
// --version, --help or -h in the place of an option sets `info` and ends
// the reading: nothing else of the line is needed then.
[[nodiscard]] bool parseLmtpOptions(int argc, char** argv, LmtpOptions& options, std::string& problem);

// The address the route pass sees for an LMTP recipient: with delimiters,
// the local part loses everything from the first of them ("anna+lists@x"
// becomes "anna@x"); a quoted local part is left whole.
std::string routedRecipient(std::string_view recipient, std::string_view delimiters);

int runLmtp(int argc, char** argv);

}  // namespace qp
