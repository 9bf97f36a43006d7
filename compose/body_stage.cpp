// body_stage.cpp - copying, plain, quoted-printable and base64 stages.
#include "compose/body_stage.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "codepage/utf8.hpp"

namespace qp {

namespace {

constexpr std::size_t kScratch = 64 * 1024;

class CopyStage final : public BodyStage {
public:
    void put(const char* bytes, std::size_t count, ByteSink& out) override
    {
        if (count != 0) out.write(bytes, count);
    }
    void finish(ByteSink&) override {}
};

class PlainStage final : public BodyStage {
public:
    explicit PlainStage(TableNumber table) : map_(translationTable(table).data()) {}

    void put(const char* bytes, std::size_t count, ByteSink& out) override
    {
        while (count != 0) {
            const std::size_t n = std::min(count, kScratch);
            for (std::size_t i = 0; i < n; ++i) {
                scratch_[i] = static_cast<char>(map_[static_cast<unsigned char>(bytes[i])]);
            }
            out.write(scratch_.get(), n);
            bytes += n;
            count -= n;
        }
    }
    void finish(ByteSink&) override {}

private:
    const std::uint8_t* map_;
    std::unique_ptr<char[]> scratch_{new char[kScratch]};
};

int hexValue(unsigned char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Quoted-printable by its decoded octets: each escape whose octet the table
// changes is written anew in upper-case hex; soft line breaks stay; raw
// bytes go through the table as in a plain body. An "=" that begins neither
// an escape nor a soft line break ends the translation: from it on the body
// is copied as it is. An escape cut by the end of a piece is held back (at
// most two bytes).
class QuotedPrintableStage final : public BodyStage {
public:
    explicit QuotedPrintableStage(TableNumber table) : map_(translationTable(table).data()) {}

    void put(const char* bytes, std::size_t count, ByteSink& out) override
    {
        while (count != 0) {
            if (faulted_) {
                finish(out);
                out.write(bytes, count);
                return;
            }
            const std::size_t n = std::min(count, kScratch - held_);
            std::memcpy(buffer_.get() + held_, bytes, n);
            const std::size_t total = held_ + n;
            const std::size_t done = translate(total, false);
            out.write(buffer_.get(), done);
            held_ = total - done;
            std::memmove(buffer_.get(), buffer_.get() + done, held_);
            bytes += n;
            count -= n;
        }
    }

    void finish(ByteSink& out) override
    {
        if (held_ == 0) return;
        // At the end nothing is held back: translate takes every byte and
        // the count it returns is all of them.
        if (!faulted_) (void)translate(held_, true);
        out.write(buffer_.get(), held_);
        held_ = 0;
    }

private:
    std::size_t translate(std::size_t count, bool last)
    {
        auto* p = reinterpret_cast<unsigned char*>(buffer_.get());
        for (std::size_t i = 0; i < count; ++i) {
            if (p[i] != '=') {
                p[i] = map_[p[i]];
                continue;
            }
            if (!last && (i + 1 == count || (i + 2 == count && hexValue(p[i + 1]) >= 0))) return i;
            const int high = i + 1 < count ? hexValue(p[i + 1]) : -1;
            const int low = i + 2 < count ? hexValue(p[i + 2]) : -1;
            if (high < 0 || low < 0) {
                const Break kind = softBreak(p, i + 1, count);
                if (kind == Break::open && !last) return i;
                if (kind != Break::no) continue;
                // Neither an escape nor a soft line break: from here on
                // the entity is copied as it is.
                faulted_ = true;
                return count;
            }
            const auto octet = static_cast<unsigned char>(high * 16 + low);
            const unsigned char translated = map_[octet];
            if (translated != octet) {
                p[i + 1] = static_cast<unsigned char>(kHexDigits[translated >> 4]);
                p[i + 2] = static_cast<unsigned char>(kHexDigits[translated & 0x0F]);
            }
            i += 2;
        }
        return count;
    }

    // What may follow "=" in a soft line break: blanks (which a transport
    // may have added), then the line end, or the end of the body. "open":
    // the bytes seen so far end before that is decided.
    enum class Break : std::uint8_t { yes, no, open };
    static constexpr std::size_t kMaxHeld = 256;

    static Break softBreak(const unsigned char* p, std::size_t at, std::size_t count)
    {
        const std::size_t start = at;
        while (at < count && (p[at] == ' ' || p[at] == '\t')) {
            // So many blanks are a soft break whatever follows: the decision
            // never needs more than kMaxHeld bytes.
            if (++at - start >= kMaxHeld) return Break::yes;
        }
        if (at == count) return Break::open;
        if (p[at] == '\n') return Break::yes;
        if (p[at] != '\r') return Break::no;
        if (at + 1 == count) return Break::open;
        return p[at + 1] == '\n' ? Break::yes : Break::no;
    }

    const std::uint8_t* map_;
    std::unique_ptr<char[]> buffer_{new char[kScratch]};
    std::size_t held_ = 0;
    bool faulted_ = false;
};

// A character's base64 value, 64 for the padding "=", -1 for anything else.
constexpr std::array<std::int8_t, 256> kBase64Values = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    values['='] = 64;
    return values;
}();

int base64Value(unsigned char c)
{
    return kBase64Values[c];
}

// Base64 group by group, in place: each group of four characters is decoded,
// its octets translated and, when one changed, encoded again into the same
// four places, so line lengths and line ends stay as they are. Lines are
// judged whole before their groups are touched: the data ends after the
// group that holds padding, or before the first line that holds anything
// but base64 characters and blanks (a list footer); from there on every
// byte is copied unchanged. A line longer than kMaxLine is judged by what
// it holds so far and then character by character.
class Base64Stage final : public BodyStage {
public:
    explicit Base64Stage(TableNumber table) : map_(translationTable(table).data()) {}

