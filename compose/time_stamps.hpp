// time_stamps.hpp - the two time-stamp lines the system writes into messages.
//
// The envelope line "From Quillpost Sun Mar 05 09:07:03 2000" CR LF that
// mailbox files and direct error messages start with, and the header line
// "Date: Sun, 5 Mar 2000 09:07:03 +0000" (no line end) of built messages and
// error messages. Local time of the system clock, with the local zone's real
// offset from UTC at that moment in the Date line; never fails.
#pragma once

#include "platform/platform.hpp"
#include "support/str255.hpp"

namespace qp {

Str255 envelopeFromLine();
Str255 dateHeaderLine();

// The same lines for a given moment (for tests).
Str255 envelopeFromLine(const platform::DateTime& when);
Str255 dateHeaderLine(const platform::DateTime& when);

// "+hhmm" or "-hhmm" for an offset from UTC in minutes (east positive).
Str255 zoneText(int utcOffsetMinutes);

}  // namespace qp
