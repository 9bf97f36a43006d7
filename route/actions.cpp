#include "route/actions.hpp"

#include <string>
#include <vector>

#include "support/system.hpp"
#include "support/text.hpp"
#include "log/log.hpp"
#include "config/list_file.hpp"
#include "message/header_scan.hpp"
#include "message/matching.hpp"
#include "delivery/mailbox.hpp"
#include "delivery/same_file.hpp"

namespace qp {

namespace {

constexpr std::string_view kSemaphorePrefix = "\\SEM32\\";

Str255 masqueradedForm(const Str255& address, const Str255& masquerade)
{
    if (masquerade.view().find('@') != std::string_view::npos) return masquerade;
    const std::size_t at = address.view().find('@');
    if (at == std::string_view::npos) return masquerade;
    return Str255(address.view().substr(0, at + 1)) + masquerade.view();
}

// A header address takes the new form only when it differs beyond letter
// case, so a header already in that form is not written anew. True when it
// changed.
bool masqueradeSlot(const RoutePass& pass, HeaderKind kind, MessageContext& context)
{
    HeaderSlot& slot = context.header(kind);
    AddressRecord& record = slot.addresses.front();
    const Str255 form = masqueradedForm(record.address, pass.masquerade);
    if (equalsUpper(form, record.address)) return false;
    if (pass.observer != nullptr) {
        pass.observer->addressRewritten("masquerade", kHeaderNames[static_cast<std::size_t>(kind)].outputName,
                                        record.address, form);
    }
    record.address = form;
    slot.rewrite = true;
    context.headersChanged = true;
    return true;
}

// The addresses route aliases may rewrite, as they were before, so that the
// observer can be told what changed.
struct AddressBefore {
    const AddressRecord* record;
    Str255 address;
    std::string_view where;
};

constexpr HeaderKind kAliasedHeaders[] = {HeaderKind::to, HeaderKind::cc, HeaderKind::resentTo, HeaderKind::xDeliverTo};

std::vector<AddressBefore> aliasCandidates(const MessageContext& context)
{
    std::vector<AddressBefore> before;
    for (const AddressRecord* record : context.passRecipients) {
        if (record != nullptr) before.push_back({record, record->address, "recipient"});
    }
    for (const HeaderKind kind : kAliasedHeaders) {
        const std::string_view name = kHeaderNames[static_cast<std::size_t>(kind)].outputName;
        for (const AddressRecord& record : context.header(kind).addresses) before.push_back({&record, record.address, name});
    }
    return before;
}

// The argument text of an EXEC target as words: blanks separate, double
// quotes group and are removed. Quotes are how an administrator passes a
// word with blanks; an empty pair gives an empty word.
std::vector<std::string> splitArguments(std::string_view text)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (const char c : text) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (c == ' ' && !quoted) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

// One word of the arguments with the spans already taken by a replacement,
// so that a later macro is looked for only in the administrator's text and
// never in a sender or file name put in before it.
struct ArgumentWord {
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> replaced;  // [start, end)
};

bool insideReplacement(const ArgumentWord& word, std::size_t start, std::size_t length)
{
    for (const auto& [from, to] : word.replaced) {
        if (start < to && start + length > from) return true;
    }
    return false;
}

bool replaceInWord(ArgumentWord& word, std::string_view macro, std::string_view replacement)
{
    const Str255 upper = upperStr(word.text);
    const std::string_view upperText = word.text.size() <= Str255::capacity ? upper.view() : std::string_view();
    std::string upperLong;
    std::string_view haystack = upperText;
    if (word.text.size() > Str255::capacity) {
        upperLong = word.text;
        for (char& c : upperLong) c = upperChar(c);
        haystack = upperLong;
    }
    for (std::size_t at = haystack.find(macro); at != std::string_view::npos; at = haystack.find(macro, at + 1)) {
        if (insideReplacement(word, at, macro.size())) continue;
        word.text.replace(at, macro.size(), replacement);
        const std::ptrdiff_t shift =
            static_cast<std::ptrdiff_t>(replacement.size()) - static_cast<std::ptrdiff_t>(macro.size());
        for (auto& [from, to] : word.replaced) {
            if (from > at) {
                from = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(from) + shift);
                to = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(to) + shift);
            }
        }
        word.replaced.emplace_back(at, at + replacement.size());
        return true;
    }
    return false;
}

