// header_words.cpp - encoded words, RFC 2231 values and the charset label.
#include "compose/header_words.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "support/text.hpp"
#include "codepage/utf8.hpp"
#include "message/mime_header.hpp"

namespace qp {

namespace {

// RFC 2047 limits a whole encoded word to 75 characters, delimiters, charset and encoding letter
// included, so rewriteWord subtracts the head and the closing "?=" before it shares out text.
constexpr std::size_t kMaxWord = 75;
constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value 0 to 15 of a hex digit in either case, or -1. Callers test both digits for >= 0 before
// they combine them, so a malformed escape is treated as ordinary characters.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Appends the decoded octets to `octets`. On false, part of the text may already have been
// appended, so the caller must discard the buffer. The number of "=" is not checked: "TQ" and
// "TQ==" both give "M".
bool decodeBase64Text(std::string_view text, std::string& octets)
{
    std::uint32_t bits = 0;
    int count = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] != '='; ++i) {
        const int v = base64Value(text[i]);
        if (v < 0) return false;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            // Four digits fill 24 bits, and each cast keeps only the low 8 bits of its shift, so
            // no masks are needed.
            octets += static_cast<char>(bits >> 16);
            octets += static_cast<char>(bits >> 8);
            octets += static_cast<char>(bits);
            bits = 0;
            count = 0;
        }
    }
    // Once the first "=" is seen, nothing but "=" may follow; a digit after padding makes the
    // whole text invalid.
    for (; i < text.size(); ++i) {
        if (text[i] != '=') return false;
    }
    // One leftover digit carries 6 bits, too few for an octet. Two carry 12 bits and yield one
    // octet, three carry 18 and yield two; the spare low bits are dropped. "TQ" is 19 and 16, so
    // bits = 1232, and 1232 >> 4 = 77, "M".
    if (count == 1) return false;
    if (count == 2) octets += static_cast<char>(bits >> 4);
    if (count == 3) {
        octets += static_cast<char>(bits >> 10);
        octets += static_cast<char>(bits >> 2);
    }
    return true;
}

std::string encodeBase64Text(std::string_view octets)
{
    std::string out;
    for (std::size_t i = 0; i < octets.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, octets.size() - i);
        std::uint32_t bits = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            // Octets missing from the last group count as zero bits, so the shifts below work the
            // same for a short group.
            bits = (bits << 8) | (k < n ? static_cast<unsigned char>(octets[i + k]) : 0u);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            // A group of n octets needs n + 1 digits and the rest is padding: for n = 1, k = 0 and
            // 1 give digits and k = 2 and 3 give "=", so "M" becomes "TQ==".
            out += k <= n ? kAlphabet[(bits >> (18 - 6 * k)) & 63] : '=';
        }
    }
    return out;
}

// Takes its own copy of the text and translates it in place, so it fits only tables that keep
// lengths; rewriteWord sends tables for which changesLength holds down another path.
std::string translated(TableNumber table, std::string text)
{
    translateBuffer(table, text.data(), text.size());
    return text;
}

// One encoded word found in a text.
struct EncodedWord {
    // Offsets into the scanned text, pointing at the "=?". The views below refer to that same text
    // and are valid only as long as it is.
    std::size_t start = 0;
    std::size_t end = 0;      // just after "?="
    std::string_view charset; // without an RFC 2231 language
    std::string_view language;  // "*lang", kept as written
    char encoding = 'B';
    std::string_view text;
};

// "?" is left out because it ends the charset, while "*" is let through so that an RFC 2231
// language suffix is scanned together with the name and split off by parseWord.
bool isWordCharsetChar(char c)
{
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7F && c != '?' && c != '"' && c != '(' && c != ')' && c != ',' && c != ';';
}

