// mda.hpp - quillpost-mda, the front door a mail transport runs.
//
// The same command line and the same work as quillpost, with two changes:
//
// - Exit codes in the sysexits convention that Postfix, Exim and fetchmail
//   read: 0 every message delivered or dropped by the route file; 64 after
//   the usage text; 75 any fatal error, one in a configuration, route or
//   list file included (transports bounce EX_CONFIG, and mail should wait
//   for the mended file); 67 nothing delivered and the only failures were
//   unknown users; 75 nothing delivered and some other failure (a failed
//   EXEC, a refused destination, "Destination unknown."). A section that
//   the route file does not have is a configuration error, found before
//   any message is read.
//   Once anything of the run was delivered, failures become error mail and
//   the run exits 0, so a retry never delivers twice; with -0 every failure
//   that is not fatal becomes error mail and the run exits 0, as quillpost
//   does. A failure that the exit code reports gets no error mail: the
//   transport reports it, and a deferred message would otherwise mail the
//   postmaster again on every retry.
// - The reason on standard error: every fatal error and every failed
//   delivery is written there as one line "quillpost-mda: " + text (no
//   banner, no CR, a multi-line text joined), a configuration error as
//   "quillpost-mda: configuration error: " + text. Nothing is written to
//   standard output (the usage text goes to standard error too), except
//   the answer to --version and --help.
//
// Called by driver/mda_main.cpp. runMda returns the exit code of a completed
// run; early ends exit from inside the engine with the codes above.
#pragma once

#include <string>
#include <string_view>

namespace qp {

inline constexpr int kMdaUsage = 64;         // EX_USAGE
inline constexpr int kMdaUnknownUser = 67;   // EX_NOUSER
inline constexpr int kMdaTryAgain = 75;      // EX_TEMPFAIL

int runMda(int argc, char** argv);

// The standard-error line for a report text: "quillpost-mda: ", the text's
// lines trimmed and joined (": " between them, a blank after a colon), and
// LF. Exposed for tests.
std::string mdaReasonLine(std::string_view text);

}  // namespace qp
