// message_context.hpp - everything known about the message being processed.
//
// One MessageContext lives for one processing cycle; the analysis, the route
// passes and the actions all work on it. It owns the analysis results (the
// header slots' addresses, senders, recipients); the given lists belong to
// the caller and passRecipients only points at records of `recipients`.
#pragma once

#include <array>
#include <cstdint>

#include "codepage/codepage.hpp"
#include "message/address.hpp"
#include "support/str255.hpp"

namespace qp {

enum class HeaderKind : std::uint8_t {
    from = 1,
    to = 2,
    replyTo = 3,
    cc = 4,
    resentFrom = 5,
    resentTo = 6,
    xDeliverTo = 7,
    contentType = 8,
    received = 9,
    envelopeFrom = 10,
};
inline constexpr std::size_t kHeaderKinds = 10;

// Line numbers and counts are 64-bit, as the scanner counts them: a header
// block of more than 2^31 lines must not wrap to a line that is not there.
struct HeaderSlot {
    std::int64_t firstLine = 0;  // first physical line of the last run; 0 = nothing to write anew
    std::int64_t lineCount = 0;
    AddressList addresses;
    bool rewrite = false;
};

// The Content-Transfer-Encoding of the top-level header, as far as the
// translation of the body cares: plain bytes (none given, 7bit, 8bit,
// binary or any other word), quoted-printable or base64.
enum class TransferEncoding : std::uint8_t { plain, quotedPrintable, base64 };

// How a working copy translates, as the route pass chose it from the
// translation settings alone; the copy applies it to each text entity with
// that entity's own charset. A forced table (from a table setting, or from
// the page -e or BUILDENC names) applies to every text entity that declares
// one of the three pages, US-ASCII or nothing; otherwise each text entity
// declaring one of the three pages is translated from it into `target`
// (a single-page XLAT). Entities declaring any other charset keep their bytes.
struct CopyPlan {
    bool set = false;     // chosen by the pass; unset, the copy's table is taken as forced
    bool active = false;  // the copy may translate something
    TableNumber forced = kNoTable;
    CodePage target = kNoCodePage;
};

struct MessageContext {
    // Inputs, fixed for the cycle.
    Str255 config;
    const AddressList* givenSenders = nullptr;     // the caller's; may be null (= empty)
    const AddressList* givenRecipients = nullptr;  // the caller's; may be null (= empty)
    Str255 messageFile;
    bool buildMode = false;
    bool killMessages = false;
    bool suppressLog = false;
    XlatCode encoding = kXlatAbsent;
    Str255 subject;

    // Analysis results.
    std::array<HeaderSlot, kHeaderKinds + 1> headers;  // indexed by HeaderKind; [0] unused
    CodePage charset = kNoCodePage;
    // koi8u when the top-level charset is koi8-u: its Ukrainian letters stay
    // when the message becomes UTF-8.
    CharsetVariant charsetVariant = CharsetVariant::standard;
    Str255 contentType;
    // 1-based position in contentType of the charset value and the position
    // just after it (quotes included). Wider than a byte: a value that ends
    // at the 255th byte has its end at 256.
    std::uint16_t charsetStart = 0;
    std::uint16_t charsetEnd = 0;
    bool rmailPreamble = false;
    bool lineEndsNotCrLf = false;
    bool hasFromLine = false;
    TransferEncoding transferEncoding = TransferEncoding::plain;
    // The top-level Content-Type is a multipart (neither signed nor
    // encrypted) or message/rfc822: its parts are read one by one.
    bool mimeContainer = false;
    std::int64_t size = 0;
    // The size of the message file as the header scan found it (`size` is
    // the working copy's once one is written).
    std::int64_t messageSize = 0;
    AddressList senders;
    AddressList recipients;
    bool recipientsGiven = false;

    // Pass state.
    // Bound to `recipients`: the pass over all of them holds no pointer per
    // record.
    AddressView passRecipients{recipients};
    bool headersChanged = false;
    bool savedHeadersChanged = false;
    bool writeLog = true;
    Str255 sectionLabel;
    XlatCode routeXlat = kXlatAbsent;
    std::int64_t sizeLimit = 0;
    bool errorRaised = false;
    Str255 failureReason;   // the first delivery error of the pass, for the system log
    CopyPlan copyPlan;  // for the working copy about to be written

    HeaderSlot& header(HeaderKind kind) { return headers[static_cast<std::size_t>(kind)]; }
    const HeaderSlot& header(HeaderKind kind) const { return headers[static_cast<std::size_t>(kind)]; }
};

}  // namespace qp