    void put(const char* bytes, std::size_t count, ByteSink& out) override
    {
        while (count != 0) {
            if (ended_) {
                flush(out, pending_.size());
                out.write(bytes, count);
                return;
            }
            // Whole lines at once where they fit; a long line, or one being
            // read character by character, goes by bytes.
            const void* newline = std::memchr(bytes, '\n', count);
            const std::size_t n =
                newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - bytes) + 1 : count;
            if (committed_ || pending_.size() - lineStart_ + n > kMaxLine) {
                take(static_cast<unsigned char>(*bytes), out);
                ++bytes;
                --count;
                continue;
            }
            pending_.append(bytes, n);
            bytes += n;
            count -= n;
            if (newline != nullptr) {
                judgeLine(pending_.size() - 1);
                lineStart_ = pending_.size();
                release(out);
            }
        }
    }

    void finish(ByteSink& out) override
    {
        if (!ended_ && !committed_) judgeLine(pending_.size());
        flush(out, pending_.size());
        filled_ = 0;
    }

private:
    static constexpr std::size_t kMaxLine = 4096;

    static bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r'; }

    void take(unsigned char c, ByteSink& out)
    {
        pending_.push_back(static_cast<char>(c));
        const std::size_t at = pending_.size() - 1;
        if (c == '\n') {
            if (!committed_) judgeLine(at);
            committed_ = false;
            trailing_ = false;
            lineStart_ = pending_.size();
            release(out);
            return;
        }
        if (committed_) {
            if (base64Value(c) >= 0 && !trailing_) {
                addToGroup(at);
            } else if (isBlank(c)) {
                trailing_ = true;
            } else {
                ended_ = true;  // a long line that turns out not to be base64
            }
            if (pending_.size() > 2 * kMaxLine) release(out);
            return;
        }
        if (at - lineStart_ >= kMaxLine) {
            judgeLine(pending_.size());
            committed_ = !ended_;
            release(out);
        }
    }

    // Judges pending_[lineStart_, end) (a line without its LF) and feeds
    // its characters to the groups when it is base64.
    void judgeLine(std::size_t end)
    {
        // Base64 characters, then at most blanks (which a transport may
        // have added at the line's end).
        bool data = false;
        bool trailing = false;
        for (std::size_t i = lineStart_; i < end; ++i) {
            const auto c = static_cast<unsigned char>(pending_[i]);
            if (base64Value(c) >= 0 && !trailing) {
                data = true;
            } else if (isBlank(c)) {
                trailing = true;
            } else {
                ended_ = true;
                return;
            }
        }
        trailing_ = trailing;
        if (!data) return;  // a blank line neither holds data nor ends it
        for (std::size_t i = lineStart_; i < end && !ended_; ++i) {
            if (base64Value(static_cast<unsigned char>(pending_[i])) >= 0) addToGroup(i);
        }
    }

