#include "delivery/error_mail.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ownership.hpp"
#include "support/buffered_file.hpp"
#include "support/string_list.hpp"
#include "support/text.hpp"
#include "log/log.hpp"
#include "config/run_state.hpp"
#include "message/recipients.hpp"
#include "compose/time_stamps.hpp"
#include "support/file_being_written.hpp"
#include "delivery/mailbox.hpp"
#include "delivery/same_file.hpp"

namespace qp {
namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kHyphens = "------------------------";
// " * " and the program's banner, joined at compile time: one text, one write.
constexpr std::string_view kClosingMark = " * ";
constexpr auto kClosingBytes = [] {
    std::array<char, kClosingMark.size() + kBanner.size()> bytes{};
    std::copy(kBanner.begin(), kBanner.end(), std::copy(kClosingMark.begin(), kClosingMark.end(), bytes.begin()));
    return bytes;
}();
constexpr std::string_view kClosingLine(kClosingBytes.data(), kClosingBytes.size());
constexpr std::string_view kSubjectBlock = "Subject: Mail delivering error\r\n\r\n\r\n";
constexpr std::string_view kRmailPreamble = "RMAIL.EXE";
constexpr int kRmailEnvelopeLines = 5;

// Plain pointer, constant-initialised: no constructor runs before main.
ErrorMailRouter errorMailRouter = nullptr;

// The spool file of a routed error message: a working file of this run
// (registered for removal at an early end by makeUniqueFile), written in
// full or the run ends.
class SpoolSink final : public MessageSink {
public:
    explicit SpoolSink(platform::File& file) : file_(file) {}
    void put(std::string_view bytes) override
    {
        const ErrorCode rc = file_.writeAll(bytes.data(), bytes.size());
        if (rc != platform::kNoError) fail("", rc);
    }
    ErrorCode putRest(platform::File& from, char* block, std::size_t blockSize,
                      platform::CopyProgress& progress) override
    {
        return platform::copyFileData(from, file_, block, blockSize, progress);
    }
    [[noreturn]] void fail(std::string_view message, ErrorCode code) override
    {
        fatalIoError(message, code == platform::kNoError ? platform::kDiskFull : code);
    }

private:
    platform::File& file_;
};

// One line and its CR LF in one piece. The line is never cut to make room
// for the line end, so a line of 254 or 255 bytes still ends in CR LF.
void putLine(MessageSink& sink, const Str255& line)
{
    char bytes[Str255::capacity + kCrLf.size()];
    std::memcpy(bytes, line.data(), line.size());
    std::memcpy(bytes + line.size(), kCrLf.data(), kCrLf.size());
    sink.put(std::string_view(bytes, line.size() + kCrLf.size()));
}

// Error mail always names a domain: "localhost" when LOCALS is empty.
Str255 ownDomain()
{
    return firstLocalsEntry("localhost");
}

Str255 beforeFirstAt(const Str255& address)
{
    const std::string_view text = address.view();
    return Str255(text.substr(0, text.find('@')));
}

// "Message-ID: <seconds.pid.n@domain>": unique for every error message of
// every run on this host (the process id tells runs of the same second
// apart, n the messages of one run).
Str255 messageIdLine()
{
    static std::uint32_t count = 0;
    std::int64_t seconds = 0;
    std::uint32_t micros = 0;
    platform::wallClock(seconds, micros);
    return Str255("Message-ID: <") + std::to_string(seconds) + "." + std::to_string(platform::processId()) + "." +
           std::to_string(++count) + "@" + ownDomain().view() + ">";
}

std::string readErrorText(const Str255& messageFile)
{
    return "Reading file " + messageFile.str() + " error";
}

void readLineOrDie(BufferedTextFile& in, Str255& line, const Str255& messageFile, MessageSink& sink)
{
    const ErrorCode rc = in.readLine(line);
    if (rc != platform::kNoError) sink.fail(readErrorText(messageFile), rc);
}

// The first line to quote: a spool envelope's five lines are dropped, so
// the first line of the message proper is the sixth of the file.
Str255 firstMessageLine(BufferedTextFile& in, const Str255& messageFile, MessageSink& sink)
{
    Str255 line;
    readLineOrDie(in, line, messageFile, sink);
    if (upperStr(line) != kRmailPreamble) return line;
    for (int i = 0; i < kRmailEnvelopeLines; ++i) readLineOrDie(in, line, messageFile, sink);
    return line;
}

// The body leaves byte for byte: what the line reader already holds, then
// raw blocks through its own 64 KiB buffer.
void copyRestRaw(BufferedTextFile& in, MessageSink& sink, const Str255& messageFile)
{
    const std::string_view pending = in.pendingBytes();
    if (!pending.empty()) sink.put(pending);
    in.discardPending();
    platform::CopyProgress progress;
    const ErrorCode rc = sink.putRest(in.rawFile(), in.rawBuffer(), kBufferSize, progress);
    if (rc != platform::kNoError) sink.fail(progress.readFailed ? readErrorText(messageFile) : "", rc);
}

// FILE mode: the failed message is saved under SPOOLDIR + "BAD" (whole or
// not at all, like every message file), and the shared text names the copy.
void saveFailedMessage(const Str255& messageFile, std::string& text, bool durable)
{
    Str255 badDir = spoolDir() + "BAD";
    // It usually exists; a directory that cannot be made shows up as the
    // invalid path of the new file.
    (void)platform::createDirectory(badDir.view());
    addBackslash(badDir);
    MailboxWriter bad(messageFilesIn(badDir, durable));
    Str255 refusal;
    // A BAD directory planted as another user's link gets no copy.
    if (!bad.open(refusal)) return;
    quoteFailedMessage(bad, messageFile, ErrorReport::FILE);
    const Str255 badName = bad.commit();
    text.append(kCrLf).append("Message file: ").append(badName.view()).append(kCrLf);
}

// A byte-for-byte copy of the message in SPOOLDIR (removed at an early end
// like every working file), for a message that is itself the mailbox its
// error mail goes into: the mailbox, once open for writing, keeps out
// every other open of that file, the quote's included.
Str255 copyMessageAside(const Str255& messageFile)
{
    platform::File copy;
    const Str255 name = makeUniqueFile(spoolDir(), "", copy);
    noteFileBeingWritten(name.view());
    platform::File in;
    const platform::OpenMode mode{platform::Access::readOnly, platform::Share::denyNone};
    if (const ErrorCode rc = platform::openFile(messageFile.view(), platform::OpenAction::openExisting, mode, in);
        rc != platform::kNoError) {
        // Undoing the empty copy before the failure is reported; its removal
        // is registered for the fatal end as well.
        (void)copy.close();
        (void)platform::deleteFile(name.view());
        checkIo("Cannot open file " + messageFile.str(), rc);
    }
    const auto block = std::make_unique_for_overwrite<char[]>(kBufferSize);
    platform::CopyProgress progress;
    ErrorCode rc = platform::copyFileData(in, copy, block.get(), kBufferSize, progress);
    // Only read: its close loses nothing. The copy's close is checked.
    (void)in.close();
    const ErrorCode closed = copy.close();
    if (rc == platform::kNoError) rc = closed;
    if (rc != platform::kNoError) {
        // Undoing a copy whose failure is reported next; its removal is
        // registered for the fatal end as well.
        (void)platform::deleteFile(name.view());
        checkIo(progress.readFailed ? readErrorText(messageFile) : "", rc);
    }
    return name;
}

void routeErrorMessage(const Str255& spoolName, const Str255& address)
{
    if (errorMailRouter == nullptr) {
        // Nothing would ever pick the file up again. A removal that fails
        // leaves a stray file in SPOOLDIR, no message lost: the error mail
        // has no reader either way.
        (void)platform::deleteFile(spoolName.view());
        return;
    }
    AddressList senderList;
    AddressList recipientList;
    parseAddressList(senderList, (Str255("Quillpost@") + ownDomain().view()).view());
    parseAddressList(recipientList, address.view());
    errorMailRouter(mainConfig().errCfg, senderList, recipientList, spoolName);
    listClear(senderList);
    listClear(recipientList);
}

}  // namespace

