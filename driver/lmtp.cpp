#include "driver/lmtp.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/connection.hpp"
#include "platform/files.hpp"
#include "platform/ownership.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "support/system.hpp"
#include "support/text.hpp"
#include "log/log.hpp"
#include "config/main_config.hpp"
#include "config/run_state.hpp"
#include "message/address.hpp"
#include "delivery/error_mail.hpp"
#include "delivery/outcome.hpp"
#include "route/effects.hpp"
#include "route/route.hpp"
#include "driver/command_line.hpp"
#include "driver/cycle.hpp"
#include "driver/mda.hpp"
#include "driver/route_sections.hpp"
#include "driver/sources.hpp"

namespace qp {

namespace {

constexpr std::string_view kSynopsis =
    "Usage:    quillpost-lmtp [-c cfgname] [-d delimiters] [-r recipients] [-z size] [-i seconds] Config\n";
constexpr std::string_view kOptionLines =
    "   -c cfgname      Main configuration file\n"
    "   -d delimiters   Characters that start an address extension (anna+lists@ is anna@)\n"
    "   -r recipients   Most recipients of one message (default 1000)\n"
    "   -z size         Largest message: bytes, or a number followed by K or M (default none)\n"
    "   -i seconds      Idle time-out (default 300)\n"
    "   Config          Section of the route file\n";
constexpr std::string_view kHelpIntro =
    "          quillpost-lmtp --version | --help\n"
    "\n"
    "Speaks LMTP on standard input and output (a connection handed over by a\n"
    "socket unit with Accept=yes, inetd or systemd-socket-activate --inetd) and\n"
    "routes each message through section Config of the route file, once per\n"
    "recipient, with a reply per recipient.\n"
    "\n";
constexpr std::string_view kHelpEnd =
    "   --help, -h      Show this text\n"
    "   --version       Show the version\n"
    "\n"
    "Exit codes: 0 the conversation ended; 64 usage; 75 the program could not\n"
    "start (the client is told with 421 and the reason).\n";
constexpr std::string_view kNullSender = "MAILER-DAEMON";
constexpr std::string_view kReasonPrefix = "quillpost-mda: ";

// ---------------------------------------------------------------------------
// What the helper answers, one line per recipient: a letter, a blank, the
// text.
//   D delivered (or dropped by the route file)   U unknown user
//   O another failure                            A accepted at RCPT
//   C/S/F/X a fatal error: configuration, full disk, mailbox held, other

std::string reasonOf(std::string_view text)
{
    std::string line = mdaReasonLine(text);
    if (line.starts_with(kReasonPrefix)) line.erase(0, kReasonPrefix.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

void reportLine(char kind, std::string_view text)
{
    std::string line(1, kind);
    line += ' ';
    line += reasonOf(text);
    line += '\n';
    platform::reportToParent(line);
}

struct HelperAnswer {
    char kind = 0;
    std::string text;
};

bool isFatalKind(char kind)
{
    return kind == 'C' || kind == 'S' || kind == 'F' || kind == 'X';
}

LmtpReply replyFor(const HelperAnswer& line, const std::string& recipient)
{
    switch (line.kind) {
    case 'D':
        return {250, "2.0.0", recipient + " delivered"};
    case 'A':
        return {250, "2.1.5", "OK"};
    case 'U':
        return {550, "5.1.1", line.text};
    case 'C':
        return {451, "4.3.5", line.text};
    case 'S':
        return {452, "4.3.1", line.text};
    case 'F':
        return {451, "4.2.0", line.text};
    default:
        return {451, "4.3.0", line.text};
    }
}

// ---------------------------------------------------------------------------
// The fatal path of the helper: its recipient learns the reason, the helper
// ends, the parent goes on.

std::string& fatalText()
{
    static std::string text;
    return text;
}

void keepFatalText(std::string_view text)
{
    fatalText() = text;
}

bool endsWithText(std::string_view text, ErrorCode code)
{
    const Str255 system = systemMessageText(code);
    return !system.empty() && text.find(system.view()) != std::string_view::npos;
}

int helperEndCode(EndReason reason)
{
    const std::string& text = fatalText();
    char kind = 'X';
    if (reason == EndReason::configuration) {
        kind = 'C';
    } else if (endsWithText(text, platform::kDiskFull)) {
        kind = 'S';
    } else if (endsWithText(text, platform::kSharingViolation)) {
        kind = 'F';
    }
    reportLine(kind, text);
    return kMdaTryAgain;
}

// ---------------------------------------------------------------------------
// The parent's fatal path (the main configuration, the spool directory):
// the client is told, and the conversation ends.

int parentEndCode(EndReason reason)
{
    const LmtpReply reply{421, reason == EndReason::configuration ? "4.3.5" : "4.3.0",
                          reasonOf(fatalText()) + "; closing connection"};
    // A client that has gone cannot be told; the connection closes either way.
    (void)platform::writeConnection(LmtpSession::formatReply(reply));
    platform::closeConnection();
    if (reason == EndReason::usage) return kMdaUsage;
    return kMdaTryAgain;
}

// ---------------------------------------------------------------------------
// The dry pass at RCPT time.

class RecipientProbe final : public RouteEffects {
public:
    bool delivers = false;
    std::string firstProblem;

    Str255 writeWorkingCopy(MessageContext& context, TableNumber, CodePage, CopyUse) override
    {
        // The placeholder stands for the copy; a pass never deletes the
        // message file itself.
        return context.messageFile;
    }
    void deliverToMailbox(const Str255&, const Delivery&) override { delivers = true; }
    void spoolToDirectory(const Str255&, int, const Delivery&) override { delivers = true; }
    std::uint32_t runProgram(const Str255&, const std::vector<std::string>&) override
    {
        delivers = true;
        return 0;
    }
    void postSemaphore(const Str255&) override {}
    void reportDeliveryError(MessageContext& context, const Str255& text, FailureKind kind) override
    {
        context.errorRaised = true;
        (void)kind;   // an unknown user and "Destination unknown." alike: nowhere to deliver
        if (firstProblem.empty()) firstProblem = text.str();
    }
};

// ---------------------------------------------------------------------------
// The passes of one message, in the helper.

struct HeldReport {
    Str255 text;
    FailureKind kind;
};

std::vector<HeldReport>& heldReports()
{
    static std::vector<HeldReport> held;
    return held;
}

bool holdReport(MessageContext&, const Str255& text, FailureKind kind)
{
    if (nestingDepth() != 1) return false;
    heldReports().push_back(HeldReport{text, kind});
    return true;
}

void deliveryPass(MessageContext& context)
{
    std::vector<HeldReport>& held = heldReports();
    held.clear();
    const std::uint32_t before = deliveredCount();
    routeMessage(context);
    const std::vector<HeldReport> reports = std::exchange(held, {});
    if (reports.empty()) {
        reportLine('D', "");
        return;
    }
    // A copy reached a destination: a retry would deliver it twice, so the
    // recipient is answered as delivered and error mail reports the rest.
    if (deliveredCount() > before) {
        const DeliveryReportHook hook = deliveryReportHook();
        setDeliveryReportHook(nullptr);
        for (const HeldReport& report : reports) reportDeliveryError(context, report.text, report.kind);
        setDeliveryReportHook(hook);
        reportLine('D', "");
        return;
    }
    const bool unknown = reports.front().kind == FailureKind::unknownUser;
    reportLine(unknown ? 'U' : 'O', reports.front().text.view());
}

void routeErrorMessage(const Str255& config, const AddressList& senders, const AddressList& recipients,
                       const Str255& messageFile)
{
    processPinnedMessage(errorMessageRequest(config, senders, recipients, messageFile));
}

// ---------------------------------------------------------------------------
// The helper: a child process of the connection that runs the engine for
// it, one request at a time, and answers one line per recipient. Requests
// are fields separated by tabs (addresses hold no blanks or control bytes):
//   R  placeholder  sender  recipient       the dry pass at RCPT
//   D  message      sender  recipient...    the passes of a message

// A file of the connection: made by the parent before any helper starts, so
// that every helper has its descriptor. Where the file system allows it the
// file has no name (nothing is left behind whatever ends the connection) and
// `name` only stands for it; elsewhere it is a file of that name, held with
// a sharing lock for the life of the connection.
struct ConnectionFile {
    Str255 name;
    platform::File file;
    bool named = false;
};

struct HelperSetup {
    const LmtpOptions* options = nullptr;
    const ConnectionFile* empty = nullptr;   // what the dry passes analyse
    const ConnectionFile* store = nullptr;   // the message being delivered
};

std::vector<std::string> splitFields(std::string_view request)
{
    std::vector<std::string> fields;
    for (;;) {
        const std::size_t tab = request.find('\t');
        fields.emplace_back(request.substr(0, tab));
        if (tab == std::string_view::npos) return fields;
        request.remove_prefix(tab + 1);
    }
}

void serveRequest(const HelperSetup& setup, std::string_view request)
{
    const LmtpOptions& options = *setup.options;
    const std::vector<std::string> fields = splitFields(request);
    if (fields.size() < 4) return;
    // The message file's name stands for the connection's file, whether or
    // not a file of that name exists: every open of the name opens the
    // file, and the delivery's removal of the name only ends the standing-in
    // (the parent writes the next message into the same file).
    const ConnectionFile& source = fields[0] == "R" ? *setup.empty : *setup.store;
    checkIo((Str255("Cannot open file ") + source.name.view()).view(),
            platform::standInForUnnamed(source.name.view(), source.file));
    AddressList senders;
    parseAddressList(senders, fields[2].empty() ? kNullSender : std::string_view(fields[2]));
    AddressList recipients;
    for (std::size_t i = 3; i < fields.size(); ++i) {
        parseAddressList(recipients, routedRecipient(fields[i], options.delimiters));
    }
    MessageRequest message;
    message.config = options.section;
    message.givenSenders = &senders;
    message.givenRecipients = &recipients;
    message.messageFile = source.name;

    if (fields[0] == "R") {
        RecipientProbe probe;
        setRoutePassHook([&probe](MessageContext& context) { routeMessage(context, probe, nullptr); });
        message.suppressLog = true;
        processPinnedMessage(message);
        if (probe.delivers || probe.firstProblem.empty()) {
            reportLine('A', "");
        } else {
            reportLine('U', probe.firstProblem);
        }
    } else {
        setRoutePassHook(deliveryPass);
        // The message is flushed wherever it goes before the run lets it
        // go (the name is the helper's to delete).
        message.killMessages = true;
        // What the analysis reads is what every delivery copies.
        platform::pinStandardInputCopy();
        processPinnedMessage(message);
    }
    platform::dropStandardInputName();
    setRoutePassHook(nullptr);
    listClear(senders);
    listClear(recipients);
}

void helperMain(void* argument)
{
    const HelperSetup& setup = *static_cast<const HelperSetup*>(argument);
    // The parent's named files are the parent's to remove.
    for (const ConnectionFile* own : {setup.empty, setup.store}) {
        if (own->named) platform::keepOnFailure(own->name.view());
    }
    setEndHooks(EndHooks{helperEndCode, keepFatalText});
    setDeliveryReportHook(holdReport);
    std::string request;
    while (platform::readRequest(request)) serveRequest(setup, request);
}

// Whether the text parses into one address record holding it whole.
bool oneAddress(const std::string& text)
{
    AddressList list;
    parseAddressList(list, text);
    bool whole = false;
    std::size_t count = 0;
    for (const AddressRecord& record : list) {
        ++count;
        whole = record.address == text;
    }
    listClear(list);
    return count == 1 && whole;
}

constexpr std::string_view kConnectionFilePrefix = ".lmtp-";
// A named connection file is opened for reading and writing with no share
// denied: it holds a read lock, which lets the helpers read it and keeps a
// sweep (which must lock it for writing) away while the connection lasts.
constexpr platform::OpenMode kConnectionFileMode{platform::Access::readWrite, platform::Share::denyNone};
constexpr std::uint64_t kSizeUnknown = UINT64_MAX;

class EngineBackend final : public LmtpBackend {
public:
    explicit EngineBackend(const LmtpOptions& options) : options_(options) {}
    ~EngineBackend() { dropFiles(); }
    EngineBackend(const EngineBackend&) = delete;
    EngineBackend& operator=(const EngineBackend&) = delete;

    // The connection's two files: the empty one the dry passes analyse and
    // the store, into which the data of every message is written over the
    // last. No file is made or removed per message: on a file system that
    // keeps removed inodes from being reused at once (ext4), a stream of
    // removals slows down every file made after them, and a file cut to
    // nothing and written again is written out to the disk when it closes.
    void makeFiles()
    {
        makeFile("empty", empty_);
        makeFile("message", store_);
        // Where files must have names, those of connections that were
        // killed go now (those of live connections are locked).
        if (empty_.named || store_.named) {
            // The directory was just written in; should it fail to be read
            // now, the files stay for a later connection to sweep.
            (void)platform::sweepUnheldFiles(spoolDir().view(), kConnectionFilePrefix);
        }
    }

    // The files go with the connection, and the helper with them.
    void dropFiles()
    {
        helper_.stop();
        for (ConnectionFile* own : {&empty_, &store_}) {
            if (own->named) {
                // A name that cannot be removed is swept by a later
                // connection once this one has let go of its lock.
                (void)platform::deleteFile(own->name.view());
            }
            if (own->file.isOpen()) {
                // Nothing was written that a delivery still needs.
                (void)own->file.close();
            }
            *own = ConnectionFile{};
        }
    }

    LmtpReply checkRecipient(const LmtpTransaction& transaction, const std::string& recipient) override
    {
        // Each recipient must be exactly one address record, or the passes
        // of the message would not line up with the replies owed.
        if (!oneAddress(routedRecipient(recipient, options_.delimiters))) {
            return {501, "5.1.3", "Bad recipient address syntax"};
        }
        std::vector<HelperAnswer> lines;
        if (!ask(request('R', empty_.name, transaction.sender, {recipient}), 1, lines) || lines.empty()) {
            return {451, "4.3.0", "Recipient check failed"};
        }
        return replyFor(lines.front(), recipient);
    }

    LmtpReply startData(const LmtpTransaction& transaction) override
    {
        written_ = 0;
        failure_ = platform::rewindFile(store_.file);
        // A final delivery records the envelope sender (RFC 5321 4.4).
        write("Return-Path: <" + transaction.sender + ">\r\n");
        if (failure_ != platform::kNoError) {
            const LmtpReply reply = failureReply();
            abandonData();
            return reply;
        }
        return {354, "", "End data with <CR><LF>.<CR><LF>"};
    }

    void data(std::string_view piece) override { write(piece); }

    std::vector<LmtpReply> endData(const LmtpTransaction& transaction) override
    {
        const std::size_t count = transaction.recipients.size();
        // What is left of a longer message before goes; a message as long
        // as the last or longer has written over all of it.
        if (failure_ == platform::kNoError && written_ < storeSize_) failure_ = store_.file.truncate(written_);
        std::vector<LmtpReply> replies;
        if (failure_ != platform::kNoError) {
            replies.assign(count, failureReply());
            abandonData();
            return replies;
        }
        storeSize_ = written_;
        while (replies.size() < count) {
            const std::vector<std::string> rest(transaction.recipients.begin() +
                                                    static_cast<std::ptrdiff_t>(replies.size()),
                                                transaction.recipients.end());
            std::vector<HelperAnswer> lines;
            const bool ran = ask(request('D', store_.name, transaction.sender, rest), rest.size(), lines);
            for (const HelperAnswer& line : lines) {
                replies.push_back(replyFor(line, transaction.recipients[replies.size()]));
                // A broken configuration breaks every recipient alike.
                if (line.kind == 'C') replies.resize(count, replyFor(line, ""));
            }
            if (replies.size() < count && (lines.empty() || !isFatalKind(lines.back().kind))) {
                // The helper died without a word (or could not start): its
                // recipient is deferred, the next one gets a new helper.
                replies.push_back({451, "4.3.0", ran ? "Delivery ended unexpectedly" : "Cannot start the delivery"});
            }
        }
        return replies;
    }

    // The data goes: the store keeps none of the bytes.
    void abandonData() override
    {
        written_ = 0;
        if (storeSize_ == 0 || !store_.file.isOpen()) return;
        // A store that cannot be cut keeps its size unknown, and the next
        // message cuts it to its own length.
        storeSize_ = store_.file.truncate(0) == platform::kNoError ? 0 : kSizeUnknown;
    }

private:
    static std::string request(char kind, const Str255& messageFile, const std::string& sender,
                               const std::vector<std::string>& recipients)
    {
        std::string text(1, kind);
        text += '\t';
        text += messageFile.view();
        text += '\t';
        text += sender;
        for (const std::string& recipient : recipients) {
            text += '\t';
            text += recipient;
        }
        return text;
    }

    // Hands the request to the helper (started when there is none) and
    // reads up to `expected` answers; a fatal answer ends the helper, which
    // is then waited for. False when no helper could take the request.
    bool ask(const std::string& text, std::size_t expected, std::vector<HelperAnswer>& lines)
    {
        if (!helper_.running() && !startHelper()) return false;
        if (helper_.send(text) != platform::kNoError) {
            // It ended after its last answer: a new one takes the request.
            helper_.stop();
            if (!startHelper() || helper_.send(text) != platform::kNoError) return false;
        }
        std::string line;
        while (lines.size() < expected && helper_.readLine(line)) {
            if (line.size() < 2) continue;
            lines.push_back(HelperAnswer{line[0], line.substr(2)});
            if (isFatalKind(line[0])) break;
        }
        if (!lines.empty() && isFatalKind(lines.back().kind)) {
            while (helper_.readLine(line)) {
            }
        }
        return true;
    }

    bool startHelper()
    {
        setup_.options = &options_;
        setup_.empty = &empty_;
        setup_.store = &store_;
        return helper_.start(helperMain, &setup_) == platform::kNoError;
    }

    // A name in SPOOLDIR for the file, and the file: one without a name
    // where the file system has them, else a named one of a form no
    // other file there has (a leading '.', which no pattern matches).
    static void makeFile(std::string_view role, ConnectionFile& own)
    {
        const Str255& spool = spoolDir();
        own.name = spool + kConnectionFilePrefix + intToStr(platform::processId()).view() + '.' + role;
        if (platform::makeUnnamedFile(own.name.view(), own.file) == platform::kNoError) return;
        own.name = makeUniqueFile(spool + kConnectionFilePrefix, "", own.file, kConnectionFileMode);
        own.named = true;
    }

    void write(std::string_view bytes)
    {
        if (failure_ != platform::kNoError) return;
        failure_ = store_.file.writeAll(bytes.data(), bytes.size());
        if (failure_ == platform::kNoError) {
            written_ += bytes.size();
            return;
        }
        // A full disk is given back at once: the spool may share it with
        // the mailboxes. How much of the failed write stayed is unknown.
        storeSize_ = kSizeUnknown;
        abandonData();
    }

    LmtpReply failureReply() const
    {
        const std::string text = reasonOf(systemMessageText(failure_).view());
        if (failure_ == platform::kDiskFull) return {452, "4.3.1", "Cannot keep the message: " + text};
        return {451, "4.3.0", "Cannot keep the message: " + text};
    }

    const LmtpOptions& options_;
    HelperSetup setup_;
    platform::Helper helper_;
    ConnectionFile empty_;
    ConnectionFile store_;
    std::uint64_t written_ = 0;     // of the message being read
    std::uint64_t storeSize_ = 0;   // the store's length (kSizeUnknown when not known)
    ErrorCode failure_ = platform::kNoError;
};

bool parseCount(std::string_view text, std::uint64_t& value)
{
    if (text.empty()) return false;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

void converse(LmtpSession& session, std::uint32_t idleSeconds)
{
    if (platform::writeConnection(session.greeting()) != platform::kNoError) return;
    auto buffer = std::make_unique_for_overwrite<std::array<char, kDataPiece>>();
    std::string replies;
    while (!session.closed()) {
        std::size_t got = 0;
        const ErrorCode rc = platform::readConnection(buffer->data(), buffer->size(), got, idleSeconds * 1000U);
        replies.clear();
        if (rc == platform::kTimeout) {
            session.timedOut(replies);
            // The connection ends either way; a client too far gone to read
            // the 421 learns of it from the close.
            (void)platform::writeConnection(replies);
            return;
        }
        if (rc != platform::kNoError || got == 0) {
            session.clientGone();
            return;
        }
        session.receive(std::string_view(buffer->data(), got), replies);
        if (!replies.empty() && platform::writeConnection(replies) != platform::kNoError) {
            session.clientGone();
            return;
        }
    }
}

}  // namespace

bool parseLmtpOptions(int argc, char** argv, LmtpOptions& options, std::string& problem)
{
    options = LmtpOptions{};
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i] != nullptr ? argv[i] : "";
        const Str255 key = upperStr(word);
        if (key == "--VERSION" || key == "--HELP" || key == "-H") {
            options.info = key == "--VERSION" ? InfoRequest::version : InfoRequest::help;
            return true;
        }
        if (word.size() == 2 && word[0] == '-') {
            if (i + 1 >= argc || argv[i + 1] == nullptr) {
                problem = "option " + std::string(word) + " needs a value";
                return false;
            }
            const std::string_view value = argv[++i];
            std::uint64_t number = 0;
            switch (word[1]) {
            case 'c':
                if (value.size() > Str255::capacity) {
                    problem = "configuration file name too long";
                    return false;
                }
                options.cfgName = Str255(value);
                continue;
            case 'd':
                options.delimiters = value;
                continue;
            case 'r':
                if (!parseCount(value, number) || number == 0) {
                    problem = "-r needs a number of recipients above 0";
                    return false;
                }
                options.limits.maxRecipients = static_cast<std::size_t>(number);
                continue;
            case 'z': {
                std::int64_t limit = 0;
                if (!parseSizeLimit(value, limit)) {
                    problem = "-z needs a size: bytes, or a number followed by K or M";
                    return false;
                }
                options.limits.maxMessageSize = static_cast<std::uint64_t>(limit);
                continue;
            }
            case 'i':
                if (!parseCount(value, number) || number == 0 || number > 86400) {
                    problem = "-i needs a number of seconds from 1 to 86400";
                    return false;
                }
                options.idleSeconds = static_cast<std::uint32_t>(number);
                continue;
            default:
                problem = "unknown option " + std::string(word);
                return false;
            }
        }
        if (!options.section.empty() || word.empty() || word.size() > Str255::capacity) {
            problem = "one route-file section is needed";
            return false;
        }
        options.section = Str255(word);
    }
    if (options.section.empty()) {
        problem = "one route-file section is needed";
        return false;
    }
    return true;
}

std::string routedRecipient(std::string_view recipient, std::string_view delimiters)
{
    const std::size_t at = recipient.rfind('@');
    const std::string_view local = recipient.substr(0, at);
    // A quoted local part is one word: a delimiter inside the quotes is
    // part of the name.
    if (delimiters.empty() || local.starts_with('"')) return std::string(recipient);
    const std::size_t cut = local.find_first_of(delimiters);
    // A local part that would be left empty is not cut ("+lists@" stays).
    if (cut == std::string_view::npos || cut == 0) return std::string(recipient);
    std::string routed(local.substr(0, cut));
    if (at != std::string_view::npos) routed += recipient.substr(at);
    return routed;
}

int runLmtp(int argc, char** argv)
{
    LmtpOptions options;
    std::string problem;
    if (!parseLmtpOptions(argc, argv, options, problem)) {
        platform::writeStandardError("quillpost-lmtp: " + problem + "\n");
        platform::writeStandardError(std::string(kSynopsis) + "\n" + std::string(kOptionLines));
        return kMdaUsage;
    }
    if (options.info == InfoRequest::version) {
        platform::writeStandardOutput(std::string(kBanner) + "\n");
        return 0;
    }
    if (options.info == InfoRequest::help) {
        platform::writeStandardOutput(std::string(kSynopsis) + std::string(kHelpIntro) + std::string(kOptionLines) +
                                      std::string(kHelpEnd));
        return 0;
    }
    // From here on nothing but the conversation reaches the client.
    if (platform::takeConnection() != platform::kNoError) {
        platform::writeStandardError("quillpost-lmtp: standard input and output are no connection\n");
        return kMdaTryAgain;
    }
    setEndHooks(EndHooks{parentEndCode, keepFatalText});
    initProgram();
    setErrorMailRouter(routeErrorMessage);
    RunSettings& settings = runSettings();
    settings.cfgName = options.cfgName;
    settings.config = options.section;
    {
        const ConfigurationScope scope;
        loadMainConfig(settings.cfgName);
    }
    requireRouteSection(settings.config);

    EngineBackend backend(options);
    backend.makeFiles();
    LmtpSession session(backend, platform::hostName(), options.limits);
    converse(session, options.idleSeconds);
    backend.dropFiles();
    platform::closeConnection();
    return 0;
}

}  // namespace qp
