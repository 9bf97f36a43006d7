// header_scan.hpp - reads a message's header block into its context.
//
// Reads the file named by messageFile once, only up to the empty line that
// ends the header block: the address headers, the Received "for" addresses,
// the Content-Type charset, the spool preamble and envelope flags, the kind
// of line end and the file size. Called once per message by the processing
// cycle, on a freshly set-up context. It returns nothing: an unreadable file
// ends the run through fatalIoError. A header block that reaches the end of
// the file completes its last header like any other.
#pragma once

#include <cstddef>
#include <string_view>

#include "message/message_context.hpp"

namespace qp {

struct HeaderName {
    std::string_view matchKey;    // upper case, compared with a line's first word
    std::string_view outputName;  // written when the header is written anew
};

// What one message can make the scan hold, whatever its headers say: an
// address header keeps at most kMaxHeaderValue bytes of its unfolded value
// (further folded lines are counted in the run but not parsed), and a slot
// at most kMaxSlotAddresses addresses.
inline constexpr std::size_t kMaxHeaderValue = 256 * 1024;
inline constexpr std::size_t kMaxSlotAddresses = 4096;

// Indexed by HeaderKind; [0] unused.
extern const HeaderName kHeaderNames[kHeaderKinds + 1];

void scanHeaders(MessageContext& context);

// Concatenates the lines (emptying them) and keeps the first 255 bytes.
Str255 joinValueLines(TextList& valueLines, std::size_t totalLength);

}  // namespace qp