    void addToGroup(std::size_t at)
    {
        group_[filled_++] = at;
        if (filled_ < 4) return;
        filled_ = 0;
        transcodeGroup();
    }

    void transcodeGroup()
    {
        auto* p = reinterpret_cast<unsigned char*>(pending_.data());
        std::array<int, 4> v{};
        for (std::size_t k = 0; k < 4; ++k) v[k] = base64Value(p[group_[k]]);
        const bool padded = v[2] == 64 || v[3] == 64 || v[0] == 64 || v[1] == 64;
        if (padded) ended_ = true;  // the data ends at its padding
        // "xx==" holds one byte, "xxx=" two; padding anywhere else is no
        // group a reader decodes, and it is left alone.
        if (v[0] == 64 || v[1] == 64 || (v[2] == 64 && v[3] != 64)) return;
        const std::size_t bytes = v[2] == 64 ? 1 : (v[3] == 64 ? 2 : 3);
        std::uint32_t bits = 0;
        for (std::size_t k = 0; k < 4; ++k) bits = (bits << 6) | static_cast<std::uint32_t>(v[k] & 63);
        std::array<unsigned char, 3> octets = {static_cast<unsigned char>(bits >> 16),
                                               static_cast<unsigned char>(bits >> 8),
                                               static_cast<unsigned char>(bits)};
        bool changed = false;
        for (std::size_t k = 0; k < bytes; ++k) {
            const unsigned char translated = map_[octets[k]];
            changed = changed || translated != octets[k];
            octets[k] = translated;
        }
        // Unchanged bytes keep their characters (and any stray bits a
        // writer left in the last one).
        if (!changed) return;
        for (std::size_t k = bytes; k < 3; ++k) octets[k] = 0;
        bits = (std::uint32_t{octets[0]} << 16) | (std::uint32_t{octets[1]} << 8) | octets[2];
        static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t k = 0; k <= bytes; ++k) {
            p[group_[k]] = static_cast<unsigned char>(kAlphabet[(bits >> (18 - 6 * k)) & 63]);
        }
    }

    // Writes what no group still needs: everything before the first
    // character of an unfinished group (all of it once the data ended).
    void release(ByteSink& out)
    {
        if (ended_) filled_ = 0;
        const std::size_t keep = filled_ != 0 ? group_[0] : std::min(lineStart_, pending_.size());
        flush(out, committed_ && filled_ == 0 ? pending_.size() : keep);
    }

    void flush(ByteSink& out, std::size_t count)
    {
        if (count == 0) return;
        out.write(pending_.data(), count);
        pending_.erase(0, count);
        for (std::size_t k = 0; k < filled_; ++k) group_[k] -= count;
        lineStart_ = lineStart_ >= count ? lineStart_ - count : 0;
    }

    const std::uint8_t* map_;
    std::string pending_;        // bytes not yet written
    std::size_t lineStart_ = 0;  // where the line being read starts in pending_
    std::array<std::size_t, 4> group_{};
    std::size_t filled_ = 0;
    bool committed_ = false;  // the long line being read was judged base64
    bool trailing_ = false;   // ... and blanks have followed its characters
    bool ended_ = false;
};

// ---- stages for the tables that change lengths ----

constexpr std::size_t kFlushAt = 64 * 1024;
constexpr std::size_t kQpLine = 76;

// A StreamConverter with room for everything one call can give.
class Converter {
public:
    Converter(TableNumber table, CharsetVariant variant)
        : converter_(table, variant), room_(maxConvertedSize(table, kScratch) + kMaxFinishSize),
          out_(new char[room_])
    {
    }

    // Converts the bytes and hands every converted run to `emit`.
    template <typename Emit>
    void put(const char* bytes, std::size_t count, Emit&& emit)
    {
        while (count != 0) {
            const std::size_t n = std::min(count, kScratch);
            const StreamConverter::Result result = converter_.convert(bytes, n, out_.get(), room_);
            if (result.produced != 0) emit(out_.get(), result.produced);
            bytes += result.consumed;
            count -= result.consumed;
        }
    }

