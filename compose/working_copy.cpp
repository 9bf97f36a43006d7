#include "compose/working_copy.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/probes.hpp"
#include "platform/test_seams.hpp"
#include "support/file_being_written.hpp"
#include "support/buffered_file.hpp"
#include "support/text.hpp"
#include "log/log.hpp"
#include "config/main_config.hpp"
#include "config/run_state.hpp"
#include "message/header_scan.hpp"
#include "compose/time_stamps.hpp"
#include "compose/header_words.hpp"
#include "compose/mime_copy.hpp"

namespace qp {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::size_t kFoldWidth = 79;
constexpr std::string_view kContinuation = "       ";

// Kinds 1 to 7 (From: to X-Deliver-To:) are written anew from their
// addresses; the Content-Type is relabelled where it stands (the copy reads
// it from the header itself, in full).
constexpr std::size_t kAddressKinds = static_cast<std::size_t>(HeaderKind::xDeliverTo);

// A message header is held whole while it is rewritten, since a field near
// its end (Content-Type) decides how the fields before it are written. The
// header scan holds its addresses as well; past this bound the rest of the
// header is copied line by line and the message is not translated.
constexpr std::size_t kMaxHeldHeader = 4 * 1024 * 1024;

// The output file of one working copy and what has been written into it.
struct CopyWriter {
    BufferedTextFile out;
    // Raw 8-bit bytes of header lines go through this table; encoded words
    // are written in `wordTarget` (kNoCodePage: left alone).
    TableNumber headerTable = kNoTable;
    CharsetVariant headerVariant = CharsetVariant::standard;
    CodePage wordTarget = kNoCodePage;
    std::int64_t size = 0;
};

// The text of a header field (one or more lines, CR LF between them) as the
// copy writes it.
std::string headerText(const CopyWriter& writer, std::string_view text)
{
    return translateHeaderText(writer.headerTable, writer.headerVariant, recodeField(text, writer.wordTarget));
}

void writeTextLine(CopyWriter& writer, std::string text)
{
    text += kCrLf;
    checkIo("", writer.out.writeText(text));
    writer.size += static_cast<std::int64_t>(text.size());
}

// Writes one header line followed by CR LF. The line is taken whole, not as
// a Str255: a header line of 254 or 255 bytes (or a rewritten field that
// grew past 255) still ends with CR LF and loses no byte.
void writeHeaderLine(CopyWriter& writer, std::string_view line)
{
    writeTextLine(writer, headerText(writer, line));
}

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
    // Walked without keeping the records a header list makes from its text.
    (void)list.findIf(0, [&](const AddressRecord& entry) {
        --remaining;
        std::string item = " " + addressItem(entry);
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
        return false;
    });
    // A continuation line that received no entry (the seven blanks alone) is
    // never written. Any line holding an entry is, even one that ends in a
    // blank: "x@y ," is x@y followed by an empty name. The field's first
    // line is written even without an entry ("From:" for an empty list).
    if (firstLine || !fresh) writeHeaderLine(writer, line);
}

// The page a built message's body is written in: the translation's target,
// else the page the encoding (-e or BUILDENC) names.
CodePage builtPage(const MessageContext& context, const CopyPlan& plan)
{
    if (plan.active) return copyTarget(plan);
    if (context.encoding.kind == XlatCode::Kind::page) return context.encoding.page;
    return kNoCodePage;
}

void writeBuiltHeader(CopyWriter& writer, const MessageContext& context, CodePage page, bool quotedPrintable)
{
    writeHeaderLine(writer, dateHeaderLine());
    writeAddressHeader(writer, "From:", context.senders);
    writeAddressHeader(writer, "To:", context.passRecipients);
    if (!context.subject.empty()) writeHeaderLine(writer, "Subject: " + context.subject.str());
    // A body in a named page says so: without a label readers take its
    // 8-bit text for US-ASCII.
    if (page != kNoCodePage) {
        const std::string charset(charsetName(page));
        writeTextLine(writer, "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=" + charset +
                                  "\r\nContent-Transfer-Encoding: " +
                                  (quotedPrintable ? "quoted-printable" : "8bit"));
    }
    writeTextLine(writer, "");
}