// Each macro at its first occurrence in the whole argument text.
void replaceInWords(std::vector<ArgumentWord>& words, std::string_view macro, std::string_view replacement)
{
    for (ArgumentWord& word : words) {
        if (replaceInWord(word, macro, replacement)) return;
    }
}

Delivery deliveryOf(const RoutePass& pass, MessageContext& context)
{
    return Delivery{context, pass.workingCopy, pass.currentFrom, pass.currentTo};
}

// The rule reads the message itself, and the message is the mailbox file of
// `user` (told by its identity, however either name is spelled): the
// mailbox's lock would shut the delivery out of its own source. The pass
// then delivers from a copy of its own, made once and kept for the rest of
// the rule.
void useOwnCopyForMailbox(RoutePass& pass, MessageContext& context, const Str255& user)
{
    if (pass.workingCopy != context.messageFile || !sourceIsMailboxOf(user, pass.workingCopy)) return;
    pass.workingCopy = pass.effects->writeWorkingCopy(context, pass.translation, pass.targetPage, CopyUse::program);
}

void deliverToTargets(RoutePass& pass, MessageContext& context, const Str255& target)
{
    loadTargetNames(pass, target);
    // A TARGET line before any rule was decided has no copy: a name that
    // delivers ends the run there, before its mailbox is touched; NULL and
    // unknown users need no copy.
    for (const std::string& name : pass.targetNames) {
        const UserTargets targets = resolveUserTargets(Str255(name), pass.currentTo);
        if (pass.observer != nullptr) pass.observer->targetWord(Str255(name), targets);
        if (targets.kind == TargetKind::unknown) {
            pass.effects->reportDeliveryError(context, Str255("Unknown user \"") + targets.shown.view() + "\".",
                                              FailureKind::unknownUser);
            continue;
        }
        for (const Str255& user : targets.users) {
            useOwnCopyForMailbox(pass, context, user);
            pass.effects->deliverToMailbox(user, deliveryOf(pass, context));
        }
    }
    listClear(pass.targetNames);
}

void runExternalProgram(RoutePass& pass, MessageContext& context, const Str255& target)
{
    Str255 rest = target;
    Str255 program;
    if (!nextWord(rest, program)) return;

    std::vector<ArgumentWord> words;
    for (std::string& text : splitArguments(rest)) words.push_back(ArgumentWord{std::move(text), {}});
    replaceInWords(words, "%FROM", pass.currentFrom);
    if (pass.workingCopy == context.messageFile) {
        // The program may change or delete the file it is given: never the
        // message itself.
        pass.workingCopy = pass.effects->writeWorkingCopy(context, pass.translation, pass.targetPage, CopyUse::program);
    }
    replaceInWords(words, "%F", pass.workingCopy);
    replaceInWords(words, "%TO", pass.currentTo);
    std::vector<std::string> arguments;
    arguments.reserve(words.size());
    for (ArgumentWord& word : words) arguments.push_back(std::move(word.text));

    const std::uint32_t rc = pass.effects->runProgram(program, arguments);
    if (rc == 0) return;
    pass.effects->reportDeliveryError(context, programErrorText(program, rc), FailureKind::other);
}

void spoolCopy(const RoutePass& pass, MessageContext& context, const Str255& target, int indexKind)
{
    Str255 directory = target;
    addBackslash(directory);
    pass.effects->spoolToDirectory(directory, indexKind, deliveryOf(pass, context));
}

