#include "compose/working_copy.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "support/buffered_file.hpp"
#include "support/text.hpp"
#include "log/log.hpp"
#include "config/main_config.hpp"
#include "message/header_scan.hpp"
#include "compose/time_stamps.hpp"

namespace qp {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::size_t kFoldWidth = 79;
constexpr std::string_view kContinuation = "       ";

// Kinds 1 to 8 (From: to Content-Type:) are the ones written anew.
constexpr std::size_t kRewrittenKinds = static_cast<std::size_t>(HeaderKind::contentType);

// The output file of one working copy and what has been written into it.
struct CopyWriter {
    BufferedTextFile out;
    TableNumber translation = kNoTable;
    std::int64_t size = 0;

    bool translating() const { return translation != kNoTable; }
};

// Writes one header line followed by CR LF. The line is taken whole, not as
// a Str255: a header line of 254 or 255 bytes (or a rewritten field that
// grew past 255) still ends with CR LF and loses no byte.
void writeHeaderLine(CopyWriter& writer, std::string_view line)
{
    std::string text(line);
    if (writer.translating()) translateBuffer(writer.translation, text.data(), text.size());
    text += kCrLf;
    fatalIoError("", writer.out.writeText(text));
    writer.size += static_cast<std::int64_t>(text.size());
}

const AddressRecord& record(const AddressRecord& item) { return item; }
const AddressRecord& record(const AddressRecord* item) { return *item; }

std::string addressItem(const AddressRecord& entry)
{
    std::string item;
    if ((entry.form & angleBrackets) != 0) {
        item = "<" + entry.address.str() + ">";
    } else {
        item = entry.address.str();
    }
    if ((entry.form & hasName) != 0) {
        item = (entry.form & nameFollows) != 0 ? item + " " + entry.name.str() : entry.name.str() + " " + item;
    }
    return item;
}

// Folds the records into lines of at most 79 columns; continuation lines
// start with seven blanks, then the blank that begins each entry. An entry
// too long for a line of its own stays on the line it starts.
template <typename Range>
void writeAddressHeader(CopyWriter& writer, std::string_view fieldName, const Range& list)
{
    std::string line(fieldName);
    bool fresh = true;
    bool firstLine = true;
    std::size_t remaining = list.size();
    for (const auto& element : list) {
        --remaining;
        std::string item = " " + addressItem(record(element));
        if (remaining != 0) item += ",";
        if (line.size() + item.size() > kFoldWidth) {
            if (fresh) {
                line += item;
                item.clear();
            }
            writeHeaderLine(writer, line);
            line = kContinuation;
            fresh = true;
            firstLine = false;
        }
        line += item;
        if (!item.empty()) fresh = false;
    }
    // A continuation line that received no entry (the seven blanks alone) is
    // never written. Any line holding an entry is, even one that ends in a
    // blank: "x@y ," is x@y followed by an empty name. The field's first
    // line is written even without an entry ("From:" for an empty list).
    if (firstLine || !fresh) writeHeaderLine(writer, line);
}

void writeBuiltHeader(CopyWriter& writer, const MessageContext& context, CodePage targetPage)
{
    writeHeaderLine(writer, dateHeaderLine());
    writeAddressHeader(writer, "From:", context.senders);
    writeAddressHeader(writer, "To:", context.passRecipients);
    if (!context.subject.empty()) writeHeaderLine(writer, "Subject: " + context.subject.str());
    if (writer.translating()) {
        const std::string charset(charsetName(targetPage));
        writeHeaderLine(writer, "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=" + charset +
                                    "\r\nContent-Transfer-Encoding: 8bit");
    }
    writeHeaderLine(writer, "");
}

// The Content-Type field with its charset value replaced by the target's
// name; what followed the old value (";" and further parameters) is kept.
std::string rewrittenContentType(const MessageContext& context, CodePage targetPage)
{
    const std::string_view value = context.contentType.view();
    const std::size_t start = std::min<std::size_t>(context.charsetStart > 0 ? context.charsetStart - 1u : 0u,
                                                    value.size());
    std::string line = "Content-Type: ";
    line += value.substr(0, start);
    line += charsetName(targetPage);
    if (context.charsetEnd >= 1 && context.charsetEnd <= value.size()) line += value.substr(context.charsetEnd - 1u);
    return line;
}

constexpr std::size_t kContentTypeKind = static_cast<std::size_t>(HeaderKind::contentType);

// Whether the field of `kind` is written anew in this copy. The charset
// label follows the copy's own translation: a pass marks Content-Type when a
// rule translates, and a later rule of the same pass whose copy is not
// translated must neither relabel the charset nor add a label.
bool fieldRewritten(const CopyWriter& writer, const MessageContext& context, std::size_t kind)
{
    if (!context.headers[kind].rewrite) return false;
    return kind != kContentTypeKind || writer.translating();
}

// Whether the header of this copy differs from the message's: a translated
// copy, or an address field that routing changed. The pass's headersChanged
// can still be set by an earlier translated copy of the pass; without a
// changed field of its own, this copy keeps the header bytes as they are.
bool headerRewritten(bool translating, const MessageContext& context)
{
    if (!context.headersChanged) return false;
    if (translating) return true;
    for (std::size_t kind = 1; kind < kContentTypeKind; ++kind) {
        if (context.headers[kind].rewrite) return true;
    }
    return false;
}

// Header lines are passed on whole (up to one buffer's length, so memory
// stays bounded): a line longer than 255 bytes, which mail allows, keeps all
// its bytes when the header around it is rewritten.
std::string readHeaderLine(BufferedTextFile& in)
{
    std::string line;
    fatalIoError("", in.readLine(line, kBufferSize));
    return line;
}

// The header ends where the scan of it ended: at a line whose first 255
// bytes (all the scanner sees of a line) are blanks.
bool endsHeader(std::string_view line)
{
    return trim(line.substr(0, Str255::capacity)).empty();
}

// Copies the header line by line, replacing the runs of the fields that
// routing changed by the fields written anew, in the order they stand.
// `lineNumber` counts physical lines from the start of the file, as the
// header scanner does.
void rewriteHeader(CopyWriter& writer, BufferedTextFile& in, const MessageContext& context,
                   std::int64_t lineNumber, CodePage targetPage)
{
    std::array<std::size_t, kRewrittenKinds> pending{};
    std::size_t pendingCount = 0;
    for (std::size_t kind = 1; kind <= kRewrittenKinds; ++kind) {
        const HeaderSlot& slot = context.headers[kind];
        if (slot.firstLine != 0 && fieldRewritten(writer, context, kind)) pending[pendingCount++] = kind;
    }
    // At most eight kinds: an insertion sort by first line is all it takes.
    for (std::size_t i = 1; i < pendingCount; ++i) {
        const std::size_t kind = pending[i];
        std::size_t j = i;
        for (; j > 0 && context.headers[pending[j - 1]].firstLine > context.headers[kind].firstLine; --j) {
            pending[j] = pending[j - 1];
        }
        pending[j] = kind;
    }

    std::size_t next = 0;
    for (;;) {
        const std::string line = readHeaderLine(in);
        ++lineNumber;
        // A field whose run starts before this line can no longer be placed;
        // it is dropped rather than blocking the ones after it.
        while (next < pendingCount && context.headers[pending[next]].firstLine < lineNumber) ++next;
        if (next < pendingCount && context.headers[pending[next]].firstLine == lineNumber) {
            const std::size_t kind = pending[next++];
            const HeaderSlot& slot = context.headers[kind];
            for (std::int64_t i = 1; i < slot.lineCount; ++i) {
                (void)readHeaderLine(in);
                ++lineNumber;
            }
            if (kind == static_cast<std::size_t>(HeaderKind::contentType)) {
                writeHeaderLine(writer, rewrittenContentType(context, targetPage));
            } else {
                writeAddressHeader(writer, kHeaderNames[kind].outputName, slot.addresses);
            }
            continue;
        }
        // The empty line ends the header; so does the end of the file, which
        // reads as an empty line, so a header cut short still gets its end.
        // A line of blanks alone ends it as well, as it ended the scan: read
        // on, the body would be taken for header lines.
        if (endsHeader(line)) {
            const HeaderSlot& contentType = context.header(HeaderKind::contentType);
            if (fieldRewritten(writer, context, kContentTypeKind) && contentType.firstLine == 0) {
                writeHeaderLine(writer, "Content-Type: text/plain; charset=" + std::string(charsetName(targetPage)) +
                                            "\r\n");
            } else {
                writeHeaderLine(writer, "");
            }
            return;
        }
        writeHeaderLine(writer, line);
    }
}

void writeRaw(platform::File& file, const char* bytes, std::size_t count)
{
    while (count != 0) {
        std::size_t written = 0;
        const ErrorCode code = file.write(bytes, count, written);
        fatalIoError("", code);
        // A write that takes nothing without an error means the disk is full.
        if (written == 0) fatalIoError("", platform::kDiskFull);
        bytes += written;
        count -= written;
    }
}

// The body is translated as the reader will decode it, so that its bytes
// agree with the charset label the copy carries: plain bytes through the
// table; quoted-printable by its decoded octets, each changed =XX escape
// written anew in upper-case hex and everything else (soft line breaks,
// malformed escapes) kept; base64 by decoding each group of four
// characters, translating its bytes and encoding them again in the same
// places. Both encodings keep their length, so a block is translated in
// place. An escape or a group cut by the end of a block is held back and
// completed at the front of the next one.
class BodyTranslator {
public:
    BodyTranslator(TableNumber table, TransferEncoding encoding)
        : table_(table), encoding_(encoding), map_(translationTable(table).data())
    {
    }