// Parses the word whose "=?" stands at `at`. On false, `word` may be partly filled and must not be
// used. For "=?koi8-r*ru?B?wQ==?=" the charset is "koi8-r", the language "*ru" and the text
// "wQ==".
bool parseWord(std::string_view s, std::size_t at, EncodedWord& word)
{
    std::size_t i = at + 2;
    const std::size_t csStart = i;
    while (i < s.size() && isWordCharsetChar(s[i])) ++i;
    if (i >= s.size() || s[i] != '?' || i == csStart) return false;
    std::string_view charset = s.substr(csStart, i - csStart);
    const std::size_t star = charset.find('*');
    word.language = star == std::string_view::npos ? std::string_view() : charset.substr(star);
    word.charset = charset.substr(0, star);
    ++i;
    if (i + 1 >= s.size() || s[i + 1] != '?') return false;
    // Clearing bit 0x20 turns "b" into "B" and "q" into "Q", so either case is accepted, and
    // rewritten words carry the capital letter.
    word.encoding = static_cast<char>(s[i] & ~0x20);
    if (word.encoding != 'B' && word.encoding != 'Q') return false;
    i += 2;
    const std::size_t textStart = i;
    while (i < s.size() && s[i] != '?' && static_cast<unsigned char>(s[i]) > 0x20) ++i;
    // The text scan stops at a "?", a blank or a control character; only a "?" directly followed
    // by "=" closes the word. An empty text is allowed.
    if (i + 1 >= s.size() || s[i] != '?' || s[i + 1] != '=') return false;
    word.text = s.substr(textStart, i - textStart);
    word.start = at;
    word.end = i + 2;
    return true;
}

// A Q text's tokens: "_", "=XX" or one character; each translated in its own
// form. Returns the translated tokens.
std::vector<std::string> recodeQ(std::string_view text, TableNumber table)
{
    std::vector<std::string> tokens;
    // Each token keeps the length of its source, one or three characters. They are returned
    // separately so that rewriteWord can start a new word between two tokens but never inside an
    // "=XX".
    const TranslationTable& map = translationTable(table);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '=' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            const auto octet = static_cast<unsigned char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            const unsigned char t = map[octet];
            // An escape stays an escape even when the translated octet could stand as itself, so
            // the spelling chosen for the source word is kept.
            tokens.push_back({'=', kHex[t >> 4], kHex[t & 15]});
            i += 2;
        } else {
            tokens.emplace_back(1, static_cast<char>(map[static_cast<unsigned char>(text[i])]));
        }
    }
    return tokens;
}

// The octets of a Q text: "_" is a blank, "=XX" an octet, anything else
// itself.
std::string decodeQText(std::string_view text)
{
    std::string octets;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An "=" without two hex digits after it, also one cut off by the end of the text, is
        // taken as a literal character rather than an error.
        if (text[i] == '=' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            octets += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            octets += text[i] == '_' ? ' ' : text[i];
        }
    }
    return octets;
}

// One octet of a Q word: letters, digits and "!*+-/" as themselves, a blank
// as "_", every other octet as "=XX".
std::string qToken(unsigned char c)
{
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' ||
                       c == '*' || c == '+' || c == '-' || c == '/';
    if (plain) return std::string(1, static_cast<char>(c));
    if (c == ' ') return "_";
    return {'=', kHex[c >> 4], kHex[c & 15]};
}

// Where the character that starts at text[i] ends: a UTF-8 character's
// continuation bytes stay with it when `utf8`, else every octet stands
// alone.
std::size_t characterEnd(std::string_view text, std::size_t i, bool utf8)
{
    std::size_t end = i + 1;
    if (!utf8) return end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80 && end - i < 4) ++end;
    return end;
}

// The converted octets of one word as the texts of as many words as their
// length needs, each within `room` characters, never split inside a
// character.
std::vector<std::string> splitWords(std::string_view octets, char encoding, std::size_t room, bool utf8)
{
    std::vector<std::string> texts;
    std::string chunk;    // octets of the word being filled (B)
    std::string current;  // its text (Q)
    // Base64 size with padding, rounded up to whole groups: 45 octets take 60 characters, 46
    // already take 64.
    const auto encodedSize = [](std::size_t n) { return (n + 2) / 3 * 4; };
    for (std::size_t i = 0; i < octets.size();) {
        const std::size_t end = characterEnd(octets, i, utf8);
        const std::string_view character = octets.substr(i, end - i);
        if (encoding == 'B') {
            // The test comes before the character is added, so a word is closed while it still
            // fits. An empty chunk takes the character regardless of `room`; otherwise a character
            // wider than `room` would never be placed.
            if (!chunk.empty() && encodedSize(chunk.size() + character.size()) > room) {
                texts.push_back(encodeBase64Text(chunk));
                chunk.clear();
            }
            chunk += character;
        } else {
            std::string tokens;
            // All octets of a character are escaped before the size test, so C3 A9 moves to the
            // next word as the unit "=C3=A9".
            for (const char c : character) tokens += qToken(static_cast<unsigned char>(c));
            if (!current.empty() && current.size() + tokens.size() > room) {
                texts.push_back(current);
                current.clear();
            }
            current += tokens;
        }
        i = end;
    }
    // The last, partly filled word is written here. Empty input still yields one empty text, so
    // the encoded word is kept rather than lost.
    if (encoding == 'B' && (!chunk.empty() || texts.empty())) texts.push_back(encodeBase64Text(chunk));
    if (encoding != 'B' && (!current.empty() || texts.empty())) texts.push_back(current);
    return texts;
}