// Whether the header of this copy differs from the message's: a translated
// copy, or an address field that routing changed. The pass's headersChanged
// can still be set by an earlier translated copy of the pass; without a
// changed field of its own, this copy keeps the header bytes as they are.
bool headerRewritten(bool translating, const MessageContext& context)
{
    if (!context.headersChanged) return false;
    if (translating) return true;
    for (std::size_t kind = 1; kind <= kAddressKinds; ++kind) {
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
    checkIo("", in.readLine(line, kBufferSize));
    return line;
}

// The header ends where the scan of it ended: at a line whose first 255
// bytes (all the scanner sees of a line) are blanks.
bool endsHeader(std::string_view line)
{
    return trim(line.substr(0, Str255::capacity)).empty();
}

bool continues(std::string_view line)
{
    return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

// The message header as read for a rewrite: its lines without line ends, up
// to the line that ends it, which is not among them.
struct HeldHeader {
    std::vector<std::string> lines;
    bool complete = true;  // false: it outgrew kMaxHeldHeader; the rest is still to be read
    // The line that ended it when that was not an empty line but blanks:
    // where readers see the header end is then anyone's guess.
    std::string blankEnd;
    // A line that is neither a field, a folded line nor an envelope line:
    // readers end the header there, the scan did not.
    bool badLine = false;
};

bool isHeaderLine(std::string_view line)
{
    if (continues(line) || line.starts_with("From ")) return true;
    for (const char c : line) {
        if (c == ':') return true;
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7F) return false;
    }
    return false;
}

HeldHeader holdHeader(BufferedTextFile& in)
{
    HeldHeader held;
    std::size_t total = 0;
    for (;;) {
        std::string line = readHeaderLine(in);
        // The end of the file reads as an empty line, so a header cut short
        // still gets its end; a line of blanks alone ends it as well, as it
        // ended the scan: read on, the body would be taken for header lines.
        if (endsHeader(line)) {
            held.blankEnd = std::move(line);
            return held;
        }
        if (!isHeaderLine(line)) held.badLine = true;
        total += line.size() + 2;
        held.lines.push_back(std::move(line));
        if (total > kMaxHeldHeader) {
            held.complete = false;
            return held;
        }
    }
}

// The address runs to write anew, ordered by their first line.
std::vector<std::size_t> pendingAddressKinds(const MessageContext& context)
{
    std::vector<std::size_t> pending;
    for (std::size_t kind = 1; kind <= kAddressKinds; ++kind) {
        const HeaderSlot& slot = context.headers[kind];
        if (slot.firstLine != 0 && slot.rewrite) pending.push_back(kind);
    }
    std::stable_sort(pending.begin(), pending.end(), [&](std::size_t a, std::size_t b) {
        return context.headers[a].firstLine < context.headers[b].firstLine;
    });
    return pending;
}

// Writes the held header: the runs of the address fields that routing
// changed replaced by the fields written anew, in the order they stand; the
// first Content-Type relabelled when the top entity is translated; every
// other field through headerText; the added label and the empty line last.
// `lineNumber` counts physical lines from the start of the file, as the
// header scanner does.
void writeHeldHeader(CopyWriter& writer, BufferedTextFile& in, const MessageContext& context,
                     std::int64_t lineNumber, const HeldHeader& held, const EntityPlan& top,
                     const EntityFacts& facts, CodePage target)
{
    const std::vector<std::size_t> pending = pendingAddressKinds(context);
    std::size_t next = 0;
    const auto startsRun = [&](std::int64_t number) {
        // A field whose run starts before this line can no longer be placed;
        // it is dropped rather than blocking the ones after it.
        while (next < pending.size() && context.headers[pending[next]].firstLine < number) ++next;
        return next < pending.size() && context.headers[pending[next]].firstLine == number;
    };
    bool labelDone = !top.relabel;
    bool encodingDone = false;
    std::size_t i = 0;
    std::int64_t skip = 0;  // lines of a replaced run still to drop
    const auto lineAt = [&](std::size_t index) { return lineNumber + static_cast<std::int64_t>(index) + 1; };
    while (i < held.lines.size() || !held.complete) {
        if (i >= held.lines.size()) {
            // Beyond what was held: line by line, nothing translated.
            std::string line = readHeaderLine(in);
            if (endsHeader(line)) break;
            if (skip > 0) {
                --skip;
            } else if (startsRun(lineAt(i))) {
                const std::size_t kind = pending[next++];
                skip = context.headers[kind].lineCount - 1;
                writeAddressHeader(writer, kHeaderNames[kind].outputName, context.headers[kind].addresses);
            } else {
                writeTextLine(writer, std::move(line));
            }
            ++i;
            continue;
        }
        if (skip > 0) {
            --skip;
            ++i;
            continue;
        }
        if (startsRun(lineAt(i))) {
            const std::size_t kind = pending[next++];
            skip = context.headers[kind].lineCount - 1;
            writeAddressHeader(writer, kHeaderNames[kind].outputName, context.headers[kind].addresses);
            ++i;
            continue;
        }
        // One field: this line and the folded lines after it.
        std::size_t end = i + 1;
        while (end < held.lines.size() && continues(held.lines[end]) && !startsRun(lineAt(end))) ++end;
        std::string field = held.lines[i];
        for (std::size_t k = i + 1; k < end; ++k) {
            field += kCrLf;
            field += held.lines[k];
        }
        if (!labelDone && fieldNameIs(field, "content-type")) {
            field = relabelContentType(field, target);
            labelDone = true;
        }
        if (top.writeQuotedPrintable && fieldNameIs(field, "content-transfer-encoding")) {
            // One field names the new encoding; a second one would contradict it.
            i = end;
            if (encodingDone) continue;
            field = rewriteTransferEncoding(field);
            encodingDone = true;
        }
        writeHeaderLine(writer, field);
        i = end;
    }
    const std::string_view newEncoding = top.writeQuotedPrintable ? "quoted-printable" : "8bit";
    if (top.addLabel) {
        std::string label;
        if (!facts.hasMimeVersion) label += "MIME-Version: 1.0\r\n";
        label += "Content-Type: text/plain; charset=";
        label += charsetName(target);
        if (!facts.hasEncoding) label += "\r\nContent-Transfer-Encoding: " + std::string(newEncoding);
        writeTextLine(writer, label);
    } else if (top.writeQuotedPrintable && !encodingDone) {
        writeTextLine(writer, "Content-Transfer-Encoding: quoted-printable");
    }
    writeTextLine(writer, "");
}

// What the top-level header says, from its held lines.
EntityFacts factsOf(const HeldHeader& held)
{
    EntityFacts facts;
    for (std::size_t i = 0; i < held.lines.size();) {
        std::size_t end = i + 1;
        while (end < held.lines.size() && continues(held.lines[end])) ++end;
        std::string field = held.lines[i];
        for (std::size_t k = i + 1; k < end; ++k) {
            field += kCrLf;
            field += held.lines[k];
        }
        noteField(facts, field);
        i = end;
    }
    return facts;
}

void writeRaw(platform::File& file, const char* bytes, std::size_t count)
{
    while (count != 0) {
        std::size_t written = 0;
        const ErrorCode code = file.write(bytes, count, written);
        checkIo("", code);
        // A write that takes nothing without an error means the disk is full.
        if (written == 0) fatalIoError("", platform::kDiskFull);
        bytes += written;
        count -= written;
    }
}

void writeBodyPiece(CopyWriter& writer, platform::File& output, const char* bytes, std::size_t count)
{
    if (count == 0) return;
    writeRaw(output, bytes, count);
    writer.size += static_cast<std::int64_t>(count);
}

// A body that no byte of changes: what the input's buffer still holds, then
// the rest of the file copied by the kernel where it can (the 64 KiB block
// is the way where it cannot).
void copyBodyUnchanged(CopyWriter& writer, BufferedTextFile& in)
{
    checkIo("", writer.out.flushBuffer());
    char* block = writer.out.rawBuffer();
    platform::File& output = writer.out.rawFile();
    const std::string_view pending = in.pendingBytes();
    writeBodyPiece(writer, output, pending.data(), pending.size());
    in.discardPending();
    platform::CopyProgress progress;
    const ErrorCode code = platform::copyFileData(in.rawFile(), output, block, kBufferSize, progress);
    writer.size += static_cast<std::int64_t>(progress.copied);
    checkIo("", code);
}

// Gathers what the MIME copy writes into the 64 KiB output buffer and
// writes it to the file in whole blocks.
class BlockSink final : public ByteSink {
public:
    BlockSink(CopyWriter& writer, platform::File& output, char* buffer)
        : writer_(writer), output_(output), buffer_(buffer)
    {
    }

    void write(const char* bytes, std::size_t count) override
    {
        if (used_ == 0 && count >= kBufferSize) {
            // A whole block needs no trip through the buffer.
            writeBodyPiece(writer_, output_, bytes, count);
            return;
        }
        while (count != 0) {
            const std::size_t n = std::min(count, kBufferSize - used_);
            std::memcpy(buffer_ + used_, bytes, n);
            used_ += n;
            bytes += n;
            count -= n;
            if (used_ == kBufferSize) flush();
        }
    }

    void flush()
    {
        writeBodyPiece(writer_, output_, buffer_, used_);
        used_ = 0;
    }

private:
    CopyWriter& writer_;
    platform::File& output_;
    char* buffer_;
    std::size_t used_ = 0;
};

// Reads the message file ahead of the copy, by offset, without moving the
// file's position. Offset 0 is the first byte the input still has to give
// (its pending bytes first).
class AheadReader final : public BodyReader {
public:
    explicit AheadReader(BufferedTextFile& in) : file_(in.rawFile()), base_(in.pendingOffset()) {}

    std::size_t read(std::uint64_t offset, char* buffer, std::size_t size) override
    {
        std::size_t got = 0;
        checkIo("", platform::readAt(file_, base_ + offset, buffer, size, got));
        return got;
    }

private:
    const platform::File& file_;
    std::uint64_t base_;
};

// Copies the rest of the input through the MIME copy, which starts with the
// top entity: first what the input's buffer still holds, then raw reads, in
// pieces of 64 KiB (or the size testSeams().bodyReadSize asks for).
void copyBodyTranslated(CopyWriter& writer, BufferedTextFile& in, const CopyPlan& plan, const EntityPlan& top)
{
    checkIo("", writer.out.flushBuffer());
    BlockSink sink(writer, writer.out.rawFile(), writer.out.rawBuffer());
    AheadReader ahead(in);
    MimeCopier copier(plan, sink, &ahead);
    copier.start(top);
    const std::size_t asked = testSeams().bodyReadSize;
    const std::size_t piece = asked == 0 ? kBufferSize : std::min(asked, kBufferSize);
    const std::string_view pending = in.pendingBytes();
    for (std::size_t at = 0; at < pending.size(); at += piece) {
        copier.put(pending.data() + at, std::min(piece, pending.size() - at));
    }
    in.discardPending();
    std::vector<char> block(piece);
    for (;;) {
        std::size_t got = 0;
        checkIo("", in.rawFile().read(block.data(), piece, got));
        if (got == 0) break;
        copier.put(block.data(), got);
    }
    copier.finish();
    sink.flush();
}

// The plan the copy follows: the pass's, or, for a caller that names only
// a table, that table for every text entity.
CopyPlan effectivePlan(const MessageContext& context, TableNumber translation)
{
    if (context.copyPlan.set) return context.copyPlan;
    CopyPlan plan;
    plan.set = true;
    plan.active = translation != kNoTable;
    plan.forced = translation;
    plan.target = tableTarget(translation);
    return plan;
}

// Whether some field of the held header holds words the copy writes anew.
bool recodesWords(const HeldHeader& held, CodePage target)
{
    if (target == kNoCodePage) return false;
    for (const std::string& line : held.lines) {
        if (recodeField(line, target) != line) return true;
    }
    return false;
}

bool copiesUnchanged(const EntityPlan& top)
{
    return top.kind == EntityPlan::Kind::opaque || (top.kind == EntityPlan::Kind::text && top.table == kNoTable);
}

}  // namespace

