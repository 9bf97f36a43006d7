// mime_header.cpp - Content-Type values and their parameters.
#include "message/mime_header.hpp"

#include <algorithm>
#include <cstring>

#include "support/text.hpp"

namespace qp {

namespace {

// White space between MIME tokens: blanks, tabs and the line ends of a fold.
bool isFoldBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isTspecial(char c)
{
    // strchr also matches the terminating NUL of its set, so without the first test a NUL byte
    // would count as a special.
    return c != '\0' && std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr;
}

bool isTokenChar(char c)
{
    // The cast keeps bytes from 0x80 up from being negative where char is signed; they count as
    // token characters.
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b != 0x7F && !isTspecial(c);
}

// Skips blanks, folds and comments (nested, with backslash escapes).
std::size_t skipCfws(std::string_view s, std::size_t i)
{
    // Another round is needed after each comment, since blanks or a further comment may follow; a
    // comment that never closes runs to the end of the text.
    for (;;) {
        while (i < s.size() && isFoldBlank(s[i])) ++i;
        if (i >= s.size() || s[i] != '(') return i;
        int depth = 0;
        for (; i < s.size(); ++i) {
            if (s[i] == '\\') {
                if (i + 1 < s.size()) ++i;  // a backslash last escapes nothing
            } else if (s[i] == '(') {
                // The opening parenthesis itself is counted here, so "(a(b)c) x" goes through
                // depths 1, 2, 1, 0 and the result is the position of the x, 8.
                ++depth;
            } else if (s[i] == ')' && --depth == 0) {
                ++i;
                break;
            }
        }
    }
}

// Returns the position just after the token, which is i itself when no token starts there; callers
// test for that or get an empty substring.
std::size_t readToken(std::string_view s, std::size_t i)
{
    while (i < s.size() && isTokenChar(s[i])) ++i;
    return i;
}

// A quoted string starting at s[i] == '"'; returns the position after its
// closing quote (the end of the text when it is never closed).
std::size_t readQuoted(std::string_view s, std::size_t i, std::string& value)
{
    for (++i; i < s.size(); ++i) {
        // A backslash that ends the text has nothing to escape and is kept as an ordinary
        // character.
        if (s[i] == '\\' && i + 1 < s.size()) {
            value += s[++i];
        } else if (s[i] == '"') {
            return i + 1;
        } else if (s[i] == '\r' || s[i] == '\n') {
            continue;  // a fold inside the string: the blank after it stays
        } else {
            value += s[i];
        }
    }
    return i;
}

// Quoted strings are stepped over whole, so a ";" inside quotes does not end the junk.
std::size_t skipToSemicolon(std::string_view s, std::size_t i)
{
    while (i < s.size() && s[i] != ';') {
        if (s[i] == '"') {
            std::string ignored;
            i = readQuoted(s, i, ignored);
        } else {
            ++i;
        }
    }
    return i;
}

// Splits the attribute at its first "*": "title*1*" gives name "title", section 1, extended;
// "title*1" is the same but not extended.
void nameParts(std::string_view attribute, MimeParam& param)
{
    const std::size_t star = attribute.find('*');
    param.name = lowerStr(attribute.substr(0, star));
    if (star == std::string_view::npos) return;
    std::string_view rest = attribute.substr(star + 1);
    if (!rest.empty() && rest.back() == '*') {
        param.extended = true;
        rest.remove_suffix(1);
    } else if (rest.empty()) {
        param.extended = true;  // "name*": one extended section
        return;
    }
    // At most three digits are taken, so the section stays within 999 and the sum below cannot
    // overflow; "title*1000" becomes a plain parameter of that whole name.
    if (rest.empty() || rest.size() > 3 || !std::all_of(rest.begin(), rest.end(), [](char c) {
            return c >= '0' && c <= '9';
        })) {
        param.name += '*';  // not a form of RFC 2231: a name of its own
        param.name += lowerStr(rest);
        param.extended = false;
        return;
    }
    int section = 0;
    for (const char c : rest) section = section * 10 + (c - '0');
    param.section = section;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decodes in one pass and does not reread its output: "%2541" gives "%41". A "%" without two hex
// digits after it stays as it is.
std::string percentDecoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

ContentType parseContentType(std::string_view s)
{
    ContentType result;
    result.present = true;
    std::size_t i = skipCfws(s, 0);
    std::size_t end = readToken(s, i);
    result.type = lowerStr(s.substr(i, end - i));
    // Positions count from the start of the raw value. In "text/plain; charset=utf-8 (x)" the end
    // is first 10, then 25 after the parameter; the trailing comment is not included.
    result.end = end;
    i = skipCfws(s, end);
    if (i < s.size() && s[i] == '/') {
        i = skipCfws(s, i + 1);
        end = readToken(s, i);
        result.subtype = lowerStr(s.substr(i, end - i));
        i = end;
        result.end = end;
    }
    // Each round moves forward: it either skips junk up to a ";" or steps past one. A parameter
    // without a name or "=" is dropped, and the next round resumes where reading stopped.
    for (;;) {
        i = skipCfws(s, i);
        if (i >= s.size()) break;
        if (s[i] != ';') {
            i = skipToSemicolon(s, i);
            continue;
        }
        MimeParam param;
        param.semicolon = i;
        i = skipCfws(s, i + 1);
        param.start = i;
        end = readToken(s, i);
        if (end == i) continue;
        const std::string_view attribute = s.substr(i, end - i);
        i = skipCfws(s, end);
        if (i >= s.size() || s[i] != '=') continue;
        i = skipCfws(s, i + 1);
        param.valueStart = i;
        if (i < s.size() && s[i] == '"') {
            param.quoted = true;
            i = readQuoted(s, i, param.value);
        } else {
            // Tokens, and what careless writers put in their place ("=" in
            // a boundary): everything up to a blank, ";" or comment.
            end = i;
            while (end < s.size() && !isFoldBlank(s[end]) && s[end] != ';' && s[end] != '(') ++end;
            // The value may be empty, as in "charset=;", where valueStart equals valueEnd.
            param.value.assign(s.substr(i, end - i));
            i = end;
        }
        param.valueEnd = i;
        nameParts(attribute, param);
        result.end = i;
        result.params.push_back(std::move(param));
    }
    return result;
}

// The name is compared exactly, which works because nameParts has lowered the stored names. When
// the parameter is absent, value is left untouched.
bool paramValue(const ContentType& type, std::string_view name, std::string& value, std::string* charset)
{
    if (charset != nullptr) charset->clear();
    // The plain form wins wherever it stands in the field, even after an extended one.
    for (const MimeParam& p : type.params) {
        if (p.name == name && p.section < 0 && !p.extended) {
            value = p.value;
            return true;
        }
    }
    // RFC 2231: "name*" alone, or numbered sections in any order.
    std::vector<const MimeParam*> sections;
    for (const MimeParam& p : type.params) {
        if (p.name == name && (p.extended || p.section >= 0)) sections.push_back(&p);
    }
    if (sections.empty()) return false;
    // An unnumbered "name*" has section -1 and so sorts before section 0; equal numbers keep their
    // order in the field.
    std::stable_sort(sections.begin(), sections.end(),
                     [](const MimeParam* a, const MimeParam* b) { return a->section < b->section; });
    value.clear();
    bool first = true;
    for (const MimeParam* p : sections) {
        std::string_view text = p->value;
        // Only the first section in sorted order can carry the charset prefix; quotes in later
        // sections are text. With fewer than two quotes nothing is cut off.
        if (p->extended && first) {
            // charset'language'text
            const std::size_t q1 = text.find('\'');
            const std::size_t q2 = q1 == std::string_view::npos ? q1 : text.find('\'', q1 + 1);
            if (q2 != std::string_view::npos) {
                if (charset != nullptr) charset->assign(text.substr(0, q1));
                text.remove_prefix(q2 + 1);
            }
        }
        // Each section is decoded by its own flag: "title*0*=us-ascii'en'a%20; title*1=b%20" gives
        // "a b%20".
        value += p->extended ? percentDecoded(text) : std::string(text);
        first = false;
    }
    return true;
}

CodePage pageOfCharset(std::string_view name)
{
    std::string upper(name);
    for (char& c : upper) {
        // Only ASCII letters are changed, so the result does not depend on the locale.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return charsetToCodePage(upper);
}

CharsetVariant variantOfCharset(std::string_view name)
{
    std::string upper(name);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return charsetVariant(upper);
}

// Works on the unquoted, joined value from paramValue, so a charset given in RFC 2231 form is
// recognised too.
CharsetDeclaration declaredCharset(const ContentType& type)
{
    CharsetDeclaration result;
    std::string value;
    if (!paramValue(type, "charset", value)) return result;
    const std::size_t first = value.find_first_not_of(" \t");
    if (first == std::string::npos) return result;
    // At least one character is not blank here, so the last position exists: " utf-8 " has first 1
    // and last 5, which keeps 5 characters.
    value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
    const std::string lowered = lowerStr(value);
    // ASCII is settled before the page lookup and returns with page still kNoCodePage, so callers
    // have to look at kind first.
    if (lowered == "us-ascii" || lowered == "ascii") {
        result.kind = CharsetDeclaration::Kind::ascii;
        return result;
    }
    result.page = pageOfCharset(value);
    result.variant = variantOfCharset(value);
    result.kind = result.page == kNoCodePage ? CharsetDeclaration::Kind::other : CharsetDeclaration::Kind::page;
    return result;
}

}  // namespace qp