// Returns the replacement for one word, possibly several words joined by blanks, or an empty
// string meaning "leave the word as written". That is the answer for an unknown charset, a word
// already in the target, a pair without a table and invalid base64.
std::string rewriteWord(const EncodedWord& word, CodePage target)
{
    const CodePage source = pageOfCharset(word.charset);
    if (source == kNoCodePage || source == target) return {};
    const TableNumber table = tableFor(source, target);
    if (table == kNoTable) return {};
    const std::string head = "=?" + std::string(charsetName(target)) + std::string(word.language) + "?" +
                             std::string(1, word.encoding) + "?";
    // With an 11-character head, 75 - 11 - 2 leaves 62 characters for text. The comparison first
    // keeps the unsigned subtraction from wrapping when a long language tag uses up the limit;
    // then one base64 group of 4 is the least that makes progress.
    const std::size_t room = kMaxWord > head.size() + 2 ? kMaxWord - head.size() - 2 : 4;
    std::vector<std::string> texts;
    if (changesLength(table)) {
        // Decoded, converted and encoded again as a whole.
        std::string octets;
        if (word.encoding == 'B') {
            if (!decodeBase64Text(word.text, octets)) return {};
        } else {
            octets = decodeQText(word.text);
        }
        std::string converted;
        convertAppend(table, variantOfCharset(word.charset), octets, converted);
        // Splitting follows conversion because only then are the final lengths known. The last
        // argument makes splitWords keep UTF-8 characters whole.
        texts = splitWords(converted, word.encoding, room, target == UTF);
    } else if (word.encoding == 'B') {
        std::string octets;
        if (!decodeBase64Text(word.text, octets)) return {};
        octets = translated(table, octets);
        // Whole groups only: a room of 62 gives 62 / 4 * 3 = 45 octets, hence 60 characters. A
        // multiple of 3 leaves padding to the last word alone.
        const std::size_t perWord = std::max<std::size_t>(3, room / 4 * 3);
        // The texts.empty() test lets an empty octet string through once, so it yields one empty
        // word.
        for (std::size_t i = 0; i < octets.size() || texts.empty(); i += perWord) {
            texts.push_back(encodeBase64Text(std::string_view(octets).substr(std::min(i, octets.size()), perWord)));
            if (octets.empty()) break;
        }
    } else {
        std::string current;
        for (const std::string& token : recodeQ(word.text, table)) {
            if (!current.empty() && current.size() + token.size() > room) {
                texts.push_back(current);
                current.clear();
            }
            current += token;
        }
        texts.push_back(current);
    }
    std::string out;
    // Each word repeats the full head, as it must be decodable by itself. The blank between them
    // separates the words and is ignored by readers, who see the text joined again.
    for (const std::string& text : texts) {
        if (!out.empty()) out += ' ';
        out += head + text + "?=";
    }
    return out;
}

// An RFC 2231 attribute character (RFC 2231, section 7).
bool isAttributeChar(unsigned char c)
{
    if (c <= 0x20 || c >= 0x7F) return false;
    return std::string_view("*'%()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

// The octets of an RFC 2231 value: "%XX" escapes and raw bytes.
std::string decodePercentText(std::string_view text)
{
    std::string octets;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            octets += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            octets += text[i];
        }
    }
    return octets;
}