    // Translates bytes[0, count) in place and returns how many of them are
    // final; the rest (at most kMaxHeld bytes) begin an escape or a group
    // that the following bytes complete. With `last` every byte is final.
    std::size_t translate(char* bytes, std::size_t count, bool last)
    {
        auto* p = reinterpret_cast<unsigned char*>(bytes);
        switch (encoding_) {
        case TransferEncoding::quotedPrintable:
            return quotedPrintable(p, count, last);
        case TransferEncoding::base64:
            return base64(p, count, last);
        case TransferEncoding::plain:
            break;
        }
        translateBuffer(table_, bytes, count);
        return count;
    }

    // A group of base64 characters spread over more than this (junk between
    // them) is not held back: it is passed on untranslated, and the groups
    // after it stay aligned.
    static constexpr std::size_t kMaxHeld = 256;

private:
    static constexpr char kHexDigits[] = "0123456789ABCDEF";

    static int hexValue(unsigned char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    }

    std::size_t quotedPrintable(unsigned char* p, std::size_t count, bool last)
    {
        for (std::size_t i = 0; i < count; ++i) {
            if (p[i] != '=') {
                p[i] = map_[p[i]];
                continue;
            }
            // An escape needs the two bytes after "="; near the end of the
            // block they may be in the next one.
            if (!last && (i + 1 == count || (i + 2 == count && hexValue(p[i + 1]) >= 0))) return i;
            if (i + 2 >= count) continue;
            const int high = hexValue(p[i + 1]);
            const int low = hexValue(p[i + 2]);
            if (high < 0 || low < 0) continue;  // a soft line break, or not an escape
            const unsigned char octet = static_cast<unsigned char>(high * 16 + low);
            const unsigned char translated = map_[octet];
            if (translated != octet) {
                p[i + 1] = static_cast<unsigned char>(kHexDigits[translated >> 4]);
                p[i + 2] = static_cast<unsigned char>(kHexDigits[translated & 0x0F]);
            }
            i += 2;
        }
        return count;
    }

