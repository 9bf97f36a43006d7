/*
 * Tells apart the lines that carry a time by matching them against shape strings, so that messages
 * written at different moments can be compared. hasShape does the matching and isEnvelopeLine and
 * isDateLine supply the shapes; startsWithEnvelopeLine, os2popsMessages and maskDateLines build on
 * those two. The quoted-printable and base64 helpers stand apart from this. No function keeps
 * state between calls.
 */
#include "tests/common/mail_text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"

namespace qp::test {

namespace {

// Each name must stay three letters long, because hasShape compares three characters and then
// moves on by three.
constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A character's position is its six-bit value, which the decoder finds and the encoder indexes by.
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

template <std::size_t N>
bool isOneOf(std::string_view text, const std::array<std::string_view, N>& names)
{
    for (std::string_view name : names) {
        if (text == name) return true;
    }
    return false;
}

// A line of the given shape: '~' a day name, '^' a month name (three letters
// each), '9' a digit, anything else itself.
bool hasShape(std::string_view line, std::string_view shape)
{
    std::size_t at = 0;
    for (const char s : shape) {
        if (s == '~' || s == '^') {
            // Near the end of the line this gives fewer than three characters, which match no
            // name, so `at` never passes the end.
            const std::string_view name = line.substr(std::min(at, line.size()), 3);
            if (!(s == '~' ? isOneOf(name, kDays) : isOneOf(name, kMonths))) return false;
            at += 3;
            continue;
        }
        if (at >= line.size()) return false;
        const char c = line[at++];
        const bool ok = s == '9' ? std::isdigit(static_cast<unsigned char>(c)) != 0 : c == s;
        if (!ok) return false;
    }
    // Text left over after the shape fails the match.
    return at == line.size();
}

}  // namespace

std::string crlf(std::initializer_list<std::string_view> lines)
{
    std::string out;
    for (std::string_view line : lines) out.append(line).append("\r\n");
    return out;
}

std::vector<std::string> os2popsMessages(const std::string& directory)
{
    std::vector<std::string> messages;
    for (const std::string& name : listDirectory(directory)) {
        if (!name.ends_with(".MSG")) continue;
        const std::string file = readFile(directory + "/" + name);
        if (!startsWithEnvelopeLine(file)) {
            // The failure is not fatal: the file still takes its place in the result, so later
            // messages keep their positions.
            ADD_FAILURE() << "no envelope line: " << file;
            messages.push_back(file);
            continue;
        }
        // A fixed size is enough because every envelope line that passes the shape check has the
        // same length.
        messages.push_back(file.substr(kEnvelopeLineSize));
    }
    return messages;
}

std::string decodeQuotedPrintable(const std::string& text)
{
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Skipping two here and one in the loop header drops all three characters of the soft
        // break.
        if (text[i] == '=' && i + 2 < text.size() && text.compare(i + 1, 2, "\r\n") == 0) {
            i += 2;
        } else if (text[i] == '=' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            // For example "=41" gives 4 * 16 + 1 = 65, the letter A.
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string decodeBase64(const std::string& text)
{
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        if (c == '=') break;
        const std::size_t v = kBase64Alphabet.find(c);
        if (v == std::string_view::npos) continue;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        // Fewer than eight bits wait between rounds, and those left at the end are dropped. "TWE="
        // brings 19, 22 and 4: after 12 bits "M" comes out, after the next six "a", and two bits
        // remain.
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

std::string encodeBase64Lines(const std::string& bytes)
{
    // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended over its
    // neighbours in the group.
    auto byte = [&bytes](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    std::string flat;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Absent bytes count as zero bits: "M" alone is 0x4D0000, giving 19, 16 and two pads,
        // "TQ==".
        std::uint32_t bits = byte(i) << 16;
        if (i + 1 < bytes.size()) bits |= byte(i + 1) << 8;
        if (i + 2 < bytes.size()) bits |= byte(i + 2);
        flat += kBase64Alphabet[(bits >> 18) & 63];
        flat += kBase64Alphabet[(bits >> 12) & 63];
        flat += i + 1 < bytes.size() ? kBase64Alphabet[(bits >> 6) & 63] : '=';
        flat += i + 2 < bytes.size() ? kBase64Alphabet[bits & 63] : '=';
    }
    std::string lines;
    // 76 is a multiple of four, so no group is split between lines; empty input gives no line at
    // all.
    for (std::size_t i = 0; i < flat.size(); i += 76) lines += flat.substr(i, 76) + "\r\n";
    return lines;
}

bool isEnvelopeLine(std::string_view line)
{
    // Digits are checked by kind, not by range, and the day needs two of them.
    return hasShape(line, "From Quillpost ~ ^ 99 99:99:99 9999");
}

bool startsWithEnvelopeLine(std::string_view bytes)
{
    const std::size_t end = bytes.find("\r\n");
    return end != std::string_view::npos && isEnvelopeLine(bytes.substr(0, end));
}

bool isDateLine(std::string_view line)
{
    // The zone is the host's offset from UTC, of either sign.
    bool shaped = false;
    for (std::string_view shape : {"Date: ~, 9 ^ 9999 99:99:99 +9999", "Date: ~, 99 ^ 9999 99:99:99 +9999",
                                   "Date: ~, 9 ^ 9999 99:99:99 -9999", "Date: ~, 99 ^ 9999 99:99:99 -9999"}) {
        shaped = shaped || hasShape(line, shape);
    }
    // Index 11 is the first digit of the day, just after "Date: Sun, ". It is read only once a
    // shape has matched, so the line is long enough.
    return shaped && line[11] != '0';
}

std::string maskDateLines(const std::string& bytes)
{
    std::string out;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t end = bytes.find("\r\n", pos);
        // A last line without CR LF runs to the end of the bytes; the substr below then adds
        // nothing, and no line break is invented.
        if (end == std::string::npos) end = bytes.size();
        const std::string_view line = std::string_view(bytes).substr(pos, end - pos);
        if (isEnvelopeLine(line)) {
            out += "From Quillpost <date>";
        } else if (isDateLine(line)) {
            out += "Date: <date>";
        } else if (line.starts_with("Message-ID: <") && line.ends_with(">") && line.find('@') != std::string_view::npos) {
            out += "Message-ID: <id>";
        } else {
            out += line;
        }
        out += bytes.substr(end, 2);
        pos = end + 2;
    }
    return out;
}

}  // namespace qp::test