void postSemaphore(const RoutePass& pass, const Str255& target)
{
    Str255 name = upperStr(target);
    if (name.view().find(kSemaphorePrefix) == std::string_view::npos) name = Str255(kSemaphorePrefix) + name.view();
    pass.effects->postSemaphore(name);
}

}  // namespace

void applyRouteAliases(RoutePass& pass, MessageContext& context)
{
    std::vector<AddressBefore> before;
    if (pass.observer != nullptr) before = aliasCandidates(context);
    // Whether a record changed only feeds the observer, which compares the
    // addresses itself below.
    (void)applyAliases(pass.aliasGroups, context.passRecipients);
    applyAliasesToHeaders(context, pass.aliasGroups);
    if (pass.observer == nullptr) return;
    bool changed = false;
    for (const AddressBefore& entry : before) {
        if (entry.record->address == entry.address) continue;
        pass.observer->addressRewritten("alias", entry.where, entry.address, entry.record->address);
        changed = true;
    }
    if (!changed) pass.observer->nothingRewritten("alias");
}

void masqueradeSenders(RoutePass& pass, MessageContext& context)
{
    bool changed = false;
    if (!context.senders.empty()) {
        AddressRecord& first = context.senders.front();
        const Str255 form = masqueradedForm(first.address, pass.masquerade);
        if (pass.observer != nullptr && form != first.address) {
            pass.observer->addressRewritten("masquerade", "sender", first.address, form);
            changed = true;
        }
        first.address = form;
    }
    if (!context.header(HeaderKind::resentFrom).addresses.empty()) {
        changed = masqueradeSlot(pass, HeaderKind::resentFrom, context) || changed;
    } else {
        for (const HeaderKind kind : {HeaderKind::from, HeaderKind::replyTo}) {
            if (!context.header(kind).addresses.empty()) changed = masqueradeSlot(pass, kind, context) || changed;
        }
    }
    if (pass.observer != nullptr && !changed) pass.observer->nothingRewritten("masquerade");
}

void loadTargetNames(RoutePass& pass, const Str255& target)
{
    listClear(pass.targetNames);
    // A list file of names is configuration: failing to read it is a
    // configuration error, not a delivery failure.
    const ConfigurationScope scope;
    addListWords(target.view(), pass.targetNames);
}

Str255 programErrorText(const Str255& program, std::uint32_t rc)
{
    Str255 text = "External program \"";
    text += program;
    if (rc < 65536) {
        text += "\" exec error. Rc = ";
        text += intToStr(rc);
        text += "\r\n";
        text += systemMessageText(static_cast<ErrorCode>(rc));
    } else {
        text += "\" error. Rc = ";
        text += intToStr(rc & 0xFFFF);
    }
    // The text ends in the system text's CR LF, or, cut at 255 bytes, in
    // any part of it: a line end is not part of the report, and a cut that
    // falls between CR and LF leaves a lone CR.
    if (text.back() == '\n') {
        text.truncate(text.size() >= 2 ? text.size() - 2 : 0);
    } else if (text.back() == '\r') {
        text.truncate(text.size() - 1);
    }
    return text;
}

void performAction(RoutePass& pass, MessageContext& context, const Str255& target)
{
    switch (pass.action) {
    case RouteAction::none:
        return;
    case RouteAction::POP3:
        deliverToTargets(pass, context, target);
        return;
    case RouteAction::EXEC:
        runExternalProgram(pass, context, target);
        return;
    case RouteAction::SPOOL:
    case RouteAction::SPOOL1:
        spoolCopy(pass, context, target, 1);
        return;
    case RouteAction::SPOOL2:
        spoolCopy(pass, context, target, 2);
        return;
    case RouteAction::SPOOL3:
        spoolCopy(pass, context, target, 3);
        return;
    case RouteAction::SENDSEM:
        postSemaphore(pass, target);
        return;
    }
}

}  // namespace qp
