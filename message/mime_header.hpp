// mime_header.hpp - the parts of a MIME header field value that routing and
// the working copy need: the media type of a Content-Type value, its
// parameters with where each stands in the raw text (so that one can be
// replaced and every other byte kept), parameter values in their RFC 2045
// and RFC 2231 forms, and what a charset parameter declares.
//
// The parser works on the raw value as it stands in the file, folds (CR LF
// or LF followed by a blank) and comments included. It is lenient the way
// readers of real mail are: a value that is not a token or a quoted string
// runs to the next ";" or blank, junk between parameters is skipped, and
// nothing here fails; what cannot be read is simply not found.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "codepage/codepage.hpp"

namespace qp {

struct MimeParam {
    std::string name;      // lower case, without the RFC 2231 section and "*"
    int section = -1;      // RFC 2231 section number; -1 when not numbered
    bool extended = false; // name ends in "*": charset'language'%XX text
    std::size_t semicolon = 0;  // position of the ";" before it
    std::size_t start = 0;      // first character of the name
    std::size_t valueStart = 0; // first character of the value (a quote included)
    std::size_t valueEnd = 0;   // just after the value (a quote included)
    std::string value;          // the value, unquoted, still %-encoded when extended
    bool quoted = false;
};

struct ContentType {
    bool present = false;       // the field was there
    std::string type;           // lower case; empty when none could be read
    std::string subtype;        // lower case
    std::vector<MimeParam> params;
    std::size_t end = 0;        // just after the last element read (subtype or parameter)
};

// Parses a Content-Type (or Content-Disposition, whose first word is then
// `type`) value.
ContentType parseContentType(std::string_view value);

// The value of parameter `name` (lower case): the plain form when there is
// one, else the RFC 2231 sections joined and %-decoded, without their
// charset'language' prefix. `charset` receives that prefix's charset (empty
// for the plain form). False when the parameter is absent.
bool paramValue(const ContentType& type, std::string_view name, std::string& value, std::string* charset = nullptr);

// What a charset parameter declares.
struct CharsetDeclaration {
    enum class Kind : std::uint8_t { absent, ascii, page, other };
    Kind kind = Kind::absent;
    CodePage page = kNoCodePage;  // for Kind::page
    // How the page's bytes are read (koi8-u keeps its Ukrainian letters
    // when it becomes UTF-8).
    CharsetVariant variant = CharsetVariant::standard;
};

// The charset a Content-Type declares: absent (no parameter, or an empty
// one), US-ASCII, one of the four pages (the three Cyrillic ones and
// UTF-8), or another charset.
CharsetDeclaration declaredCharset(const ContentType& type);

// The page of a charset name in any letter case; kNoCodePage when it is not
// one of the four.
CodePage pageOfCharset(std::string_view name);
// The variant of a charset name in any letter case (koi8u for koi8-u).
CharsetVariant variantOfCharset(std::string_view name);

}  // namespace qp
