#include "compose/working_copy.hpp"

#include <algorithm>
#include <array>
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
    std::uint8_t translation = kNoTable;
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
        }
        line += item;
        if (!item.empty()) fresh = false;
    }
    // A line of the seven blanks alone is never written.
    if (!line.empty() && line.back() != ' ') writeHeaderLine(writer, line);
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
                   std::int32_t lineNumber, CodePage targetPage)
{
    std::array<std::size_t, kRewrittenKinds> pending{};
    std::size_t pendingCount = 0;
    for (std::size_t kind = 1; kind <= kRewrittenKinds; ++kind) {
        const HeaderSlot& slot = context.headers[kind];
        if (slot.firstLine != 0 && slot.rewrite) pending[pendingCount++] = kind;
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
            for (std::int32_t i = 1; i < slot.lineCount; ++i) {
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
            if (contentType.rewrite && contentType.firstLine == 0) {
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

// Copies the rest of the input byte for byte in 64 KiB blocks, translated in
// place: first what the input's buffer still holds, then raw reads.
void copyBody(CopyWriter& writer, BufferedTextFile& in)
{
    fatalIoError("", writer.out.flushBuffer());
    char* block = writer.out.rawBuffer();
    platform::File& output = writer.out.rawFile();

    const std::string_view held = in.pendingBytes();
    std::size_t count = std::min(held.size(), kBufferSize);
    std::copy_n(held.data(), count, block);
    in.discardPending();
    for (;;) {
        if (count != 0) {
            if (writer.translating()) translateBuffer(writer.translation, block, count);
            writeRaw(output, block, count);
            writer.size += static_cast<std::int64_t>(count);
        }
        fatalIoError("", in.rawFile().read(block, kBufferSize, count));
        if (count == 0) return;
    }
}

}  // namespace

Str255 writeWorkingCopy(MessageContext& context, std::uint8_t translation, CodePage targetPage)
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

    std::int32_t lineNumber = 0;
    if (context.rmailPreamble) {
        for (; lineNumber < 5; ++lineNumber) (void)readHeaderLine(in);
    }
    if (context.buildMode) {
        writeBuiltHeader(writer, context, targetPage);
    } else if (context.headersChanged) {
        rewriteHeader(writer, in, context, lineNumber, targetPage);
    }
    copyBody(writer, in);

    (void)in.closeBuffered();
    // Nothing is left in the buffer, but the close tells whether the data
    // reached the file.
    fatalIoError("", writer.out.closeBuffered());
    context.size = writer.size;
    return name;
}

}  // namespace qp