std::string encodePercentText(std::string_view octets)
{
    std::string out;
    for (const char ch : octets) {
        const auto c = static_cast<unsigned char>(ch);
        if (isAttributeChar(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// One section of an RFC 2231 value converted by a converter that the
// sections of one parameter share: a UTF-8 character cut between two
// sections is completed by the next one.
std::string convertPercent(std::string_view text, StreamConverter& converter, bool last)
{
    const std::string octets = decodePercentText(text);
    // Sized for the worst case of the conversion plus what finish() may add; the string is cut to
    // the octets really produced afterwards.
    std::string converted(maxConvertedSize(converter.table(), octets.size()) + kMaxFinishSize, '\0');
    const StreamConverter::Result result = converter.convert(octets.data(), octets.size(), converted.data(),
                                                             converted.size());
    std::size_t size = result.produced;
    if (last) size += converter.finish(converted.data() + size, converted.size() - size);
    converted.resize(size);
    return encodePercentText(converted);
}

// %XX escapes and raw 8-bit bytes of an RFC 2231 value, translated.
std::string recodePercent(std::string_view text, TableNumber table)
{
    const TranslationTable& map = translationTable(table);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            const auto octet = static_cast<unsigned char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            const unsigned char t = map[octet];
            // An octet the table leaves alone keeps its escape exactly as written, including
            // lower-case hex, so unchanged text stays byte for byte the same.
            if (t == octet) {
                out.append(text.substr(i, 3));
            } else {
                out += '%';
                out += kHex[t >> 4];
                out += kHex[t & 15];
            }
            i += 2;
        } else {
            out += static_cast<char>(map[static_cast<unsigned char>(text[i])]);
        }
    }
    return out;
}

// A replacement of [start, end) in the original text. Equal offsets insert, and an empty `text`
// deletes.
struct Edit {
    std::size_t start;
    std::size_t end;
    std::string text;
};

// All offsets refer to the text before any edit, so callers can collect edits in any order without
// adjusting them for earlier length changes.
std::string applyEdits(std::string_view text, std::vector<Edit> edits)
{
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.start < b.start; });
    std::string out;
    std::size_t at = 0;
    for (const Edit& e : edits) {
        if (e.start < at) continue;  // overlapping: the first one stands
        out.append(text.substr(at, e.start - at));
        out += e.text;
        at = e.end;
    }
    out.append(text.substr(at));
    return out;
}

}  // namespace

// Without a colon the offset is the field's size, so the callers' substr gives an empty value.
std::size_t fieldValueOffset(std::string_view field)
{
    const std::size_t colon = field.find(':');
    return colon == std::string_view::npos ? field.size() : colon + 1;
}

// `name` must be given in lower case, since only the written name is lowered. Blanks before the
// colon are ignored: "Content-Type : text/plain" matches "content-type".
bool fieldNameIs(std::string_view field, std::string_view name)
{
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view written = field.substr(0, colon);
    while (!written.empty() && (written.back() == ' ' || written.back() == '\t')) written.remove_suffix(1);
    if (written.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (lowerChar(written[i]) != name[i]) return false;
    }
    return true;
}

// `at` marks the end of what has been copied and `i` the search position. A word left as written
// moves only `i`, so it is copied later with the text around it.
std::string recodeEncodedWords(std::string_view text, CodePage target)
{
    if (target == kNoCodePage || text.find("=?") == std::string_view::npos) return std::string(text);
    std::string out;
    std::size_t at = 0;
    for (std::size_t i = text.find("=?"); i != std::string_view::npos; i = text.find("=?", i)) {
        EncodedWord word;
        if (!parseWord(text, i, word)) {
            i += 2;
            continue;
        }
        const std::string rewritten = rewriteWord(word, target);
        if (!rewritten.empty()) {
            out.append(text.substr(at, word.start - at));
            out += rewritten;
            at = word.end;
        }
        i = word.end;
    }
    out.append(text.substr(at));
    return out;
}