    static int base64Value(unsigned char c)
    {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        if (c == '=') return 64;  // padding
        return -1;
    }

    std::size_t base64(unsigned char* p, std::size_t count, bool last)
    {
        std::array<std::size_t, 4> group{};
        std::size_t filled = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (base64Value(p[i]) < 0) continue;  // line ends and other bytes stay
            if (skip_ != 0) {
                --skip_;
                continue;
            }
            group[filled++] = i;
            if (filled == 4) {
                transcodeGroup(p, group);
                filled = 0;
            }
        }
        if (filled == 0 || last) return count;  // an unfinished last group stays as it is
        if (count - group[0] <= kMaxHeld) return group[0];
        skip_ = 4 - filled;
        return count;
    }

    void transcodeGroup(unsigned char* p, const std::array<std::size_t, 4>& group) const
    {
        std::array<int, 4> v{};
        for (std::size_t k = 0; k < 4; ++k) v[k] = base64Value(p[group[k]]);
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
            p[group[k]] = static_cast<unsigned char>(kAlphabet[(bits >> (18 - 6 * k)) & 63]);
        }
    }

    TableNumber table_;
    TransferEncoding encoding_;
    const std::uint8_t* map_;
    std::size_t skip_ = 0;  // characters of a group passed on untranslated
};