    template <typename Emit>
    void finish(Emit&& emit)
    {
        const std::size_t n = converter_.finish(out_.get(), room_);
        if (n != 0) emit(out_.get(), n);
    }

private:
    StreamConverter converter_;
    std::size_t room_;
    std::unique_ptr<char[]> out_;
};

class ConvertStage final : public BodyStage {
public:
    ConvertStage(TableNumber table, CharsetVariant variant) : converter_(table, variant) {}

    void put(const char* bytes, std::size_t count, ByteSink& out) override
    {
        converter_.put(bytes, count, [&](const char* p, std::size_t n) { out.write(p, n); });
    }
    void finish(ByteSink& out) override
    {
        converter_.finish([&](const char* p, std::size_t n) { out.write(p, n); });
    }

private:
    Converter converter_;
};

// Writes octets as quoted-printable: printable ASCII as itself, "=" and
// every other octet as "=XX", blanks as themselves except before a line
// end, CR LF or LF as the hard line break they are (a lone CR as "=0D").
// Lines are broken softly before they pass 76 columns, never inside an
// escape; a line that starts with "-" or "F" has that character escaped, so
// that it can be taken neither for a boundary nor for an mbox "From " line
// (decoded text may hold either where the original escaped it).
class QpWriter {
public:
    explicit QpWriter(bool crlf) : lineEnd_(crlf ? "\r\n" : "\n") {}

    void put(const char* bytes, std::size_t count, ByteSink& out)
    {
        for (std::size_t i = 0; i < count; ++i) take(static_cast<unsigned char>(bytes[i]));
        if (buffer_.size() >= kFlushAt) flush(out);
    }

    void finish(ByteSink& out)
    {
        if (cr_) {
            flushBlank(false);
            escape('\r');
            cr_ = false;
        }
        flushBlank(true);
        flush(out);
    }

    // Ends a line left open with a soft break: the input ended with a line
    // end that a soft break took, and what follows (a boundary) must still
    // begin a line.
    void closeLine(ByteSink& out)
    {
        if (column_ == 0) return;
        buffer_ += '=';
        buffer_ += lineEnd_;
        column_ = 0;
        flush(out);
    }

private:
    void take(unsigned char c)
    {
        if (c == '\n') {
            if (!sawLineEnd_) {
                lineEnd_ = cr_ ? "\r\n" : "\n";
                sawLineEnd_ = true;
            }
            flushBlank(true);
            buffer_ += cr_ ? "\r\n" : "\n";
            cr_ = false;
            column_ = 0;
            return;
        }
        if (cr_) {
            // A CR that no LF follows is data.
            flushBlank(false);
            escape('\r');
            cr_ = false;
        }
        if (c == '\r') {
            cr_ = true;
            return;
        }
        flushBlank(false);
        if (c == ' ' || c == '\t') {
            blank_ = static_cast<char>(c);
            hasBlank_ = true;
            return;
        }
        if (c >= 33 && c <= 126 && c != '=') {
            literal(static_cast<char>(c));
        } else {
            escape(c);
        }
    }

    void flushBlank(bool beforeLineEnd)
    {
        if (!hasBlank_) return;
        hasBlank_ = false;
        if (beforeLineEnd) {
            escape(static_cast<unsigned char>(blank_));
        } else {
            literal(blank_);
        }
    }

    void room(std::size_t width)
    {
        if (column_ + width <= kQpLine - 1) return;
        buffer_ += '=';
        buffer_ += lineEnd_;
        column_ = 0;
    }

    void literal(char c)
    {
        room(1);
        if (column_ == 0 && (c == '-' || c == 'F')) {
            escape(static_cast<unsigned char>(c));
            return;
        }
        buffer_ += c;
        ++column_;
    }

    void escape(unsigned char c)
    {
        room(3);
        buffer_ += '=';
        buffer_ += kHexDigits[c >> 4];
        buffer_ += kHexDigits[c & 0x0F];
        column_ += 3;
    }