// Parameter fields are edited by position so that everything outside the changed values stays as
// written; other fields are simply scanned for encoded words.
std::string recodeField(std::string_view field, CodePage target)
{
    if (target == kNoCodePage) return std::string(field);
    const bool parameters = fieldNameIs(field, "content-type") || fieldNameIs(field, "content-disposition");
    if (!parameters) return recodeEncodedWords(field, target);

    const std::size_t offset = fieldValueOffset(field);
    const std::string_view value = field.substr(offset);
    const ContentType parsed = parseContentType(value);
    std::vector<Edit> edits;
    // RFC 2231: the charset stands in the first section of a name; every
    // extended section of that name is in it.
    for (const MimeParam& first : parsed.params) {
        if (!first.extended || first.section > 0 || first.name == "charset") continue;
        const std::string_view raw = value.substr(first.valueStart, first.valueEnd - first.valueStart);
        // The two quotes enclose the language. In koi8-r'ru'%C1.txt they stand at q1 = 6 and q2 =
        // 9, so the charset is [0, 6) and the text starts at 10; the language between them is not
        // touched.
        const std::size_t q1 = raw.find('\'');
        const std::size_t q2 = q1 == std::string_view::npos ? q1 : raw.find('\'', q1 + 1);
        if (q2 == std::string_view::npos) continue;
        const std::size_t csStart = raw.front() == '"' ? 1 : 0;
        if (q1 < csStart) continue;
        const std::string_view sourceName = raw.substr(csStart, q1 - csStart);
        const CodePage source = pageOfCharset(sourceName);
        if (source == kNoCodePage || source == target) continue;
        const TableNumber table = tableFor(source, target);
        std::vector<const MimeParam*> sections;
        for (const MimeParam& p : parsed.params) {
            if (p.name != first.name || !p.extended) continue;
            // An extended parameter of the same name without a section number is a separate value,
            // not a continuation, so only `first` itself may lack one.
            if (&p != &first && p.section < 0) continue;
            sections.push_back(&p);
        }
        // One converter serves all sections of this name, as a character may be cut between two of
        // them.
        StreamConverter converter(table, variantOfCharset(sourceName));
        for (const MimeParam* section : sections) {
            const MimeParam& p = *section;
            const bool last = section == sections.back();
            const std::size_t start = offset + p.valueStart;
            const std::string_view pieceRaw = value.substr(p.valueStart, p.valueEnd - p.valueStart);
            if (pieceRaw.empty() || (&p == &first && pieceRaw.size() < q2 + 1)) continue;
            // A quoted section keeps its quotes.
            const std::size_t quoteEnd = pieceRaw.size() >= 2 && pieceRaw.back() == '"' ? 1 : 0;
            const std::size_t textStart = &p == &first ? q2 + 1 : (pieceRaw.front() == '"' ? 1 : 0);
            const std::string_view text = pieceRaw.substr(textStart, pieceRaw.size() - textStart - quoteEnd);
            const std::string recoded =
                changesLength(table) ? convertPercent(text, converter, last) : recodePercent(text, table);
            // Only the first section names the charset, so the label is replaced once. This edit
            // and the text edit do not overlap, because the language lies between them.
            if (&p == &first) edits.push_back({start + csStart, start + q1, std::string(charsetName(target))});
            edits.push_back({start + textStart, start + textStart + text.size(), recoded});
        }
    }
    // Encoded words as mailers write them inside a quoted file name.
    for (const MimeParam& p : parsed.params) {
        if (p.extended || p.section >= 0 || (p.name != "name" && p.name != "filename")) continue;
        const std::string_view raw = value.substr(p.valueStart, p.valueEnd - p.valueStart);
        const std::string recoded = recodeEncodedWords(raw, target);
        if (recoded != raw) edits.push_back({offset + p.valueStart, offset + p.valueEnd, recoded});
    }
    if (edits.empty()) return std::string(field);
    return applyEdits(field, std::move(edits));
}

namespace {

constexpr std::size_t kFoldWidth = 78;

bool hasEightBit(std::string_view text)
{
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    }
    return false;
}

// Appends one physical line (without its line end), folded before blanks
// so that its parts stay within kFoldWidth columns where blanks allow:
// each part but the first begins with the blank it was folded before, and
// no part is blanks alone.
void appendFolded(std::string_view line, std::string_view lineEnd, std::string& out)
{
    std::size_t start = 0;
    while (line.size() - start > kFoldWidth) {
        // The last blank within the width that follows something else and
        // is followed by something else.
        std::size_t cut = std::string_view::npos;
        // Later hits overwrite `cut`, so the last suitable blank wins. With blanks at 40 and 70 in
        // a 100-column line, the first part has 70 columns and the second 30. Starting at start +
        // 1 makes `cut` exceed `start`, so every round advances.
        for (std::size_t i = start + 1; i <= start + kFoldWidth && i < line.size(); ++i) {
            const bool blank = line[i] == ' ' || line[i] == '\t';
            const bool afterText = line[i - 1] != ' ' && line[i - 1] != '\t';
            if (blank && afterText && line.find_first_not_of(" \t", i) != std::string_view::npos) cut = i;
        }
        if (cut == std::string_view::npos) {
            // No blank within the width: the first one after it, if any.
            for (std::size_t i = start + kFoldWidth + 1; i < line.size(); ++i) {
                const bool blank = line[i] == ' ' || line[i] == '\t';
                if (blank && line[i - 1] != ' ' && line[i - 1] != '\t' &&
                    line.find_first_not_of(" \t", i) != std::string_view::npos) {
                    cut = i;
                    break;
                }
            }
        }
        // No usable blank remains, so the rest is written as one overlong part rather than broken
        // inside a word.
        if (cut == std::string_view::npos) break;
        out.append(line.substr(start, cut - start));
        out += lineEnd;
        start = cut;
    }
    out.append(line.substr(start));
}

}  // namespace