void setBodyReadSize(std::size_t bytes)
{
    testSeams().bodyReadSize = bytes;
}

Str255 writeWorkingCopy(MessageContext& context, TableNumber translation, CodePage /*targetPage*/)
{
    platform::File created;
    const Str255 name = makeUniqueFile(spoolDir(), "", created);
    noteFileBeingWritten(name.view());
    const CopyPlan plan = effectivePlan(context, translation);
    CopyWriter writer;
    writer.out.adoptFile(std::move(created));
    BufferedTextFile in;
    if (const ErrorCode code = in.openBuffered(context.messageFile.view(), BufferedMode::processDefault); code != platform::kNoError) {
        checkIo("Cannot open file " + context.messageFile.str(), code);
    }

    std::int64_t lineNumber = 0;
    if (context.rmailPreamble) {
        // The preamble's lines are skipped, not used: a read error among them
        // shows again on the next read, which is checked.
        for (; lineNumber < 5; ++lineNumber) (void)readHeaderLine(in);
    }
    if (context.buildMode) {
        // The text file is the body: plain text, translated as a whole.
        const TableNumber table = plan.active ? plan.forced : kNoTable;
        writer.headerTable = table;
        EntityPlan body;
        body.table = table;
        body.crlf = !context.lineEndsNotCrLf;
        if (table != kNoTable) {
            AheadReader ahead(in);
            decideQuotedPrintable(body, EntityFacts{}, &ahead, 0, {});
        }
        writeBuiltHeader(writer, context, builtPage(context, plan), body.writeQuotedPrintable);
        if (table == kNoTable) {
            copyBodyUnchanged(writer, in);
        } else {
            copyBodyTranslated(writer, in, plan, body);
        }
    } else if (headerRewritten(plan.active, context)) {
        const HeldHeader held = holdHeader(in);
        const EntityFacts facts = factsOf(held);
        // A header that cannot be read the way readers read it is not
        // touched: no translation, no label.
        const bool readable = held.complete && !held.badLine && held.blankEnd.empty();
        EntityPlan top;
        top.kind = EntityPlan::Kind::opaque;
        if (plan.active && readable) top = planEntity(facts, false, 0, plan);
        top.crlf = !context.lineEndsNotCrLf;
        if (top.kind == EntityPlan::Kind::text && top.table != kNoTable) {
            AheadReader ahead(in);
            decideQuotedPrintable(top, facts, &ahead, 0, {});
        }
        const CodePage target = copyTarget(plan);
        if (copiesUnchanged(top) && !top.relabel && !top.addLabel && !headerRewritten(false, context) &&
            !recodesWords(held, target)) {
            // Nothing in this copy changes after all: the message as it is.
            // The message is only read: a failed close loses nothing.
            (void)in.closeBuffered();
            if (const ErrorCode code = in.openBuffered(context.messageFile.view(), BufferedMode::processDefault);
                code != platform::kNoError) {
                checkIo("Cannot open file " + context.messageFile.str(), code);
            }
            if (context.rmailPreamble) {
                // Skipped as above; the next read is checked.
                for (int i = 0; i < 5; ++i) (void)readHeaderLine(in);
            }
            copyBodyUnchanged(writer, in);
        } else {
            writer.headerTable = top.headerTable;
            writer.headerVariant = top.variant;
            writer.wordTarget = readable ? target : kNoCodePage;
            writeHeldHeader(writer, in, context, lineNumber, held, top, facts, target);
            if (copiesUnchanged(top)) {
                copyBodyUnchanged(writer, in);
            } else {
                copyBodyTranslated(writer, in, plan, top);
            }
        }
    } else {
        // The header is copied together with the body, unchanged.
        copyBodyUnchanged(writer, in);
    }

    // The message is only read: a failed close loses nothing.
    (void)in.closeBuffered();
    // Nothing is left in the buffer, but the close tells whether the data
    // reached the file.
    checkIo("", writer.out.closeBuffered());
    context.size = writer.size;
    forgetFileBeingWritten();
    return name;
}

bool copyEqualsMessage(const MessageContext& context, TableNumber translation)
{
    return !effectivePlan(context, translation).active && !context.buildMode && !context.rmailPreamble &&
           !headerRewritten(false, context);
}

Str255 readOnlyWorkingCopy(MessageContext& context, TableNumber translation, CodePage targetPage)
{
    // A copy equal to the message would only cost a file made, filled and
    // removed again; the actions read the message itself instead. A message
    // that is itself the mailbox a rule delivers to is told by its identity
    // when that delivery comes (route/actions.cpp), whatever its spelling.
    if (!copyEqualsMessage(context, translation)) return writeWorkingCopy(context, translation, targetPage);
    context.size = context.messageSize;
    return context.messageFile;
}

}  // namespace qp