    void flush(ByteSink& out)
    {
        if (!buffer_.empty()) out.write(buffer_.data(), buffer_.size());
        buffer_.clear();
    }

    std::string_view lineEnd_;
    bool sawLineEnd_ = false;
    std::string buffer_;
    std::size_t column_ = 0;
    bool cr_ = false;
    bool hasBlank_ = false;
    char blank_ = ' ';
};

// Plain text converted and written as quoted-printable: an 8bit entity
// whose lines would grow past kMaxEightBitLine.
class PlainToQpStage final : public BodyStage {
public:
    PlainToQpStage(TableNumber table, CharsetVariant variant, bool crlf) : converter_(table, variant), writer_(crlf)
    {
    }

    void put(const char* bytes, std::size_t count, ByteSink& out) override
    {
        converter_.put(bytes, count, [&](const char* p, std::size_t n) { writer_.put(p, n, out); });
    }
    void finish(ByteSink& out) override
    {
        converter_.finish([&](const char* p, std::size_t n) { writer_.put(p, n, out); });
        writer_.finish(out);
    }

private:
    Converter converter_;
    QpWriter writer_;
};

// Quoted-printable decoded, converted and encoded again. Soft line breaks
// go (the writer makes its own), hard ones stay with their line ends.
// Blanks before a hard break are kept (and written as escapes): a reader
// may drop them as transport padding, but nothing is lost either way.
// An "=" that is neither an escape nor a soft line break ends the
// conversion: what was decoded before it is written, and from the "=" on the
// body is copied as it is.
class QpConvertStage final : public BodyStage {
public:
    QpConvertStage(TableNumber table, CharsetVariant variant, bool crlf) : converter_(table, variant), writer_(crlf)
    {
    }

    void put(const char* bytes, std::size_t count, ByteSink& out) override
    {
        if (count != 0) endsLine_ = bytes[count - 1] == '\n';
        std::size_t i = 0;
        for (; i < count && !faulted_; ++i) take(static_cast<unsigned char>(bytes[i]), out);
        drain(out);
        if (i < count) out.write(bytes + i, count - i);
    }

    void finish(ByteSink& out) override
    {
        if (!faulted_) {
            switch (state_) {
            case State::text:
                decoded_ += blanks_;
                break;
            case State::carriageReturn:
                decoded_ += blanks_;
                decoded_ += '\r';
                break;
            case State::equals:
            case State::equalsBlanks:
            case State::equalsCr:
                break;  // "=" at the end of the body: a soft break
            case State::escape:
                fault(out);
                return;
            }
            blanks_.clear();
            drain(out);
            converter_.finish([&](const char* p, std::size_t n) { writer_.put(p, n, out); });
            writer_.finish(out);
            if (endsLine_) writer_.closeLine(out);
        }
    }

private:
    enum class State : std::uint8_t { text, carriageReturn, equals, escape, equalsBlanks, equalsCr };
    static constexpr std::size_t kMaxBlanks = 256;

    void take(unsigned char c, ByteSink& out)
    {
        switch (state_) {
        case State::text:
            if (c == '=') {
                decoded_ += blanks_;
                blanks_.clear();
                raw_.assign(1, '=');
                state_ = State::equals;
            } else if (c == ' ' || c == '\t') {
                blanks_ += static_cast<char>(c);
                if (blanks_.size() > kMaxBlanks) {
                    decoded_ += blanks_;
                    blanks_.clear();
                }
            } else if (c == '\r') {
                state_ = State::carriageReturn;
            } else if (c == '\n') {
                decoded_ += blanks_;
                blanks_.clear();
                decoded_ += '\n';
            } else {
                decoded_ += blanks_;
                blanks_.clear();
                decoded_ += static_cast<char>(c);
            }
            break;
        case State::carriageReturn:
            if (c == '\n') {
                decoded_ += blanks_;
                blanks_.clear();
                decoded_ += "\r\n";
                state_ = State::text;
            } else {
                decoded_ += blanks_;
                blanks_.clear();
                decoded_ += '\r';
                state_ = State::text;
                take(c, out);
            }
            break;
        case State::equals:
            raw_ += static_cast<char>(c);
            if (hexValue(c) >= 0) {
                high_ = hexValue(c);
                state_ = State::escape;
            } else if (c == ' ' || c == '\t') {
                state_ = State::equalsBlanks;
            } else if (c == '\r') {
                state_ = State::equalsCr;
            } else if (c == '\n') {
                state_ = State::text;
            } else {
                fault(out);
            }
            break;
        case State::escape:
            raw_ += static_cast<char>(c);
            if (hexValue(c) < 0) {
                fault(out);
                break;
            }
            decoded_ += static_cast<char>(high_ * 16 + hexValue(c));
            state_ = State::text;
            break;
        case State::equalsBlanks:
            raw_ += static_cast<char>(c);
            if (c == '\n' || raw_.size() > kMaxBlanks) {
                state_ = State::text;  // so many blanks are a soft break whatever follows
            } else if (c == '\r') {
                state_ = State::equalsCr;
            } else if (c != ' ' && c != '\t') {
                fault(out);
            }
            break;
        case State::equalsCr:
            raw_ += static_cast<char>(c);
            if (c == '\n') {
                state_ = State::text;
            } else {
                fault(out);
            }
            break;
        }
        if (decoded_.size() >= kScratch) drain(out);
    }

