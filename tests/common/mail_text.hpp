// mail_text.hpp - helpers for comparing written messages with golden bytes.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qp::test {

// The lines joined, each followed by CR LF.
std::string crlf(std::initializer_list<std::string_view> lines);

// "From Quillpost Sun Mar 05 09:07:03 2000" (the line without its CR LF).
bool isEnvelopeLine(std::string_view line);
// The bytes start with an envelope line followed by CR LF.
bool startsWithEnvelopeLine(std::string_view bytes);
// Decoders written for the tests alone, independently of the program:
// quoted-printable (escapes in either case, soft line breaks removed,
// anything else taken as it stands) and base64 (characters outside the
// alphabet skipped, decoding ends at the first "=").
std::string decodeQuotedPrintable(const std::string& text);
std::string decodeBase64(const std::string& text);
// Base64 as a mail program writes it, for the decoders above to read back:
// "=" padding, lines of 76 characters, each ending in CR LF.
std::string encodeBase64Lines(const std::string& bytes);

// The size of an envelope line with its CR LF.
inline constexpr std::size_t kEnvelopeLineSize = std::string_view("From Quillpost Sun Mar 05 09:07:03 2000\r\n").size();

// The ".MSG" files of an OS2POPS mailbox directory, read in name order, each
// without the envelope line it must start with; a file without one is a
// test failure (and is kept whole).
std::vector<std::string> os2popsMessages(const std::string& directory);

// "Date: Sun, 5 Mar 2000 09:07:03 +0000" (the day without a leading zero,
// any zone offset).
bool isDateLine(std::string_view line);

// The bytes with every well-formed envelope line replaced by
// "From Quillpost <date>", every Date line by "Date: <date>" and every
// "Message-ID: <...@...>" line by "Message-ID: <id>" (lines end at CR LF). A malformed one stays, so a comparison with a golden file fails.
std::string maskDateLines(const std::string& bytes);

}  // namespace qp::test
