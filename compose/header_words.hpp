// header_words.hpp - the text of header fields in a translated copy.
//
// RFC 2047 encoded words (=?koi8-r?B?...?=) and RFC 2231 parameter values
// (filename*=koi8-r''%F0...) carry their own charset: those in one of the
// four pages (the three Cyrillic ones and UTF-8) are decoded, translated
// into the copy's target page and written again in the same form with the
// target's charset name; words in any other charset keep their bytes. Into
// or out of UTF-8 a word is decoded, converted and encoded again whole; one
// that grows past 75 characters is split into several words, never inside a
// UTF-8 character. The charset parameter of a
// Content-Type is written anew (or added) with every other byte of the field
// kept. Used by the working copy for the message header and by the MIME copy
// for every part header.
#pragma once

#include <string>
#include <string_view>

#include "codepage/codepage.hpp"

namespace qp {

// The encoded words of `text` whose charset is one of the four pages,
// translated into `target`; each word written stays within 75 characters
// (a word that would grow past them is split into several, a blank apart).
std::string recodeEncodedWords(std::string_view text, CodePage target);

// One header field (its name, the colon and the value with its folds) with
// its words recoded into `target`: in Content-Type and Content-Disposition
// the RFC 2231 values of every parameter and the encoded words inside the
// name and filename values, elsewhere the encoded words anywhere.
std::string recodeField(std::string_view field, CodePage target);

// A Content-Type field with its charset parameter naming `target`: the
// first charset parameter's value replaced (its RFC 2231 forms by one plain
// parameter), further ones removed, or "; charset=" added after the last
// parameter when there is none. Every other byte stays.
std::string relabelContentType(std::string_view field, CodePage target);

// Raw 8-bit text of a header (one or more lines) through `table`, `variant`
// being how a KOI source is read. A single-byte table keeps every length; a
// conversion into UTF-8 that makes a line with 8-bit text longer than 78
// columns folds it before blanks (with the line's own line end, CR LF for
// the last line when it has none).
std::string translateHeaderText(TableNumber table, CharsetVariant variant, std::string_view text);

// A Content-Transfer-Encoding field (with its line end, if any) that names
// quoted-printable, its name as written.
std::string rewriteTransferEncoding(std::string_view field);

// The position of the value in a field: just after the colon (the field's
// length when it has none).
std::size_t fieldValueOffset(std::string_view field);

// Whether the field's name is `name` (lower case), in any letter case.
bool fieldNameIs(std::string_view field, std::string_view name);

}  // namespace qp
