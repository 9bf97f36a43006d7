// utf8.hpp - streaming conversion between the single-byte pages and UTF-8.
//
// A StreamConverter carries out one translation (any TableNumber) over a
// text that arrives in blocks: the single-byte tables byte for byte, the six
// UTF-8 conversions with a change of length. It allocates nothing and keeps
// what it needs between blocks (a UTF-8 sequence cut by the end of one block
// is completed by the next), so a body goes through it in 64 KiB pieces.
// Called by the working copy for bodies and header text. Nothing here fails:
// every byte of input has a defined output.
//
// Into UTF-8 every byte becomes the character the page's standard mapping
// gives it; Windows-1251 byte 98, which has none, becomes U+FFFD. A text
// declared KOI8-U (CharsetVariant::koi8u) keeps its eight Ukrainian letters.
//
// Out of UTF-8 every character the target page has becomes its byte (№ in
// IBM 866, « » in Windows-1251, ...). A character the page lacks becomes a
// stand-in: — and – give "-"; « » “ ” „ give '"'; ‘ ’ give "'"; … gives
// "..."; a no-break space gives a blank; anything else gives "?". Malformed
// UTF-8 gives "?" as well, one for each maximal part of a sequence that
// could have begun a character (the Unicode practice for replacement): a
// stray continuation byte, C0, C1, F5..FF, an overlong form, a surrogate, a
// value above U+10FFFF, a sequence cut short by the next byte or by the end
// of the text (finish).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codepage/codepage.hpp"

namespace qp {

namespace utf8detail {
struct FromUtf8Map;
struct ToUtf8Map;
}  // namespace utf8detail

// The most output bytes that converting `count` input bytes with `table` can
// give in one convert() call, a held sequence included: 3 per byte into
// UTF-8, count + 2 out of UTF-8 (a sequence held from the previous block can
// complete into "..." or end as "?" plus the byte that ended it), count for
// every other table. An output buffer this large takes the whole input.
constexpr std::size_t maxConvertedSize(TableNumber table, std::size_t count)
{
    if (table >= TableNumber::altUtf && table <= TableNumber::winUtf) return count * kMaxGrowthPerByte;
    if (table >= TableNumber::utfAlt && table <= TableNumber::utfWin) return count + 2;
    return count;
}

// The most bytes finish() writes.
inline constexpr std::size_t kMaxFinishSize = 1;

class StreamConverter {
public:
    struct Result {
        std::size_t consumed = 0;  // input bytes taken (held ones included)
        std::size_t produced = 0;  // output bytes written
    };

    // `table` is any TableNumber: a single-byte table translates byte for
    // byte, kNoTable (or any value outside the twelve) copies. `source` is
    // how a KOI source is read and matters only for KOI-UTF.
    explicit StreamConverter(TableNumber table, CharsetVariant source = CharsetVariant::standard);

    // Converts in[0, inLen) into out[0, outCap) and says how much of each
    // was used. It stops when the output is full, so a caller with less room
    // than maxConvertedSize calls again with the rest; it never stops
    // inside a character. Bytes of an unfinished UTF-8 sequence at the end
    // of the input are consumed and held for the next call. Bytes of `out`
    // past `produced` may have been overwritten; the two buffers must not
    // overlap. Progress needs room for the widest character: with outCap
    // of at least 3, every call consumes or produces something.
    Result convert(const char* in, std::size_t inLen, char* out, std::size_t outCap);

    // Ends the text: a held, unfinished sequence becomes "?". Returns the
    // bytes written (0 or 1); with outCap 0 and a sequence held it writes
    // nothing and keeps it. The converter can then start a new text.
    std::size_t finish(char* out, std::size_t outCap);

    // Whether an unfinished sequence is held.
    bool pending() const { return heldCount_ != 0; }

    TableNumber table() const { return table_; }

private:
    enum class Mode : std::uint8_t { copy, byteTable, toUtf8, fromUtf8 };

    Result copy(const char* in, std::size_t inLen, char* out, std::size_t outCap) const;
    Result toUtf8(const unsigned char* in, std::size_t inLen, unsigned char* out, std::size_t outCap) const;
    Result fromUtf8(const unsigned char* in, std::size_t inLen, unsigned char* out, std::size_t outCap);

    TableNumber table_;
    Mode mode_;
    std::uint8_t heldCount_ = 0;
    unsigned char held_[3] = {};
    const utf8detail::ToUtf8Map* toMap_ = nullptr;
    const utf8detail::FromUtf8Map* fromMap_ = nullptr;
};

// Converts the whole of `text` with `table` and appends it to `out` (a
// header line, a short text; bodies go through a StreamConverter).
void convertAppend(TableNumber table, CharsetVariant source, std::string_view text, std::string& out);

}  // namespace qp
