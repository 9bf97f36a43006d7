// utf8.cpp - the UTF-8 converters and their compile-time maps.
//
// Into UTF-8 each byte has a four-byte row: up to three bytes of UTF-8 and
// their count, so the loop copies a row and moves on by the count. Out of
// UTF-8 a character is looked up by code point in two flat maps per page,
// one for U+0080..U+07FF (letters, Latin-1 signs) and one for
// U+2000..U+25FF (punctuation, mathematical signs, box drawing), which
// between them hold every character of the three pages; whatever lies
// outside both is "?". Both maps already hold the stand-ins, so a character
// costs one lookup whatever becomes of it. Cyrillic letters are two-byte
// sequences and ASCII one byte: those two take the short paths of the loop;
// everything else goes through decodeOne, which also knows the malformed
// forms.
#include "codepage/utf8.hpp"

#include <array>
#include <cstring>

#include "codepage/characters.hpp"

namespace qp {

namespace utf8detail {

struct ToUtf8Map {
    std::array<std::array<std::uint8_t, 4>, 256> rows;  // bytes 0..2, count at 3
};

struct FromUtf8Map {
    std::array<std::uint8_t, 0x800> low;    // U+0000..U+07FF
    std::array<std::uint8_t, 0x600> signs;  // U+2000..U+25FF
};

}  // namespace utf8detail

namespace {

using characters::CodePoints;
using utf8detail::FromUtf8Map;
using utf8detail::ToUtf8Map;

constexpr char32_t kReplacementCharacter = 0xFFFD;
constexpr char32_t kSignsStart = 0x2000;
constexpr char32_t kSignsEnd = 0x2600;
constexpr std::uint8_t kUnknown = '?';
// The map entry for "...": no character at U+0080 or above becomes byte 00.
constexpr std::uint8_t kEllipsis = 0;

// ---- into UTF-8 ----

constexpr ToUtf8Map makeToUtf8(const CodePoints& points)
{
    ToUtf8Map map{};
    for (std::size_t b = 0; b < 0x80; ++b) map.rows[b] = {static_cast<std::uint8_t>(b), 0, 0, 1};
    for (std::size_t b = 0x80; b < 0x100; ++b) {
        char32_t c = points[b - 0x80];
        if (c == characters::kNoCharacter) c = kReplacementCharacter;
        if (c < 0x800) {
            map.rows[b] = {static_cast<std::uint8_t>(0xC0 | (c >> 6)), static_cast<std::uint8_t>(0x80 | (c & 0x3F)), 0,
                           2};
        } else {
            map.rows[b] = {static_cast<std::uint8_t>(0xE0 | (c >> 12)),
                           static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F)),
                           static_cast<std::uint8_t>(0x80 | (c & 0x3F)), 3};
        }
    }
    return map;
}

constexpr ToUtf8Map kIbm866ToUtf8 = makeToUtf8(characters::kIbm866);
constexpr ToUtf8Map kKoi8RToUtf8 = makeToUtf8(characters::kKoi8R);
constexpr ToUtf8Map kKoi8UToUtf8 = makeToUtf8(characters::kKoi8U);
constexpr ToUtf8Map kWindows1251ToUtf8 = makeToUtf8(characters::kWindows1251);

// ---- out of UTF-8 ----

struct StandIn {
    char32_t character;
    std::uint8_t byte;
};
constexpr StandIn kStandIns[] = {
    {0x2014, '-'},  {0x2013, '-'},  {0x00AB, '"'},  {0x00BB, '"'},       {0x201C, '"'}, {0x201D, '"'},
    {0x201E, '"'},  {0x2018, '\''}, {0x2019, '\''}, {0x2026, kEllipsis}, {0x00A0, ' '},
};

constexpr bool inMaps(char32_t c) { return c < 0x800 || (c >= kSignsStart && c < kSignsEnd); }

constexpr std::uint8_t& entryOf(FromUtf8Map& map, char32_t c)
{
    return c < 0x800 ? map.low[c] : map.signs[c - kSignsStart];
}

