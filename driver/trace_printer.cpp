/*
 * Turns the notifications and effects of a dry route pass into indented trace lines, all of which
 * leave through line(). The members share a little state that depends on call order: passStarted
 * clears the working copy's name and recognises the standard-input copy, writeWorkingCopy stores
 * the new copy's name, and targetWord stores the word that deliverToMailbox prints. shown() uses
 * the stored names to put placeholders in place of paths that change from run to run. The
 * indentation of effects is 2 after a TARGET line and returns to 1 on other route lines and at the
 * end of the section or file.
 */
#include "driver/trace.hpp"

#include <array>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "support/buffered_file.hpp"
#include "support/text.hpp"
#include "log/log.hpp"
#include "config/main_config.hpp"
#include "message/header_scan.hpp"
#include "compose/working_copy.hpp"
#include "delivery/error_mail.hpp"
#include "delivery/mailbox.hpp"
#include "delivery/spool.hpp"
#include "route/route.hpp"
#include "driver/command_line.hpp"

namespace qp {

namespace {

constexpr std::string_view kWorkingCopy = "<working-copy>";
constexpr std::string_view kStandardInput = "<standard-input>";
// The slash belongs to the placeholder, so the private directory's name has to carry its own
// trailing separator: "/x/" turns "/x/12" into "<spool>/12", while "/x" would give two slashes.
constexpr std::string_view kSpool = "<spool>/";
constexpr char kHex[] = "0123456789ABCDEF";

// Indexed by the numeric value of CodePage, so the order here must follow that enumeration.
constexpr std::array<std::string_view, 4> kPageNames = {"ALT", "KOI", "WIN", "UTF"};
// Indexed by TableNumber. Too many names fail to compile, but too few leave empty names at the end
// without an error.
constexpr std::array<std::string_view, kAllTableCount> kTableNames = {
    "ALT-KOI", "ALT-WIN", "KOI-ALT", "KOI-WIN", "WIN-ALT", "WIN-KOI",
    "ALT-UTF", "KOI-UTF", "WIN-UTF", "UTF-ALT", "UTF-KOI", "UTF-WIN"};

std::string pageName(CodePage page)
{
    // The cast makes a negative value a huge index, so the one comparison below catches values on
    // both sides of the range.
    const auto index = static_cast<std::size_t>(page);
    return index < kPageNames.size() ? std::string(kPageNames[index]) : std::string("none");
}

std::string tableName(TableNumber table)
{
    const auto index = static_cast<std::size_t>(table);
    return index < kTableNames.size() ? std::string(kTableNames[index]) : std::string("none");
}

// An XLAT setting as the route file would write it.
std::string xlatName(XlatCode code)
{
    switch (code.kind) {
    case XlatCode::Kind::absent:
        return "absent";
    case XlatCode::Kind::none:
        return "NONE";
    case XlatCode::Kind::table:
        // A number without a name is printed as "code-" and its value, because tableName would
        // turn it into "none" and hide it behind the real NONE setting.
        if (static_cast<std::size_t>(code.table) < kTableNames.size()) return tableName(code.table);
        return "code-" + std::to_string(static_cast<int>(code.table));
    case XlatCode::Kind::page:
        if (static_cast<std::size_t>(code.page) < kPageNames.size()) return pageName(code.page);
        return "code-" + std::to_string(static_cast<int>(code.page));
    }
    return "absent";
}

std::string limitText(std::int64_t limit)
{
    return limit == 0 ? std::string("none") : std::to_string(limit);
}

std::string_view failureName(FailureKind kind)
{
    return kind == FailureKind::unknownUser ? "unknown-user" : "other";
}

void replaceAll(std::string& text, std::string_view from, std::string_view to)
{
    // An empty search text is found at every position, and the loop would insert placeholders
    // without end. This happens in normal use: the stored names are empty until the pass supplies
    // them.
    if (from.empty()) return;
    // The search goes on behind the inserted text, so a replacement is never searched again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Where the analysis took the senders or recipients from, one label per
// record, in the order buildSenderAndRecipients takes them: given lists,
// else the header slots in their order of preference. Labels cannot be
// matched with certainty when the counts differ; "?" is shown then.
std::vector<std::string_view> sourcesOf(const MessageContext& context, bool senders)
{
    const AddressList* given = senders ? context.givenSenders : context.givenRecipients;
    const AddressList& records = senders ? context.senders : context.recipients;
    std::vector<std::string_view> labels;
    if (given != nullptr && !given->empty()) {
        labels.assign(given->size(), "command-line");
    } else {
        // Adds one label for each address of the header, so a To header with two addresses and a
        // Cc with one give three labels in that order.
        const auto take = [&](HeaderKind kind) {
            const std::size_t count = context.header(kind).addresses.size();
            labels.insert(labels.end(), count, kHeaderNames[static_cast<std::size_t>(kind)].outputName);
        };
        // For senders, From counts only when the resent header gave no address. For recipients, a
        // resent header likewise shuts out the other four, but those four are added together.
        if (senders) {
            take(HeaderKind::resentFrom);
            if (labels.empty()) take(HeaderKind::from);
        } else {
            take(HeaderKind::resentTo);
            if (labels.empty()) {
                for (const HeaderKind kind : {HeaderKind::xDeliverTo, HeaderKind::received, HeaderKind::to, HeaderKind::cc}) {
                    take(kind);
                }
            }
        }
        if (labels.empty()) labels.push_back("none");
    }
    // Makes the result exactly as long as the record list; describeMessage indexes it by record
    // without a check of its own.
    if (labels.size() != records.size()) labels.assign(records.size(), "?");
    return labels;
}

// Whether this pass is the first (or the last) of its message: one pass
// sees all recipients, or each pass one of them in list order.
bool firstPassOf(const MessageContext& context)
{
    // passRecipients holds pointers into context.recipients, so passes are told apart by record
    // and not by text: the same address listed twice is still two recipients.
    return context.passRecipients.empty() || context.recipients.empty() ||
           context.passRecipients.front() == &context.recipients.front();
}

bool lastPassOf(const MessageContext& context)
{
    // The test for an empty list must come before std::prev, which needs an element to step back
    // to. Without given recipients there is a single pass, which is therefore the last.
    return !context.recipientsGiven || context.passRecipients.empty() || context.recipients.empty() ||
           context.passRecipients.front() == &*std::prev(context.recipients.end());
}

std::size_t passNumber(const MessageContext& context)
{
    if (!context.recipientsGiven || context.passRecipients.empty()) return 1;
    std::size_t number = 1;
    for (const AddressRecord& record : context.recipients) {
        if (&record == context.passRecipients.front()) return number;
        ++number;
    }
    // Reached when the pass's record is not in the list; the number is then one more than the
    // count, for example 4 with three recipients.
    return number;
}

// A real delivery opens the working copy before it touches a destination and
// ends the run when there is none (a TARGET line before any decided rule):
// the trace opens it for reading alone, so that it ends the same way.
void requireWorkingCopy(const Delivery& delivery)
{
    BufferedTextFile copy;
    openWorkingCopy(copy, delivery.workingCopy);
    // Opened only to show that it opens: nothing read or written is lost.
    (void)copy.closeBuffered();
}

}  // namespace

std::string traceValue(std::string_view text)
{
    // Empty text is not bare: it is shown as two quotes, so that a field never lacks its value.
    bool bare = !text.empty();
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // A backslash alone does not force quoting. It is doubled only when something else, such
        // as a blank, does: a\b stays as it is, while "a \b" becomes "a \\b".
        if (byte < 0x21 || byte > 0x7E || c == '"') bare = false;
    }
    if (bare) return std::string(text);
    std::string quoted = "\"";
    for (const char c : text) {
        // Without the cast, a byte above 0x7F could be negative where char is signed, and the
        // shift below would index in front of the digit table.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20 || byte > 0x7E) {
            quoted += "\\x";
            // The high half of the byte comes first: 0xE1 gives 14 and 1, written \xE1, and a tab
            // gives \x09.
            quoted += kHex[byte >> 4];
            quoted += kHex[byte & 0x0F];
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

void TracePrinter::line(int level, std::string_view text)
{
    // The level must not be negative, since the cast would ask for an enormous string. Level 2
    // gives four blanks.
    std::string out(static_cast<std::size_t>(level) * 2, ' ');
    out.append(text);
    // A sink receives the line without its line end; standard output gets the LF added.
    if (sink_ != nullptr) {
        sink_->push_back(out);
        return;
    }
    out.push_back('\n');
    platform::writeStandardOutput(out);
}

std::string TracePrinter::shown(std::string_view text) const
{
    // The order matters: the copies can lie in the private directory, and replacing the directory
    // first would leave their full names unfindable. Replacement also comes before quoting,
    // because quoting can double backslashes inside a path so that it no longer equals the stored
    // name.
    std::string plain(text);
    replaceAll(plain, workingCopy_.view(), kWorkingCopy);
    replaceAll(plain, standardInput_.view(), kStandardInput);
    replaceAll(plain, privateSpool_.view(), kSpool);
    return traceValue(plain);
}

// ---------------------------------------------------------------------------
// Effects

// The trace always writes the copy, so that it shows the copy as a real run
// makes it whatever the actions read (a read-only copy equal to the message
// is the same bytes).
Str255 TracePrinter::writeWorkingCopy(MessageContext& context, TableNumber translation, CodePage targetPage,
                                      CopyUse /*use*/)
{
    // The name is stored before the line is printed, as shown() needs it to produce the
    // placeholder. The qualified call is needed because the member of the same name hides the
    // namespace function.
    workingCopy_ = qp::writeWorkingCopy(context, translation, targetPage);
    line(effectLevel_, "copy " + shown(workingCopy_) + " size=" + std::to_string(context.size));
    return workingCopy_;
}

// The destinations are the ones the backends would write (the part of a
// new file's name made up when it is written shown as "<unique>"), so the
// trace and a real run cannot disagree.
void TracePrinter::deliverToMailbox(const Str255& user, const Delivery& delivery)
{
    requireWorkingCopy(delivery);
    Destination destination;
    Str255 problem;
    const bool fits = mailboxDestination(user, false, destination, problem);
    // When no destination could be made, the path of the user's mailbox is shown instead and the
    // destination is not used.
    const std::string path = fits ? destinationShown(destination) : mailboxPath(user).str();
    line(effectLevel_, "pop3 word=" + shown(lastWord_) + " user=" + shown(user) + " mailbox=" + shown(path));
    // Goes through this class's own override, so the problem gets its "error" line below the pop3
    // line and also marks the pass.
    if (!fits) reportDeliveryError(delivery.context, problem, FailureKind::other);
}

void TracePrinter::spoolToDirectory(const Str255& dir, int indexKind, const Delivery& delivery)
{
    requireWorkingCopy(delivery);
    Destination destination = messageFilesIn(dir, false);
    // Taken as text now, because the same destination is given another extension below and the
    // index line must still name the message file.
    const Str255 file(destinationShown(destination));
    line(effectLevel_, "spool kind=" + std::to_string(indexKind) + " file=" + shown(file));
    // Kinds 2 and 3 alone have an index: kind 2 adds to INDEX.LST in the directory, kind 3 has an
    // .IDX file that shares the message file's destination.
    if (indexKind != 2 && indexKind != 3) return;
    Str255 index = indexLine(delivery.currentFrom, delivery.currentTo, file);
    // Text shorter than two bytes is emptied, so the subtraction cannot wrap around.
    index.truncate(index.size() >= 2 ? index.size() - 2 : 0);   // the CR LF
    destination.extension = ".IDX";
    // The name is appended directly, so dir must already end in a separator.
    const Str255 indexFile = indexKind == 2 ? dir + "INDEX.LST" : Str255(destinationShown(destination));
    line(effectLevel_, "index file=" + shown(indexFile) + " line=" + shown(index));
}

std::uint32_t TracePrinter::runProgram(const Str255& program, const std::vector<std::string>& words)
{
    std::string text = "exec " + shown(program);
    for (const std::string& word : words) text += " " + shown(word);
    line(effectLevel_, text);
    // Nothing was run, so the result is 0 whatever the program would have returned, and the rest
    // of the pass follows from that.
    return 0;
}

void TracePrinter::postSemaphore(const Str255& name)
{
    line(effectLevel_, "sendsem name=" + shown(name) + " posix=" + shown(platform::eventSemaphoreName(name)));
}

void TracePrinter::reportDeliveryError(MessageContext& context, const Str255& text, FailureKind kind)
{
    line(effectLevel_, "error " + shown(text) + " kind=" + std::string(failureName(kind)));
    // The qualifier is essential: the member has the same name and parameters, so an unqualified
    // call would call itself without end.
    qp::reportDeliveryError(context, text, kind);
}

// ---------------------------------------------------------------------------
// Observer

void TracePrinter::describeMessage(const MessageContext& context)
{
    std::string head = "message file=" + shown(context.messageFile) + " size=" + std::to_string(context.size);
    std::string flags;
    if (context.buildMode) flags += ",build";
    if (context.rmailPreamble) flags += ",preamble";
    if (context.hasFromLine) flags += ",envelope";
    // Each flag brings its own leading comma, and the first one is cut here: ",build,envelope"
    // becomes "build,envelope".
    if (!flags.empty()) head += " flags=" + flags.substr(1);
    line(0, head);

    for (const bool senders : {true, false}) {
        const std::vector<std::string_view> labels = sourcesOf(context, senders);
        std::size_t index = 0;
        for (const AddressRecord& record : senders ? context.senders : context.recipients) {
            std::string text = std::string(senders ? "sender " : "recipient ") + shown(record.address) +
                               " header=" + std::string(labels[index++]);
            // The form bit decides, not the text: a record marked as having a name but holding an
            // empty one still prints name="".
            if ((record.form & hasName) != 0) text += " name=" + shown(record.name);
            if (record.rewritten) text += " alias=main";
            line(1, text);
        }
    }
    std::string charset = "charset " + pageName(context.charset);
    if (!context.contentType.empty()) charset += " content-type=" + shown(context.contentType);
    line(1, charset);
}

void TracePrinter::passStarted(const RoutePass&, const MessageContext& context, const Str255& routeFile)
{
    // Drops the previous pass's copy, so that its name is not shown as the working copy of this
    // pass before a new one is written.
    workingCopy_.clear();
    effectLevel_ = 1;
    // Any name starts with an empty prefix, so without the first test every message would pass for
    // standard input when no private directory is set. This must come before describeMessage,
    // which already prints the file name through shown().
    if (!privateSpool_.empty() && context.messageFile.view().starts_with(privateSpool_.view())) {
        standardInput_ = context.messageFile;
    }
    if (firstPassOf(context)) describeMessage(context);
    // Given recipients take one pass each, so the second of three prints "pass 2/3 recipient=" and
    // its address. Otherwise a single pass carries them all and prints "pass 1/1 recipients=3".
    const std::size_t passes = context.recipientsGiven ? context.recipients.size() : 1;
    std::string head = "pass " + std::to_string(passNumber(context)) + "/" + std::to_string(passes);
    if (context.recipientsGiven && !context.passRecipients.empty() && context.passRecipients.front() != nullptr) {
        head += " recipient=" + shown(context.passRecipients.front()->address);
    } else {
        head += " recipients=" + std::to_string(context.passRecipients.size());
    }
    line(0, head);
    line(1, "route-file " + shown(routeFile));
}

void TracePrinter::sectionFound(const Str255& label, std::int32_t number)
{
    line(1, "section " + shown(label) + " line=" + std::to_string(number));
}

void TracePrinter::sectionEnded(std::int32_t number)
{
    // The pass is over here, so effects that still follow no longer belong under a TARGET line.
    effectLevel_ = 1;
    line(1, "line " + std::to_string(number) + " CONFIG ends-pass");
}

void TracePrinter::routeFileDone(const RoutePass& pass, const MessageContext& context)
{
    effectLevel_ = 1;
    if (!pass.sectionFound) line(1, "section " + shown(context.config) + " not-found");
}

void TracePrinter::lineHandled(RouteKey key, const RoutePass& pass, const MessageContext& context, std::int32_t number)
{
    std::string text = "line " + std::to_string(number) + " " + std::string(routeKeyName(key)) + " " + shown(pass.value);
    // The details are read from the pass and the context as they stand at this call, so they show
    // the state after the line took effect. CONFIG, ACTION and TARGET have no more to show than
    // their value.
    switch (key) {
    case RouteKey::FROM:
        text += " patterns=" + std::to_string(pass.senderPatterns.size());
        break;
    case RouteKey::TO:
        text += " patterns=" + std::to_string(pass.recipientPatterns.size());
        break;
    case RouteKey::MASQUERADE:
        text += pass.masquerade.empty() ? " cancelled" : " pending";
        break;
    case RouteKey::ALIAS:
        text += " groups=" + std::to_string(pass.aliasGroups.size());
        break;
    case RouteKey::XLAT:
        text += " route-xlat=" + xlatName(context.routeXlat);
        break;
    case RouteKey::SIZE:
        text += " limit=" + limitText(context.sizeLimit);
        break;
    case RouteKey::STOP:
        // STOP has an effect only when the last TARGET line's rule applied; otherwise the pass
        // reads on.
        text += pass.lastTargetApplied ? " ends-pass" : " ignored";
        break;
    case RouteKey::CONFIG:
    case RouteKey::ACTION:
    case RouteKey::TARGET:
        break;
    }
    effectLevel_ = 1;
    line(1, text);
}

void TracePrinter::targetLine(const RoutePass& pass, const MessageContext&, std::int32_t number)
{
    std::string text = "line " + std::to_string(number) + " TARGET " + shown(pass.value) + " action=";
    const std::string_view action = routeActionName(pass.action);
    text += action.empty() ? std::string_view("none") : action;
    if (pass.ruleOpen) {
        text += " rule=";
        text += pass.ruleFirstLine == 0 ? std::string("empty")
                                        : std::to_string(pass.ruleFirstLine) + "-" + std::to_string(number);
    } else {
        text += pass.anyApplied ? " continues" : " no-rule";
    }
    // Set for what follows: target words, copies and deliveries are indented below this line,
    // which itself stays at level 1.
    effectLevel_ = 2;
    line(1, text);
}

void TracePrinter::addressTest(bool senders, const std::string* pattern, const AddressRecord* matched)
{
    std::string text = senders ? "from " : "to ";
    // Both pointers are needed for a match, so a null in either one is reported as none.
    if (pattern == nullptr || matched == nullptr) {
        text += "no-match";
    } else {
        text += "matched pattern=" + shown(*pattern) + " address=" + shown(matched->address);
    }
    line(2, text);
}

void TracePrinter::addressRewritten(std::string_view cause, std::string_view where, const Str255& before,
                                    const Str255& after)
{
    // The cause is printed unquoted and therefore has to be a bare word; the other three fields
    // are quoted where needed.
    line(2, std::string(cause) + " " + shown(where) + " " + shown(before) + " -> " + shown(after));
}

void TracePrinter::nothingRewritten(std::string_view cause)
{
    line(2, std::string(cause) + " unchanged");
}

void TracePrinter::sizeTest(std::int64_t size, std::int64_t limit, bool afterCopy, bool passed)
{
    // Without a limit the test after the copy says nothing new.
    if (afterCopy && limit == 0) return;
    std::string text = afterCopy ? "copy-size " : "size ";
    text += std::to_string(size) + " limit=" + limitText(limit);
    // The verdict is given only against a real limit: size 215 with limit 200 ends in "too-big"
    // when the test failed, while without a limit the line stops at "limit=none".
    if (limit != 0) text += passed ? " ok" : " too-big";
    line(2, text);
}

void TracePrinter::translationChosen(const Translation& chosen, CodePage charset, XlatCode mainXlat,
                                     XlatCode routeXlat, XlatCode encoding)
{
    std::string text = "xlat ";
    if (chosen.table == kNoTable) {
        text += "none";
    } else {
        text += "table=" + tableName(chosen.table) + " label=" + std::string(charsetName(chosen.target));
    }
    // The charset and the three settings are printed even when no table was chosen, so that the
    // line shows what the choice was made from.
    text += " charset=" + pageName(charset) + " main=" + xlatName(mainXlat) + " route=" + xlatName(routeXlat) +
            " encoding=" + xlatName(encoding);
    line(2, text);
}

void TracePrinter::ruleDecided(RuleOutcome outcome, const RoutePass& pass)
{
    // The two applied outcomes alone print the pass's current addresses; a rule that did not apply
    // names just the test that stopped it.
    switch (outcome) {
    case RuleOutcome::senderFailed:
        line(2, "not-applied reason=sender");
        return;
    case RuleOutcome::recipientFailed:
        line(2, "not-applied reason=recipient");
        return;
    case RuleOutcome::tooBig:
        line(2, "not-applied reason=size");
        return;
    case RuleOutcome::copyTooBig:
        line(2, "not-applied reason=copy-size");
        return;
    case RuleOutcome::appliedNoCopy:
        line(2, "applied from=" + shown(pass.currentFrom) + " to=" + shown(pass.currentTo) + " target=NULL");
        return;
    case RuleOutcome::applied:
        line(2, "applied from=" + shown(pass.currentFrom) + " to=" + shown(pass.currentTo));
        return;
    }
}

void TracePrinter::targetWord(const Str255& word, const UserTargets& targets)
{
    // Stored before the branches because deliverToMailbox is not given the word. When there are
    // users, nothing is printed here: each delivery prints its own pop3 line with this word.
    lastWord_ = word;
    if (targets.kind == TargetKind::nobody) {
        line(effectLevel_, "pop3 word=" + shown(word) + " nobody");
    } else if (targets.kind == TargetKind::unknown) {
        line(effectLevel_, "pop3 word=" + shown(word) + " unknown=" + shown(targets.shown));
    } else if (targets.users.empty()) {
        line(effectLevel_, "pop3 word=" + shown(word) + " users=0");
    }
}

void TracePrinter::passEnded(const RoutePass&, const MessageContext& context, const Str255& record, bool written)
{
    // The text as the log line holds it: cut, and with line ends as blanks.
    Str255 logged = composeLogLine("", "", record);
    // Takes off two bytes at each end, so 40 bytes leave the 36 in the middle, and the length test
    // keeps the subtraction from wrapping around. The line must hold at least two bytes, or substr
    // throws. The view points into logged, which has to outlive its use below.
    const std::string_view text = logged.view().substr(2, logged.size() >= 4 ? logged.size() - 4 : 0);
    line(1, std::string(written ? "log " : "log-off ") + shown(text));
    // The closing lines belong to the message, not to the pass, and so wait for its last pass.
    if (!lastPassOf(context)) return;
    // The copy of standard input gets no "keep" line, as it is the run's own file and not one that
    // the user named.
    if (runSettings().killRequested && context.messageFile != standardInput_) line(1, "keep file=" + shown(context.messageFile));
    line(0, "end file=" + shown(context.messageFile));
}

}  // namespace qp
