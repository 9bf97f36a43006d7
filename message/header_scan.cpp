// header_scan.cpp - one pass over the header block of a message file.
#include "message/header_scan.hpp"

#include <string>

#include "support/buffered_file.hpp"
#include "support/text.hpp"
#include "log/log.hpp"
#include "codepage/codepage.hpp"
#include "config/config_reader.hpp"
#include "message/mime_header.hpp"

namespace qp {

extern const HeaderName kHeaderNames[kHeaderKinds + 1] = {
    {"", ""},
    {"FROM:", "From:"},
    {"TO:", "To:"},
    {"REPLY-TO:", "Reply-To:"},
    {"CC:", "CC:"},
    {"RESENT-FROM:", "Resent-From:"},
    {"RESENT-TO:", "Resent-To:"},
    {"X-DELIVER-TO:", "X-Deliver-To:"},
    {"CONTENT-TYPE:", "Content-Type:"},
    {"RECEIVED:", "Received:"},
    {"FROM", "From"},
};

namespace {

constexpr std::size_t kLastAddressKind = static_cast<std::size_t>(HeaderKind::xDeliverTo);
constexpr std::size_t kContentTypeLimit = 64 * 1024;

// Content-Transfer-Encoding is looked for beside the header kinds, not as
// one of them: a kind would change how the lines after it are taken (a
// folded line after an unrecognised header is examined as a header itself).
// The name is matched with or without a blank after its colon.
constexpr std::string_view kTransferEncodingKey = "CONTENT-TRANSFER-ENCODING:";

struct EncodingWord {
    std::string_view word;  // upper case
    TransferEncoding encoding;
};
constexpr EncodingWord kEncodingWords[] = {
    {"QUOTED-PRINTABLE", TransferEncoding::quotedPrintable},
    {"BASE64", TransferEncoding::base64},
};

// The open header and the run it belongs to.
struct ScanState {
    std::size_t currentKind = 0;
    std::size_t previousKind = 0;
    std::int64_t lineNumber = 0;
    std::int64_t runStart = 0;
    std::int64_t runLineCount = 0;
    // The unfolded values of each address kind, separated by line feeds,
    // handed whole to the parser when the header block ends, whose records
    // then point into them: one text per kind however many headers of that
    // kind the message has (held as a list of folded lines, or a block per
    // header, they would cost more than the bytes of the header itself).
    // The open header's value starts at addressValueStart. The other kinds
    // keep their value lines.
    AddressBytes addressValues[kLastAddressKind + 1];
    std::size_t addressValueStart = 0;
    bool addressFound[kLastAddressKind + 1] = {};
    TextList valueLines;
    std::size_t totalLength = 0;
    // An open Content-Transfer-Encoding header and its unfolded value.
    bool encodingOpen = false;
    Str255 encodingValue;
};

// The mechanism is the first word of the value; parameters or a comment
// may follow it.
TransferEncoding transferEncodingOf(std::string_view value)
{
    const Str255 upper = upperStr(trim(value).view());
    const std::string_view word = upper.view().substr(0, upper.view().find_first_of(" ;("));
    for (const EncodingWord& entry : kEncodingWords) {
        if (entry.word == word) return entry.encoding;
    }
    return TransferEncoding::plain;
}

void completeTransferEncoding(MessageContext& context, ScanState& state)
{
    if (!state.encodingOpen) return;
    context.transferEncoding = transferEncodingOf(state.encodingValue.view());
    state.encodingOpen = false;
    state.encodingValue.clear();
}

// Follows Content-Transfer-Encoding through its folded lines; the line is
// then handled as any other, so nothing else about the scan changes. `upper`
// is the line trimmed and in upper case.
void trackTransferEncoding(MessageContext& context, ScanState& state, const Str255& line, const Str255& upper)
{
    if (state.encodingOpen) {
        if (!upper.empty() && line[0] == ' ') {
            state.encodingValue += line.view();
            return;
        }
        completeTransferEncoding(context, state);
    }
    // Only a line that starts a field can open it; a folded line belongs to
    // the field before it.
    if (line.front() == ' ' || !upper.view().starts_with(kTransferEncodingKey)) return;
    state.encodingOpen = true;
    state.encodingValue = upper.view().substr(kTransferEncodingKey.size());
}

std::size_t matchKind(std::string_view upperLine)
{
    const std::string_view firstWord = upperLine.substr(0, upperLine.find(' '));
    for (std::size_t kind = 1; kind <= kHeaderKinds; ++kind) {
        if (kHeaderNames[kind].matchKey == firstWord) return kind;
    }
    return 0;
}

// How much of a header's value the scan keeps. Content-Type and Received
// count only in their first 255 bytes and the envelope line not at all, so
// holding more of them would only let a long folded header grow memory. An
// address header keeps all of it: every address in it counts.
std::size_t valueLimit(std::size_t kind)
{
    if (kind <= kLastAddressKind) return static_cast<std::size_t>(-1);
    if (kind == static_cast<std::size_t>(HeaderKind::envelopeFrom)) return 0;
    // A charset parameter counts wherever it stands in the value; a bound
    // still keeps a runaway folded field from growing memory.
    if (kind == static_cast<std::size_t>(HeaderKind::contentType)) return kContentTypeLimit;
    return Str255::capacity;
}

void addValueText(ScanState& state, std::string_view text)
{
    if (text.empty()) return;
    const std::size_t limit = valueLimit(state.currentKind);
    if (state.totalLength >= limit) return;
    // The others keep a prefix, as the join would.
    text = text.substr(0, limit - state.totalLength);
    if (state.currentKind >= 1 && state.currentKind <= kLastAddressKind) {
        state.addressValues[state.currentKind].append(text);
    } else {
        listAddString(state.valueLines, text);
    }
    state.totalLength += text.size();
}

void recordRun(HeaderSlot& slot, const ScanState& state)
{
    slot.firstLine = state.runStart;
    slot.lineCount = state.runLineCount;
    slot.rewrite = false;
}

void completeContentType(MessageContext& context, ScanState& state)
{
    std::string whole;
    for (const std::string& line : state.valueLines) whole += line;
    const Str255 value = joinValueLines(state.valueLines, state.totalLength);
    context.contentType = value;
    const ContentType parsed = parseContentType(whole);
    // A multipart or message entity is read part by part when the copy is
    // translated; whether the message is one decides whether a translation
    // can apply to it at all.
    context.mimeContainer = (parsed.type == "multipart" && parsed.subtype != "signed" && parsed.subtype != "encrypted") ||
                            (parsed.type == "message" && parsed.subtype == "rfc822");
    std::string charsetValue;
    if (!paramValue(parsed, "charset", charsetValue)) {
        // The span, the charset and the slot's position must describe the
        // value now in contentType: left from an earlier Content-Type with a
        // charset, they would make the copy splice a charset into the wrong
        // bytes of this one. A last Content-Type without charset declares
        // none.
        HeaderSlot& slot = context.header(HeaderKind::contentType);
        slot.firstLine = 0;
        slot.lineCount = 0;
        context.charsetStart = 0;
        context.charsetEnd = 0;
        context.charset = kNoCodePage;
        context.charsetVariant = CharsetVariant::standard;
        return;
    }

    recordRun(context.header(HeaderKind::contentType), state);
    // The span of a plain "charset=" within the first 255 bytes, where the
    // stored value can show it.
    const Str255 upper = upperStr(value.view());
    const std::size_t at = upper.view().find("CHARSET=");
    if (at != std::string_view::npos) {
        const std::size_t valueAt = at + 8;  // 0-based index of the value
        std::string_view charset = upper.view().substr(valueAt);
        charset = charset.substr(0, charset.find(';'));
        context.charsetStart = static_cast<std::uint16_t>(valueAt + 1);
        context.charsetEnd = static_cast<std::uint16_t>(context.charsetStart + charset.size());
    } else {
        context.charsetStart = 0;
        context.charsetEnd = 0;
    }
    // The charset in any form the standards allow (blanks around "=",
    // quoted, folded, RFC 2231), and only where it names the text's code:
    // on a multipart or an image it names nothing.
    const bool text = parsed.type.empty() || parsed.type == "text";
    const CharsetDeclaration declared = declaredCharset(parsed);
    context.charset = text && declared.kind == CharsetDeclaration::Kind::page ? declared.page : kNoCodePage;
    context.charsetVariant = context.charset == kNoCodePage ? CharsetVariant::standard : declared.variant;
}

void completeReceived(MessageContext& context, ScanState& state)
{
    const Str255 value = joinValueLines(state.valueLines, state.totalLength);
    const std::size_t at = upperStr(value.view()).view().find(" FOR <");
    if (at == std::string_view::npos) return;
    const std::string_view rest = value.view().substr(at + 6);
    const std::size_t close = rest.find('>');
    if (close == std::string_view::npos) return;
    parseAddressList(context.header(HeaderKind::received).addresses, rest.substr(0, close));
}

void completeHeader(MessageContext& context, ScanState& state)
{
    const std::size_t kind = state.currentKind;
    if (kind >= 1 && kind <= kLastAddressKind) {
        HeaderSlot& slot = context.headers[kind];
        recordRun(slot, state);
        // A run of headers of the kind without a single address so far
        // marks no header to rewrite.
        if (hasAddress(state.addressValues[kind].view().substr(state.addressValueStart))) {
            state.addressFound[kind] = true;
        }
        if (!state.addressFound[kind]) slot.firstLine = 0;
    } else if (kind == static_cast<std::size_t>(HeaderKind::contentType)) {
        completeContentType(context, state);
    } else if (kind == static_cast<std::size_t>(HeaderKind::received)) {
        completeReceived(context, state);
    } else if (kind == static_cast<std::size_t>(HeaderKind::envelopeFrom)) {
        context.hasFromLine = true;
    }
    listClear(state.valueLines);
    state.totalLength = 0;
    state.currentKind = 0;
}

// One physical line of the header block; false when it ends the block.
bool scanLine(MessageContext& context, ScanState& state, const Str255& raw)
{
    ++state.lineNumber;
    const Str255 line = collapseBlanks(raw.view());
    const Str255 upper = upperStr(trim(line.view()).view());
    if (state.lineNumber == 1 && upper == "RMAIL.EXE") context.rmailPreamble = true;
    trackTransferEncoding(context, state, line, upper);

    if (state.currentKind != 0) {
        if (!upper.empty() && line[0] == ' ') {
            // A folded line: the single blank kept in front of it is the one
            // blank between the parts once the value is unfolded.
            const Str255 piece = state.totalLength == 0 ? trim(line.view()) : trimRight(line.view());
            addValueText(state, piece.view());
            ++state.runLineCount;
            return true;
        }
        completeHeader(context, state);
    }
    if (upper.empty()) return false;

    const std::size_t kind = matchKind(upper.view());
    if (kind != 0) {
        state.currentKind = kind;
        if (kind != state.previousKind) {
            state.runStart = state.lineNumber;
            state.runLineCount = 1;
        } else {
            ++state.runLineCount;
        }
        const Str255 trimmed = trim(line.view());
        const std::size_t blank = trimmed.view().find(' ');
        const std::string_view value =
            blank == std::string_view::npos ? std::string_view() : trimmed.view().substr(blank + 1);
        listClear(state.valueLines);
        if (kind <= kLastAddressKind) {
            AddressBytes& values = state.addressValues[kind];
            if (!values.empty()) values.append('\n');
            state.addressValueStart = values.size();
        }
        state.totalLength = 0;
        addValueText(state, value);
    }
    state.previousKind = state.currentKind;
    return true;
}

}  // namespace

Str255 joinValueLines(TextList& valueLines, std::size_t totalLength)
{
    if (totalLength == 0) return {};
    Str255 joined;
    for (const std::string& line : valueLines) {
        joined.append(line);
        if (joined.size() == Str255::capacity) break;
    }
    listClear(valueLines);
    return joined;
}

void scanHeaders(MessageContext& context)
{
    context.charset = kNoCodePage;
    context.charsetVariant = CharsetVariant::standard;
    context.transferEncoding = TransferEncoding::plain;
    context.mimeContainer = false;
    if (context.buildMode) return;

    BufferedTextFile file;
    const ErrorCode openCode = file.openBuffered(context.messageFile.view(), BufferedMode::processDefault);
    if (openCode != platform::kNoError) fatalIoError(Str255("Cannot open file ") + context.messageFile.view(), openCode);
    std::uint64_t size = 0;
    if (file.fileSize(size) == platform::kNoError) context.size = static_cast<std::int64_t>(size);
    context.messageSize = context.size;

    ScanState state;
    bool inHeaderBlock = true;
    while (inHeaderBlock && !file.atEnd()) {
        Str255 raw;
        const ErrorCode readCode = file.readLine(raw);
        if (readCode != platform::kNoError) fatalIoError(Str255("Reading file ") + context.messageFile.view() + " error", readCode);
        inHeaderBlock = scanLine(context, state, raw);
    }
    // A header block that runs to the end of the file still ends its last
    // header: a message of headers alone keeps its final To: or From:.
    if (state.currentKind != 0) completeHeader(context, state);
    completeTransferEncoding(context, state);
    for (std::size_t kind = 1; kind <= kLastAddressKind; ++kind) {
        parseAddressValue(context.headers[kind].addresses, std::move(state.addressValues[kind]));
    }

    if (file.lastEndNotCrLf()) context.lineEndsNotCrLf = true;
    // Only read, never written: closing it can lose nothing.
    (void)file.closeBuffered();
}

}  // namespace qp
