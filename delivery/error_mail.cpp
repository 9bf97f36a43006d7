#include "delivery/error_mail.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "support/buffered_file.hpp"
#include "support/string_list.hpp"
#include "support/text.hpp"
#include "log/log.hpp"
#include "compose/time_stamps.hpp"
#include "delivery/mailbox.hpp"

namespace qp {
namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kHyphens = "------------------------";
constexpr std::string_view kClosingLine = " * Quillpost Version 0.5.0a";
constexpr std::string_view kSubjectBlock = "Subject: Mail delivering error\r\n\r\n\r\n";
constexpr std::string_view kRmailPreamble = "RMAIL.EXE";
constexpr int kRmailEnvelopeLines = 5;

// Plain pointer, constant-initialised: no constructor runs before main.
ErrorMailRouter errorMailRouter = nullptr;

// A write that stores fewer bytes than given lost data just as a failed one.
void writeOrDie(platform::File& file, std::string_view bytes)
{
    std::size_t written = 0;
    const ErrorCode rc = file.write(bytes.data(), bytes.size(), written);
    fatalIoError("", rc);
    if (written != bytes.size()) fatalIoError("", platform::kDiskFull);
}

// The closing line is decoration: a message that lacks it still says
// everything, so its write errors are not worth ending the run for.
void writeQuietly(platform::File& file, std::string_view bytes)
{
    std::size_t written = 0;
    (void)file.write(bytes.data(), bytes.size(), written);
}

// One line and its CR LF in one write. The line is never cut to make room
// for the line end, so a line of 254 or 255 bytes still ends in CR LF.
void writeLineOrDie(platform::File& file, const Str255& line)
{
    char bytes[Str255::capacity + kCrLf.size()];
    std::memcpy(bytes, line.data(), line.size());
    std::memcpy(bytes + line.size(), kCrLf.data(), kCrLf.size());
    writeOrDie(file, std::string_view(bytes, line.size() + kCrLf.size()));
}

// A destination whose close fails may not hold the message.
void closeOrDie(platform::File& file)
{
    fatalIoError("", file.close());
}

Str255 ownDomain()
{
    const TextList& locals = mainConfig().locals;
    if (locals.empty()) return Str255("localhost");
    return Str255(*locals.begin());
}

Str255 beforeFirstAt(const Str255& address)
{
    const std::string_view text = address.view();
    return Str255(text.substr(0, text.find('@')));
}

std::string readErrorText(const Str255& messageFile)
{
    return "Reading file " + messageFile.str() + " error";
}

void readLineOrDie(BufferedTextFile& in, Str255& line, const Str255& messageFile)
{
    const ErrorCode rc = in.readLine(line);
    if (rc != platform::kNoError) fatalIoError(readErrorText(messageFile), rc);
}

// The first line to quote: a spool envelope's five lines are dropped, so
// the first line of the message proper is the sixth of the file.
Str255 firstMessageLine(BufferedTextFile& in, const Str255& messageFile)
{
    Str255 line;
    readLineOrDie(in, line, messageFile);
    if (upperStr(line) != kRmailPreamble) return line;
    for (int i = 0; i < kRmailEnvelopeLines; ++i) readLineOrDie(in, line, messageFile);
    return line;
}

// The body leaves byte for byte: what the line reader already holds, then
// raw blocks through its own 64 KiB buffer.
void copyRestRaw(BufferedTextFile& in, platform::File& file, const Str255& messageFile)
{
    const std::string_view pending = in.pendingBytes();
    if (!pending.empty()) writeOrDie(file, pending);
    in.discardPending();
    char* block = in.rawBuffer();
    for (;;) {
        std::size_t got = 0;
        const ErrorCode rc = in.rawFile().read(block, kBufferSize, got);
        if (rc != platform::kNoError) fatalIoError(readErrorText(messageFile), rc);
        if (got == 0) return;
        writeOrDie(file, std::string_view(block, got));
    }
}

// The destination of one error message: a postmaster's mailbox (direct) or a
// new digits-only file in the spool directory. Returns the name of the file
// created for it (empty for a POP3D mailbox, which is appended to).
Str255 openDestination(platform::File& file, const Str255& address, bool direct)
{
    const MainConfig& config = mainConfig();
    if (!direct) {
        return makeUniqueFile(config.spoolDir, "", file);
    }
    const Str255 user = beforeFirstAt(address);
    if (config.pop3Type != Pop3Type::POP3D) {
        return createMailboxMessageFile(file, user);
    }
    openWithRetry(file, config.mailDir + user.view());
    std::uint64_t size = 0;
    fatalIoError("", file.size(size));
    if (size != 0) {
        fatalIoError("", file.seekToEnd());
        writeOrDie(file, "\r\n\r\n");
    }
    return Str255();
}

// FILE mode: the failed message is saved under SPOOLDIR + "BAD", and the
// shared text names the copy.
void saveFailedMessage(const Str255& messageFile, std::string& text)
{
    Str255 badDir = mainConfig().spoolDir + "BAD";
    // It usually exists; a directory that cannot be made shows up as the
    // invalid path of the unique name.
    (void)platform::createDirectory(badDir.view());
    addBackslash(badDir);
    platform::File bad;
    const Str255 badName = makeUniqueFile(badDir, ".MSG", bad);
    quoteFailedMessage(bad, messageFile, ErrorReport::FILE);
    closeOrDie(bad);
    platform::keepOnFailure(badName.view());
    text.append(kCrLf).append("Message file: ").append(badName.view()).append(kCrLf);
}

void routeErrorMessage(const Str255& spoolName, const Str255& address)
{
    if (errorMailRouter == nullptr) {
        // Nothing would ever pick the file up again.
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

    platform::File file;
    const Str255 created = openDestination(file, address, direct);
    if (mode == ErrorReport::FILE) saveFailedMessage(context.messageFile, text);

    const Str255 to = toPostmaster ? Str255("Postmaster@") + ownDomain().view() : address;
    const Str255 from = Str255("Quillpost@") + ownDomain().view();
    writeErrorHeader(file, from, to, text, mode, direct);
    if (mode != ErrorReport::FILE) quoteFailedMessage(file, context.messageFile, mode);
    closeOrDie(file);

    if (!direct) {
        routeErrorMessage(created, address);
    } else if (!created.empty()) {
        platform::keepOnFailure(created.view());
    }
}

void writeErrorHeader(platform::File& file, const Str255& from, const Str255& to, std::string_view text,
                      ErrorReport mode, bool direct)
{
    if (direct) writeOrDie(file, envelopeFromLine().view());
    writeLineOrDie(file, dateHeaderLine());
    writeLineOrDie(file, Str255("From: ") + from.view());
    writeLineOrDie(file, Str255("To: ") + to.view());
    writeOrDie(file, kSubjectBlock);
    // The text may be longer than one Str255 once FILE mode has extended it.
    writeOrDie(file, text);
    writeOrDie(file, kCrLf);
    if (mode != ErrorReport::FILE) return;
    writeQuietly(file, kClosingLine);
    writeQuietly(file, kCrLf);
}

void quoteFailedMessage(platform::File& file, const Str255& messageFile, ErrorReport mode)
{
    BufferedTextFile in;
    const ErrorCode rc = in.openBuffered(messageFile.view(), BufferedMode::processDefault);
    if (rc != platform::kNoError) fatalIoError("Cannot open file " + messageFile.str(), rc);

    Str255 line = firstMessageLine(in, messageFile);
    if (mode == ErrorReport::BODY) writeOrDie(file, "\r\nOriginal message:\r\n------------------------\r\n");
    if (mode == ErrorReport::HEADER) writeOrDie(file, "\r\nOriginal message header:\r\n------------------------\r\n");

    // A lone first word FROM would read as an envelope line to a reader of
    // the quoted text; the mark keeps it part of the quote.
    if (mode != ErrorReport::FILE && upperStr(line) == "FROM") line = Str255(">") + line.view();
    writeLineOrDie(file, line);

    // The header goes line by line; a message that starts with its empty
    // line has no header, and its body is not taken apart into lines.
    bool inHeader = !line.empty();
    while (inHeader && !in.atEnd()) {
        readLineOrDie(in, line, messageFile);
        if (line.empty()) {
            inHeader = false;
            if (mode == ErrorReport::HEADER) break;
        }
        writeLineOrDie(file, line);
    }
    if (mode != ErrorReport::HEADER) copyRestRaw(in, file, messageFile);
    (void)in.closeBuffered();

    if (mode == ErrorReport::FILE) return;
    writeQuietly(file, kHyphens);
    writeQuietly(file, "\r\n\r\n");
    writeQuietly(file, kClosingLine);
    writeQuietly(file, kCrLf);
}

}  // namespace qp
