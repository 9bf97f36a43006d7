// body_stage.hpp - the streaming transformation of one entity's body.
//
// A stage takes the body's bytes in pieces of any size and writes bytes
// out; what it writes may differ in length from what it took, and it may
// hold back a few bytes (an escape or a base64 group cut by the end of a
// piece) until the next piece or finish(). The MIME copy picks one stage
// per entity: a plain copy for everything that is not translated, or a
// translating stage for the entity's transfer encoding. The single-byte
// tables keep lengths and work in place; the conversions to and from UTF-8
// change lengths, so their stages decode, convert through a StreamConverter
// and encode again.
#pragma once

#include <cstddef>
#include <memory>

#include "codepage/codepage.hpp"
#include "message/message_context.hpp"

namespace qp {

class ByteSink {
public:
    virtual void write(const char* bytes, std::size_t count) = 0;

protected:
    ~ByteSink() = default;
};

class BodyStage {
public:
    virtual ~BodyStage() = default;
    virtual void put(const char* bytes, std::size_t count, ByteSink& out) = 0;
    // The body has ended: whatever is held back is written.
    virtual void finish(ByteSink& out) = 0;
};

// The stage for a body: a plain copy for kNoTable, else the body translated
// as its transfer encoding says: plain bytes; quoted-printable by its
// octets, escapes written anew in upper-case hex, up to an "=" that is
// neither an escape nor a soft line break; base64 group by group in the
// same places, up to its padding or its first line that is not base64.
// After such an end the rest of the body is copied unchanged.
//
// A table that changes lengths (changesLength) instead converts the decoded
// text and encodes it again: plain bytes stay plain, or become
// quoted-printable when `writeQuotedPrintable` (a line would grow past what
// 8bit allows); quoted-printable is written anew with soft breaks at 76
// columns; base64 anew in lines as long as its first line. `variant` is how
// a KOI source is read; `crlf` is the line end of soft breaks and base64
// lines until the body shows its own.
std::unique_ptr<BodyStage> makeBodyStage(TableNumber table, TransferEncoding encoding,
                                         CharsetVariant variant = CharsetVariant::standard,
                                         bool writeQuotedPrintable = false, bool crlf = true);

// The longest line 8bit may carry, line end not counted.
inline constexpr std::size_t kMaxEightBitLine = 998;

// The length one byte takes under a table that lengthens text (into UTF-8),
// for the read-ahead that finds a body's longest line.
class LineMeter {
public:
    LineMeter(TableNumber table, CharsetVariant variant);
    std::size_t size(unsigned char byte) const { return sizes_[byte]; }

private:
    unsigned char sizes_[256];
};

}  // namespace qp