std::string translateHeaderText(TableNumber table, CharsetVariant variant, std::string_view text)
{
    if (table == kNoTable) return std::string(text);
    if (!changesLength(table)) {
        std::string result(text);
        translateBuffer(table, result.data(), result.size());
        return result;
    }
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t lf = text.find('\n', at);
        // The line end is kept apart from the line so that folds can reuse it. The test lf > at
        // keeps lf - 1 within the current line.
        const std::size_t lineEndAt = lf == std::string_view::npos ? text.size() : (lf > at && text[lf - 1] == '\r' ? lf - 1 : lf);
        const std::size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
        const std::string_view line = text.substr(at, lineEndAt - at);
        const std::string_view end = text.substr(lineEndAt, next - lineEndAt);
        // Pure ASCII lines are copied with their line ends, so their existing folding is
        // preserved.
        if (!hasEightBit(line)) {
            out.append(text.substr(at, next - at));
        } else {
            std::string converted;
            convertAppend(table, variant, line, converted);
            // Only a line that conversion made longer is folded; one that was already too long but
            // did not grow keeps its shape. Sizes are octets: 60 octets, 30 of which become two
            // each, give 90 and are folded.
            if (converted.size() > line.size() && converted.size() > kFoldWidth) {
                // A last line without a line end still needs one for its folds, hence CRLF;
                // nothing is added after its final part.
                appendFolded(converted, end.empty() ? std::string_view("\r\n") : end, out);
            } else {
                out += converted;
            }
            out.append(end);
        }
        at = next;
    }
    return out;
}

// Keeps the field name as written and the kind of line end, and replaces everything between them.
std::string rewriteTransferEncoding(std::string_view field)
{
    const std::size_t colon = field.find(':');
    std::string out(field.substr(0, colon == std::string_view::npos ? field.size() : colon));
    out += ": quoted-printable";
    // CRLF is tested first because such a field also ends with "\n".
    if (field.ends_with("\r\n")) {
        out += "\r\n";
    } else if (field.ends_with("\n")) {
        out += '\n';
    }
    return out;
}

std::string relabelContentType(std::string_view field, CodePage target)
{
    const std::size_t offset = fieldValueOffset(field);
    const std::string_view value = field.substr(offset);
    const ContentType parsed = parseContentType(value);
    const std::string name(charsetName(target));
    std::vector<Edit> edits;
    bool first = true;
    for (const MimeParam& p : parsed.params) {
        if (p.name != "charset") continue;
        if (first) {
            // A plain parameter needs only its value replaced. An extended or sectioned one is
            // replaced from its name on, because "charset*0=" or "charset*=" would not suit a
            // plain value.
            if (!p.extended && p.section < 0) {
                edits.push_back({offset + p.valueStart, offset + p.valueEnd, name});
            } else {
                edits.push_back({offset + p.start, offset + p.valueEnd, "charset=" + name});
            }
            first = false;
        } else {
            // Further charset parameters, such as later sections of a split value, are deleted
            // together with their semicolon, leaving a single label.
            edits.push_back({offset + p.semicolon, offset + p.valueEnd, ""});
        }
    }
    // `first` is still true when no charset was found; the parameter is then inserted at the end
    // the parser reported, ahead of whatever follows there.
    if (first) edits.push_back({offset + parsed.end, offset + parsed.end, "; charset=" + name});
    return applyEdits(field, std::move(edits));
}

}  // namespace qp
