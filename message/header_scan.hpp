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

// An address header is parsed whole, however long its unfolded value, and
// its slot keeps every address: a dropped address would be a recipient
// never routed and a field written back shorter. What the scan holds for
// one message thus grows with its header block (never with its body): the
// unfolded values of each address kind, once, which the records are made
// from when they are asked for (message/address.hpp), and a few bytes per
// 64 addresses. Received keeps only the 255 bytes that count; Content-Type keeps
// 255 bytes in contentType, but its charset parameter is looked for in up
// to 64 KiB of the value, in every form RFC 2045 and RFC 2231 allow, and
// counts only on a text type (a charset on a multipart names nothing).

// Indexed by HeaderKind; [0] unused.
extern const HeaderName kHeaderNames[kHeaderKinds + 1];

void scanHeaders(MessageContext& context);

// Concatenates the lines (emptying them) and keeps the first 255 bytes.
Str255 joinValueLines(TextList& valueLines, std::size_t totalLength);

}  // namespace qp
