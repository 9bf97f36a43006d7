// body_stage.cpp - copying, plain, quoted-printable and base64 stages.
#include "compose/body_stage.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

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

}  // namespace

std::unique_ptr<BodyStage> makeBodyStage(TableNumber table, TransferEncoding encoding)
{
    if (table == kNoTable) return std::make_unique<CopyStage>();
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
