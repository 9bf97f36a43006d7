// header_words.hpp - the text of header fields in a translated copy.
//
// RFC 2047 encoded words (=?koi8-r?B?...?=) and RFC 2231 parameter values
// (filename*=koi8-r''%F0...) carry their own charset: those in one of the
// three Cyrillic pages are decoded, translated into the copy's target page
// and written again in the same form with the target's charset name; words
// in any other charset keep their bytes. The charset parameter of a
// Content-Type is written anew (or added) with every other byte of the field
// kept. Used by the working copy for the message header and by the MIME copy
// for every part header.
#pragma once

#include <string>
#include <string_view>

#include "codepage/codepage.hpp"

namespace qp {

// The encoded words of `text` whose charset is one of the three pages,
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

// The position of the value in a field: just after the colon (the field's
// length when it has none).
std::size_t fieldValueOffset(std::string_view field);

// Whether the field's name is `name` (lower case), in any letter case.
bool fieldNameIs(std::string_view field, std::string_view name);

}  // namespace qp