void setErrorMailRouter(ErrorMailRouter router)
{
    errorMailRouter = router;
}

void reportDeliveryError(MessageContext& context, const Str255& text, FailureKind kind)
{
    if (!context.errorRaised) context.failureReason = text;
    context.errorRaised = true;
    if (const DeliveryReportHook hook = deliveryReportHook(); hook != nullptr && hook(context, text, kind)) return;
    const MainConfig& config = mainConfig();
    std::string shared = text.str();
    if (config.errPostmaster != ErrorReport::NONE) {
        for (const std::string& postmaster : config.postmasters) {
            sendErrorMessage(context, Str255(postmaster), true, shared);
        }
    }
    // Only a sender handed in from outside is trusted with an answer, and
    // only through the route file.
    if (config.errUser == ErrorReport::NONE || config.errCfg.empty()) return;
    if (context.givenSenders == nullptr || context.givenSenders->empty()) return;
    sendErrorMessage(context, context.givenSenders->begin()->address, false, shared);
}

void sendErrorMessage(MessageContext& context, const Str255& address, bool toPostmaster, std::string& text)
{
    const MainConfig& config = mainConfig();
    const ErrorReport mode = toPostmaster ? config.errPostmaster : config.errUser;
    const bool direct = toPostmaster && config.errCfg.empty();
    const bool durable = deliveryIsDurable(context);
    const Str255 to = toPostmaster ? Str255("Postmaster@") + ownDomain().view() : address;
    const Str255 from = Str255("Quillpost@") + ownDomain().view();

    if (!direct) {
        platform::File file;
        const Str255 spoolName = makeUniqueFile(spoolDir(), "", file);
        SpoolSink sink(file);
        if (mode == ErrorReport::FILE) saveFailedMessage(context.messageFile, text, durable);
        // Named after the copy in BAD, which notes its own file.
        noteFileBeingWritten(spoolName.view());
        writeErrorHeader(sink, from, to, text, mode, false);
        if (mode != ErrorReport::FILE) quoteFailedMessage(sink, context.messageFile, mode);
        checkIo("", file.close());
        routeErrorMessage(spoolName, address);
        return;
    }

    // Straight into the postmaster's mailbox, written as every delivery is.
    // A postmaster mailbox that cannot be used (too long a path, another
    // user's file or link) gets nothing: reporting it would report itself.
    Destination destination;
    Str255 problem;
    const Str255 user = beforeFirstAt(address);
    if (!mailboxDestination(user, durable, destination, problem)) return;
    destination.sender = from;
    // A message that is this very mailbox is quoted from a copy of its own.
    Str255 aside;
    if (sourceIsMailboxOf(user, context.messageFile)) aside = copyMessageAside(context.messageFile);
    const Str255& quoted = aside.empty() ? context.messageFile : aside;
    // The mailbox file of an append kind; a kind that makes a file of its
    // own notes that file when it makes it.
    noteFileBeingWritten(destination.path.view());
    {
        MailboxWriter mailbox(destination);
        if (mailbox.open(problem)) {
            if (mode == ErrorReport::FILE) saveFailedMessage(quoted, text, durable);
            writeErrorHeader(mailbox, from, to, text, mode, true);
            if (mode != ErrorReport::FILE) quoteFailedMessage(mailbox, quoted, mode);
            // The file's name is not needed; a commit that fails ends the run.
            (void)mailbox.commit();
        }
    }
    // The copy was only read by the quote; a removal that fails leaves a
    // stray copy in SPOOLDIR and takes nothing from the mailbox.
    if (!aside.empty()) (void)platform::deleteFile(aside.view());
}