void writeBodyPiece(CopyWriter& writer, platform::File& output, const char* bytes, std::size_t count)
{
    if (count == 0) return;
    writeRaw(output, bytes, count);
    writer.size += static_cast<std::int64_t>(count);
}

// A body that no byte of changes: what the input's buffer still holds, then
// the rest of the file copied by the kernel where it can (the 64 KiB block
// is the way where it cannot).
void copyBodyUnchanged(CopyWriter& writer, BufferedTextFile& in, platform::File& output, char* block)
{
    const std::string_view pending = in.pendingBytes();
    writeBodyPiece(writer, output, pending.data(), pending.size());
    in.discardPending();
    platform::CopyProgress progress;
    const ErrorCode code = platform::copyFileData(in.rawFile(), output, block, kBufferSize, progress);
    writer.size += static_cast<std::int64_t>(progress.copied);
    fatalIoError("", code);
}

// Copies the rest of the input in 64 KiB blocks, translated in place: first
// what the input's buffer still holds, then raw reads. What the translation
// holds back of a block is moved to the front of the block and the next
// read fills the room behind it.
void copyBody(CopyWriter& writer, BufferedTextFile& in, TransferEncoding encoding)
{
    fatalIoError("", writer.out.flushBuffer());
    char* block = writer.out.rawBuffer();
    platform::File& output = writer.out.rawFile();
    if (!writer.translating()) {
        copyBodyUnchanged(writer, in, output, block);
        return;
    }
    BodyTranslator translator(writer.translation, encoding);

    const std::string_view pending = in.pendingBytes();
    std::size_t count = std::min(pending.size(), kBufferSize);
    std::copy_n(pending.data(), count, block);
    in.discardPending();
    for (;;) {
        const std::size_t done = writer.translating() ? translator.translate(block, count, false) : count;
        writeBodyPiece(writer, output, block, done);
        const std::size_t held = count - done;
        std::memmove(block, block + done, held);
        std::size_t got = 0;
        fatalIoError("", in.rawFile().read(block + held, kBufferSize - held, got));
        if (got == 0) {
            if (held != 0) (void)translator.translate(block, held, true);
            writeBodyPiece(writer, output, block, held);
            return;
        }
        count = held + got;
    }
}

}  // namespace

Str255 writeWorkingCopy(MessageContext& context, TableNumber translation, CodePage targetPage)
{
    platform::File created;
    const Str255 name = makeUniqueFile(mainConfig().spoolDir, "", created);
    CopyWriter writer;
    writer.translation = translation;
    writer.out.adoptFile(std::move(created));
    BufferedTextFile in;
    if (const ErrorCode code = in.openBuffered(context.messageFile.view(), BufferedMode::processDefault); code != 0) {
        fatalIoError("Cannot open file " + context.messageFile.str(), code);
    }

    std::int64_t lineNumber = 0;
    if (context.rmailPreamble) {
        for (; lineNumber < 5; ++lineNumber) (void)readHeaderLine(in);
    }
    if (context.buildMode) {
        writeBuiltHeader(writer, context, targetPage);
    } else if (headerRewritten(writer.translating(), context)) {
        rewriteHeader(writer, in, context, lineNumber, targetPage);
    }
    copyBody(writer, in, context.transferEncoding);

    (void)in.closeBuffered();
    // Nothing is left in the buffer, but the close tells whether the data
    // reached the file.
    fatalIoError("", writer.out.closeBuffered());
    context.size = writer.size;
    return name;
}

bool copyEqualsMessage(const MessageContext& context, TableNumber translation)
{
    return translation == kNoTable && !context.buildMode && !context.rmailPreamble &&
           !headerRewritten(false, context);
}

Str255 readOnlyWorkingCopy(MessageContext& context, TableNumber translation, CodePage targetPage)
{
    // A copy equal to the message would only cost a file made, filled and
    // removed again; the actions read the message itself instead. Not a
    // message kept under MAILDIR, though: it may be the very mailbox a rule
    // delivers to, which must not be read while it is appended to.
    const std::string_view mailDir = mainConfig().mailDir.view();
    const std::string_view message = context.messageFile.view();
    const bool underMailDir = message.size() >= mailDir.size() && equalsUpper(message.substr(0, mailDir.size()), mailDir);
    if (!copyEqualsMessage(context, translation) || underMailDir) {
        return writeWorkingCopy(context, translation, targetPage);
    }
    context.size = context.messageSize;
    return context.messageFile;
}

}  // namespace qp