    void drain(ByteSink& out)
    {
        if (decoded_.empty()) return;
        converter_.put(decoded_.data(), decoded_.size(), [&](const char* p, std::size_t n) { writer_.put(p, n, out); });
        decoded_.clear();
    }

    void fault(ByteSink& out)
    {
        faulted_ = true;
        drain(out);
        converter_.finish([&](const char* p, std::size_t n) { writer_.put(p, n, out); });
        writer_.finish(out);
        out.write(raw_.data(), raw_.size());
        raw_.clear();
    }

    Converter converter_;
    QpWriter writer_;
    State state_ = State::text;
    std::string decoded_;  // decoded octets not yet converted
    std::string blanks_;   // a run of blanks, written before whatever follows it
    std::string raw_;      // the bytes since "=", for a fault
    int high_ = 0;
    bool faulted_ = false;
    bool endsLine_ = false;  // the input so far ends with a line end
};

// Writes octets as base64 in lines of `lineLength` characters.
class Base64Writer {
public:
    void setLineEnd(std::string_view lineEnd) { lineEnd_ = lineEnd; }
    void setLineLength(std::size_t length) { lineLength_ = length; }

    void put(const char* bytes, std::size_t count, ByteSink& out)
    {
        for (std::size_t i = 0; i < count; ++i) {
            group_[filled_++] = static_cast<unsigned char>(bytes[i]);
            if (filled_ == 3) emitGroup(3);
        }
        if (buffer_.size() >= kFlushAt) flush(out);
    }

    // The data ends: the last group with its padding, and a line end after
    // the last line when `lineEnd`.
    void finish(bool lineEnd, ByteSink& out)
    {
        if (filled_ != 0) emitGroup(filled_);
        if (lineEnd && column_ != 0) buffer_ += lineEnd_;
        column_ = 0;
        flush(out);
    }

private:
    void emitGroup(std::size_t bytes)
    {
        static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t k = bytes; k < 3; ++k) group_[k] = 0;
        const std::uint32_t bits = (std::uint32_t{group_[0]} << 16) | (std::uint32_t{group_[1]} << 8) | group_[2];
        if (column_ >= lineLength_) {
            buffer_ += lineEnd_;
            column_ = 0;
        }
        for (std::size_t k = 0; k < 4; ++k) buffer_ += k <= bytes ? kAlphabet[(bits >> (18 - 6 * k)) & 63] : '=';
        column_ += 4;
        filled_ = 0;
    }

    void flush(ByteSink& out)
    {
        if (!buffer_.empty()) out.write(buffer_.data(), buffer_.size());
        buffer_.clear();
    }

    std::string_view lineEnd_ = "\r\n";
    std::size_t lineLength_ = kQpLine;
    std::string buffer_;
    std::size_t column_ = 0;
    std::array<unsigned char, 3> group_{};
    std::size_t filled_ = 0;
};