constexpr FromUtf8Map makeFromUtf8(const CodePoints& points)
{
    FromUtf8Map map{};
    for (std::size_t c = 0; c < map.low.size(); ++c) map.low[c] = c < 0x80 ? static_cast<std::uint8_t>(c) : kUnknown;
    for (std::uint8_t& entry : map.signs) entry = kUnknown;
    for (const StandIn& standIn : kStandIns) entryOf(map, standIn.character) = standIn.byte;
    // The page's own characters come last: they win over a stand-in.
    for (std::size_t b = 0x80; b < 0x100; ++b) {
        const char32_t c = points[b - 0x80];
        if (c != characters::kNoCharacter) entryOf(map, c) = static_cast<std::uint8_t>(b);
    }
    return map;
}

constexpr bool allCharactersInMaps()
{
    for (const CodePoints* points : {&characters::kIbm866, &characters::kKoi8R, &characters::kWindows1251}) {
        for (const char16_t c : *points) {
            if (!inMaps(c)) return false;
        }
    }
    return true;
}
static_assert(allCharactersInMaps(), "every character of a page must have a place in the maps out of UTF-8");

constexpr FromUtf8Map kUtf8ToIbm866 = makeFromUtf8(characters::kIbm866);
constexpr FromUtf8Map kUtf8ToKoi8R = makeFromUtf8(characters::kKoi8R);
constexpr FromUtf8Map kUtf8ToWindows1251 = makeFromUtf8(characters::kWindows1251);

static_assert(kUtf8ToIbm866.signs[0x2116 - kSignsStart] == 0xFC, "№ in IBM 866");
static_assert(kUtf8ToWindows1251.low[0xAB] == 0xAB && kUtf8ToKoi8R.low[0xAB] == '"', "« own byte or stand-in");
static_assert(kUtf8ToKoi8R.signs[0x2026 - kSignsStart] == kEllipsis, "… in KOI8-R");

// The byte (or kEllipsis) for a character at U+0080 or above.
inline std::uint8_t lookup(const FromUtf8Map& map, char32_t c)
{
    if (c < 0x800) return map.low[c];
    if (c - kSignsStart < kSignsEnd - kSignsStart) return map.signs[c - kSignsStart];
    return kUnknown;
}

// What one well-formed sequence may hold, by its first byte (Unicode's
// table of well-formed byte sequences): its length (0: this byte cannot
// begin one) and the range of its second byte, which is what excludes the
// overlong forms, the surrogates and values above U+10FFFF.
struct Lead {
    std::uint8_t length;
    std::uint8_t secondLow;
    std::uint8_t secondHigh;
};

constexpr Lead leadOf(std::uint8_t b)
{
    if (b < 0x80) return {1, 0, 0};
    if (b < 0xC2) return {0, 0, 0};
    if (b < 0xE0) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b < 0xF0) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b < 0xF4) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

constexpr std::array<Lead, 256> makeLeads()
{
    std::array<Lead, 256> leads{};
    for (std::size_t b = 0; b < 256; ++b) leads[b] = leadOf(static_cast<std::uint8_t>(b));
    return leads;
}
constexpr std::array<Lead, 256> kLeads = makeLeads();

enum class Step : std::uint8_t { character, malformed, incomplete };

// Reads one sequence from p[0, avail), avail >= 1. character: `length`
// bytes make `c`. malformed: the first `length` bytes (at least one) are
// the maximal part that is to become one "?". incomplete: all `avail` bytes
// are the start of a well-formed sequence that the following bytes have to
// finish.
Step decodeOne(const unsigned char* p, std::size_t avail, char32_t& c, std::size_t& length)
{
    const Lead lead = kLeads[p[0]];
    if (lead.length == 0) {
        length = 1;
        return Step::malformed;
    }
    c = lead.length == 1 ? p[0] : p[0] & (0x7F >> lead.length);
    for (std::size_t i = 1; i < lead.length; ++i) {
        if (i >= avail) {
            length = avail;
            return Step::incomplete;
        }
        const std::uint8_t low = i == 1 ? lead.secondLow : 0x80;
        const std::uint8_t high = i == 1 ? lead.secondHigh : 0xBF;
        if (p[i] < low || p[i] > high) {
            length = i;
            return Step::malformed;
        }
        c = (c << 6) | (p[i] & 0x3F);
    }
    length = lead.length;
    return Step::character;
}

// Bytes written for a character (>= U+0080) or a malformed part.
inline std::size_t outputSize(std::uint8_t entry) { return entry == kEllipsis ? 3 : 1; }