void writeErrorHeader(MessageSink& sink, const Str255& from, const Str255& to, std::string_view text,
                      ErrorReport mode, bool direct)
{
    if (direct) sink.put(envelopeFromLine().view());
    putLine(sink, dateHeaderLine());
    putLine(sink, messageIdLine());
    putLine(sink, Str255("From: ") + from.view());
    putLine(sink, Str255("To: ") + to.view());
    sink.put(kSubjectBlock);
    // The text may be longer than one Str255 once FILE mode has extended it.
    sink.put(text);
    sink.put(kCrLf);
    if (mode != ErrorReport::FILE) return;
    sink.put(kClosingLine);
    sink.put(kCrLf);
}

void quoteFailedMessage(MessageSink& sink, const Str255& messageFile, ErrorReport mode)
{
    BufferedTextFile in;
    const ErrorCode rc = in.openBuffered(messageFile.view(), BufferedMode::processDefault);
    if (rc != platform::kNoError) sink.fail("Cannot open file " + messageFile.str(), rc);

    Str255 line = firstMessageLine(in, messageFile, sink);
    if (mode == ErrorReport::BODY) sink.put("\r\nOriginal message:\r\n------------------------\r\n");
    if (mode == ErrorReport::HEADER) sink.put("\r\nOriginal message header:\r\n------------------------\r\n");

    // A lone first word FROM would read as an envelope line to a reader of
    // the quoted text; the mark keeps it part of the quote.
    if (mode != ErrorReport::FILE && upperStr(line) == "FROM") line = Str255(">") + line.view();
    putLine(sink, line);

    // The header goes line by line; a message that starts with its empty
    // line has no header, and its body is not taken apart into lines.
    bool inHeader = !line.empty();
    while (inHeader && !in.atEnd()) {
        readLineOrDie(in, line, messageFile, sink);
        if (line.empty()) {
            inHeader = false;
            if (mode == ErrorReport::HEADER) break;
        }
        putLine(sink, line);
    }
    if (mode != ErrorReport::HEADER) copyRestRaw(in, sink, messageFile);
    // Only read: its close loses nothing.
    (void)in.closeBuffered();

    if (mode == ErrorReport::FILE) return;
    // The trailer is written like every other byte: a message that cannot
    // be completed is rolled back rather than left without its end.
    sink.put(kHyphens);
    sink.put("\r\n\r\n");
    sink.put(kClosingLine);
    sink.put(kCrLf);
}

}  // namespace qp
