// mda.hpp - quillpost-mda, the front door a mail transport runs.
//
// The same command line and the same work as quillpost, with two changes:
//
// - Exit codes in the sysexits convention that Postfix, Exim and fetchmail
//   read: 0 every message delivered or dropped by the route file; 64 after
//   the usage text; 78 a fatal error in a configuration, route or list
//   file; 75 any other fatal error; 67 nothing delivered and the only
//   failures were unknown users; 75 nothing delivered and some other
//   failure (a failed EXEC, a refused destination, "Destination unknown.").
//   Once anything of the run was delivered, failures become error mail and
//   the run exits 0, so a retry never delivers twice; with -0 every failure
//   that is not fatal becomes error mail and the run exits 0, as quillpost
//   does. A failure that the exit code reports gets no error mail: the
//   transport reports it, and a deferred message would otherwise mail the
//   postmaster again on every retry.
// - The reason on standard error: every fatal error and every failed
//   delivery is written there as one line "quillpost-mda: " + text (no
//   banner, no CR, a multi-line text joined), before anything is written
//   to standard output.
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
inline constexpr int kMdaConfiguration = 78; // EX_CONFIG

int runMda(int argc, char** argv);

// The standard-error line for a report text: "quillpost-mda: ", the text's
// lines trimmed and joined (": " between them, a blank after a colon), and
// LF. Exposed for tests.
std::string mdaReasonLine(std::string_view text);

}  // namespace qp