inline unsigned char* put(unsigned char* out, std::uint8_t entry)
{
    if (entry != kEllipsis) {
        *out = entry;
        return out + 1;
    }
    out[0] = out[1] = out[2] = '.';
    return out + 3;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

inline bool allAscii(const unsigned char* p)
{
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return (word & kHighBits) == 0;
}


// Converts ASCII and two-byte sequences (every Cyrillic letter) for as long
// as nothing else comes and input and room are ample, then returns to the
// careful loop. Both kinds are one lookup in the low map, which holds
// U+0000..U+007F as themselves, so the loop selects the index and the step
// instead of branching on the kind: words and blanks alternate too often in
// Cyrillic text for a branch to be predicted.
inline void fastRun(const FromUtf8Map& map, const unsigned char*& p, const unsigned char* end, unsigned char*& o,
                    unsigned char* outEnd)
{
    constexpr int kSteps = 16;  // at most 32 input bytes, 16 output bytes
    while (end - p > 2 * kSteps && outEnd - o >= kSteps) {
        if (allAscii(p) && allAscii(p + 8)) {
            std::memcpy(o, p, 16);
            p += 16;
            o += 16;
            continue;
        }
        for (int k = 0; k < kSteps; ++k) {
            const unsigned b0 = p[0];
            const unsigned b1 = p[1];
            const bool ascii = b0 < 0x80;
            const bool pair = b0 - 0xC2 < 0x1E && (b1 & 0xC0) == 0x80;
            if (!(ascii || pair)) return;
            const unsigned index = ascii ? b0 : ((b0 & 0x1F) << 6) | (b1 & 0x3F);
            *o++ = map.low[index];
            p += ascii ? 1 : 2;
        }
    }
}

}  // namespace

StreamConverter::StreamConverter(TableNumber table, CharsetVariant source) : table_(table), mode_(Mode::copy)
{
    switch (table) {
    case TableNumber::altKoi:
    case TableNumber::altWin:
    case TableNumber::koiAlt:
    case TableNumber::koiWin:
    case TableNumber::winAlt:
    case TableNumber::winKoi:
        mode_ = Mode::byteTable;
        break;
    case TableNumber::altUtf:
        mode_ = Mode::toUtf8;
        toMap_ = &kIbm866ToUtf8;
        break;
    case TableNumber::koiUtf:
        mode_ = Mode::toUtf8;
        toMap_ = source == CharsetVariant::koi8u ? &kKoi8UToUtf8 : &kKoi8RToUtf8;
        break;
    case TableNumber::winUtf:
        mode_ = Mode::toUtf8;
        toMap_ = &kWindows1251ToUtf8;
        break;
    case TableNumber::utfAlt:
        mode_ = Mode::fromUtf8;
        fromMap_ = &kUtf8ToIbm866;
        break;
    case TableNumber::utfKoi:
        mode_ = Mode::fromUtf8;
        fromMap_ = &kUtf8ToKoi8R;
        break;
    case TableNumber::utfWin:
        mode_ = Mode::fromUtf8;
        fromMap_ = &kUtf8ToWindows1251;
        break;
    default:
        break;
    }
}

StreamConverter::Result StreamConverter::convert(const char* in, std::size_t inLen, char* out, std::size_t outCap)
{
    auto* bytesIn = reinterpret_cast<const unsigned char*>(in);
    auto* bytesOut = reinterpret_cast<unsigned char*>(out);
    switch (mode_) {
    case Mode::toUtf8:
        return toUtf8(bytesIn, inLen, bytesOut, outCap);
    case Mode::fromUtf8:
        return fromUtf8(bytesIn, inLen, bytesOut, outCap);
    case Mode::byteTable:
    case Mode::copy:
        break;
    }
    return copy(in, inLen, out, outCap);
}

StreamConverter::Result StreamConverter::copy(const char* in, std::size_t inLen, char* out, std::size_t outCap) const
{
    const std::size_t count = inLen < outCap ? inLen : outCap;
    if (count == 0) return {};
    std::memmove(out, in, count);
    if (mode_ == Mode::byteTable) translateBuffer(table_, out, count);
    return {count, count};
}