// Base64 decoded, converted and encoded again, in lines as long as the
// first line (rounded down to whole groups, at most 76; 76 when the data is
// one line) with the first line's line end. The data ends as it does for
// the single-byte tables: after the group that holds padding, or before the
// first line that holds anything but base64 characters and blanks; from
// there on every byte is copied unchanged. Blank lines inside the data are
// dropped; those after it are written after it.
class Base64ConvertStage final : public BodyStage {
public:
    Base64ConvertStage(TableNumber table, CharsetVariant variant, bool crlf) : converter_(table, variant)
    {
        writer_.setLineEnd(crlf ? "\r\n" : "\n");
    }

    void put(const char* bytes, std::size_t count, ByteSink& out) override
    {
        while (count != 0) {
            if (ended_) {
                out.write(bytes, count);
                return;
            }
            const unsigned char c = static_cast<unsigned char>(*bytes++);
            --count;
            if (committed_) {
                takeCommitted(c, out);
                continue;
            }
            line_ += static_cast<char>(c);
            if (c == '\n') {
                judgeLine(true, out);
            } else if (line_.size() > kMaxLine) {
                judgeLine(false, out);
            }
        }
        drain(out);
    }

    void finish(ByteSink& out) override
    {
        if (!ended_) {
            if (!line_.empty() && !committed_) judgeLine(false, out);
            if (!ended_) endData(out);
        }
        if (!line_.empty()) out.write(line_.data(), line_.size());
        line_.clear();
    }

private:
    static constexpr std::size_t kMaxLine = 4096;

    static bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r'; }

    // line_ is a whole line (`complete`, its LF last) or the first kMaxLine
    // bytes of a long one.
    void judgeLine(bool complete, ByteSink& out)
    {
        std::size_t chars = 0;
        bool trailing = false;
        for (const char ch : line_) {
            const auto c = static_cast<unsigned char>(ch);
            if (c == '\n') break;
            if (base64Value(c) >= 0 && !trailing) {
                ++chars;
            } else if (isBlank(c)) {
                trailing = true;
            } else {
                endData(out);  // not base64: the data has ended before this line
                return;
            }
        }
        if (chars == 0) {
            // A blank line neither holds data nor ends it.
            blankLines_ += line_;
            line_.clear();
            return;
        }
        blankLines_.clear();
        if (lines_ == 0) {
            firstLength_ = chars;
            const bool cr = line_.size() >= 2 && line_[line_.size() - 2] == '\r';
            if (complete) writer_.setLineEnd(cr ? "\r\n" : "\n");
        } else if (lines_ == 1) {
            settleLength(true);
        }
        ++lines_;
        std::string line = std::move(line_);
        line_.clear();
        lastHadLineEnd_ = complete;
        std::size_t i = 0;
        for (; i < line.size() && !ended_; ++i) {
            const auto c = static_cast<unsigned char>(line[i]);
            if (c == '\n') break;
            if (base64Value(c) >= 0) decodeChar(c, out);
        }
        if (!complete) {
            committed_ = true;
            trailing_ = trailing;
        }
        if (ended_ && i < line.size()) {
            // Padding ended the data within this line: the rest of the line
            // stays as it was, unless it is only its end.
            std::string_view rest = std::string_view(line).substr(i);
            const bool onlyEnd = rest.find_first_not_of(" \t\r\n") == std::string_view::npos;
            if (!onlyEnd) out.write(rest.data(), rest.size());
        }
    }

    void takeCommitted(unsigned char c, ByteSink& out)
    {
        if (c == '\n') {
            committed_ = false;
            lastHadLineEnd_ = true;
            return;
        }
        if (base64Value(c) >= 0 && !trailing_) {
            decodeChar(c, out);
        } else if (isBlank(c)) {
            trailing_ = true;
        } else {
            // A long line that turns out not to be base64: what it held so
            // far was taken as data; the rest goes as it is.
            endData(out);
            line_.assign(1, static_cast<char>(c));
            out.write(line_.data(), line_.size());
            line_.clear();
        }
    }

    // `moreLines`: the first data line has been followed by another, so its
    // length is the body's line length.
    void settleLength(bool moreLines)
    {
        if (lengthSettled_) return;
        lengthSettled_ = true;
        std::size_t length = moreLines ? firstLength_ / 4 * 4 : kQpLine;
        length = std::clamp<std::size_t>(length, 4, kQpLine);
        writer_.setLineLength(length);
    }