StreamConverter::Result StreamConverter::toUtf8(const unsigned char* in, std::size_t inLen, unsigned char* out,
                                                std::size_t outCap) const
{
    const auto& rows = toMap_->rows;
    const unsigned char* p = in;
    const unsigned char* const end = in + inLen;
    unsigned char* o = out;
    unsigned char* const outEnd = out + outCap;

    // While eight bytes and room for their widest form remain, each row is
    // copied whole (four bytes) and the output moves on by its count.
    while (end - p >= 8 && outEnd - o >= 8 * 3 + 1) {
        if (allAscii(p)) {
            std::memcpy(o, p, 8);
            p += 8;
            o += 8;
            continue;
        }
        for (int k = 0; k < 8; ++k) {
            const auto& row = rows[p[k]];
            std::memcpy(o, row.data(), 4);
            o += row[3];
        }
        p += 8;
    }
    for (; p < end; ++p) {
        const auto& row = rows[*p];
        if (static_cast<std::size_t>(outEnd - o) < row[3]) break;
        for (std::size_t k = 0; k < row[3]; ++k) *o++ = row[k];
    }
    return {static_cast<std::size_t>(p - in), static_cast<std::size_t>(o - out)};
}

StreamConverter::Result StreamConverter::fromUtf8(const unsigned char* in, std::size_t inLen, unsigned char* out,
                                                  std::size_t outCap)
{
    const FromUtf8Map& map = *fromMap_;
    const unsigned char* p = in;
    const unsigned char* const end = in + inLen;
    unsigned char* o = out;
    unsigned char* const outEnd = out + outCap;

    // First finish a sequence the previous block cut: the held bytes and as
    // many new ones as it can still use.
    if (heldCount_ != 0 && inLen != 0) {
        unsigned char joined[4];
        const std::size_t held = heldCount_;
        std::memcpy(joined, held_, held);
        const std::size_t taken = inLen < 4 - held ? inLen : 4 - held;
        std::memcpy(joined + held, in, taken);
        char32_t c = 0;
        std::size_t length = 0;
        const Step step = decodeOne(joined, held + taken, c, length);
        if (step == Step::incomplete) {
            std::memcpy(held_, joined, length);
            heldCount_ = static_cast<std::uint8_t>(length);
            return {inLen, 0};
        }
        const std::uint8_t entry = step == Step::character ? lookup(map, c) : kUnknown;
        if (static_cast<std::size_t>(outEnd - o) < outputSize(entry)) return {};
        o = put(o, entry);
        // The held bytes were a well-formed start, so `length` covers them
        // all; the new bytes it covers are consumed, a byte that broke the
        // sequence is read again below.
        p += length - held;
        heldCount_ = 0;
    }

    for (;;) {
        fastRun(map, p, end, o, outEnd);
        if (p == end) break;
        // One step with every check: a character of three or four bytes, a
        // malformed part, a sequence cut by the end of the input, or the
        // last bytes of the input or of the room.
        const unsigned char b = *p;
        if (b < 0x80) {
            if (o == outEnd) break;
            *o++ = b;
            ++p;
            continue;
        }
        char32_t c = 0;
        std::size_t length = 0;
        const Step step = decodeOne(p, static_cast<std::size_t>(end - p), c, length);
        if (step == Step::incomplete) {
            std::memcpy(held_, p, length);
            heldCount_ = static_cast<std::uint8_t>(length);
            p = end;
            break;
        }
        const std::uint8_t entry = step == Step::character ? lookup(map, c) : kUnknown;
        if (static_cast<std::size_t>(outEnd - o) < outputSize(entry)) break;
        o = put(o, entry);
        p += length;
    }
    return {static_cast<std::size_t>(p - in), static_cast<std::size_t>(o - out)};
}

std::size_t StreamConverter::finish(char* out, std::size_t outCap)
{
    if (heldCount_ == 0) return 0;
    if (outCap == 0) return 0;
    heldCount_ = 0;
    out[0] = static_cast<char>(kUnknown);
    return 1;
}

void convertAppend(TableNumber table, CharsetVariant source, std::string_view text, std::string& out)
{
    StreamConverter converter(table, source);
    const std::size_t start = out.size();
    out.resize(start + maxConvertedSize(table, text.size()) + kMaxFinishSize);
    const StreamConverter::Result result = converter.convert(text.data(), text.size(), out.data() + start,
                                                             out.size() - start);
    const std::size_t finished = converter.finish(out.data() + start + result.produced,
                                                  out.size() - start - result.produced);
    out.resize(start + result.produced + finished);
}

}  // namespace qp