    void decodeChar(unsigned char c, ByteSink& out)
    {
        const int v = base64Value(c);
        quad_[filled_++] = v;
        if (filled_ < 4) return;
        filled_ = 0;
        if (quad_[0] == 64 || quad_[1] == 64) {
            ended_ = true;  // padding where no reader decodes anything
        } else {
            const std::size_t bytes = quad_[2] == 64 ? 1 : (quad_[3] == 64 ? 2 : 3);
            std::uint32_t bits = 0;
            for (std::size_t k = 0; k < 4; ++k) bits = (bits << 6) | static_cast<std::uint32_t>(quad_[k] & 63);
            for (std::size_t k = 0; k < bytes; ++k) decoded_ += static_cast<char>(bits >> (16 - 8 * k));
            if (bytes < 3) ended_ = true;
        }
        if (ended_) finishData(out);
        if (decoded_.size() >= kScratch) drain(out);
    }

    void drain(ByteSink& out)
    {
        if (decoded_.empty() || !lengthSettled_) {
            if (decoded_.size() < 4 * kScratch) return;
            settleLength(lines_ > 1);
        }
        converter_.put(decoded_.data(), decoded_.size(), [&](const char* p, std::size_t n) { writer_.put(p, n, out); });
        decoded_.clear();
    }

    // The data ends before the line being read, which stays in line_.
    void endData(ByteSink& out)
    {
        ended_ = true;
        finishData(out);
        out.write(blankLines_.data(), blankLines_.size());
        blankLines_.clear();
        if (!line_.empty()) out.write(line_.data(), line_.size());
        line_.clear();
    }

    // Writes what the data held: a group cut short is dropped, as readers
    // drop it.
    void finishData(ByteSink& out)
    {
        if (dataDone_) return;
        dataDone_ = true;
        settleLength(lines_ > 1);
        drain(out);
        converter_.finish([&](const char* p, std::size_t n) { writer_.put(p, n, out); });
        writer_.finish(lastHadLineEnd_, out);
    }

    Converter converter_;
    Base64Writer writer_;
    std::string line_;        // the line being read, not yet judged
    std::string blankLines_;  // blank lines since the last data line
    std::string decoded_;     // decoded octets not yet converted
    std::array<int, 4> quad_{};
    std::size_t filled_ = 0;
    std::size_t lines_ = 0;  // data lines judged
    std::size_t firstLength_ = 0;
    bool lengthSettled_ = false;
    bool lastHadLineEnd_ = false;
    bool committed_ = false;  // a long line judged base64 is being read on
    bool trailing_ = false;
    bool ended_ = false;
    bool dataDone_ = false;
};

}  // namespace

LineMeter::LineMeter(TableNumber table, CharsetVariant variant)
{
    for (std::size_t b = 0; b < 256; ++b) {
        std::string one;
        const char byte = static_cast<char>(b);
        convertAppend(table, variant, std::string_view(&byte, 1), one);
        sizes_[b] = static_cast<unsigned char>(one.size());
    }
}

std::unique_ptr<BodyStage> makeBodyStage(TableNumber table, TransferEncoding encoding, CharsetVariant variant,
                                         bool writeQuotedPrintable, bool crlf)
{
    if (table == kNoTable) return std::make_unique<CopyStage>();
    if (changesLength(table)) {
        switch (encoding) {
        case TransferEncoding::quotedPrintable:
            return std::make_unique<QpConvertStage>(table, variant, crlf);
        case TransferEncoding::base64:
            return std::make_unique<Base64ConvertStage>(table, variant, crlf);
        case TransferEncoding::plain:
            break;
        }
        if (writeQuotedPrintable) return std::make_unique<PlainToQpStage>(table, variant, crlf);
        return std::make_unique<ConvertStage>(table, variant);
    }
    switch (encoding) {
    case TransferEncoding::quotedPrintable:
        return std::make_unique<QuotedPrintableStage>(table);
    case TransferEncoding::base64:
        return std::make_unique<Base64Stage>(table);
    case TransferEncoding::plain:
        break;
    }
    return std::make_unique<PlainStage>(table);
}

}  // namespace qp
