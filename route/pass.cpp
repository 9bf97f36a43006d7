#include "route/route.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "support/system.hpp"
#include "support/text.hpp"
#include "log/log.hpp"
#include "config/config_reader.hpp"
#include "config/main_config.hpp"
#include "config/list_file.hpp"
#include "route/actions.hpp"
#include "route/rule_tests.hpp"

namespace qp {

namespace {

std::string quoted(std::string_view text)
{
    return "\"" + std::string(text) + "\"";
}

// A line of the route file that cannot be carried out ends the run; the
// text says which line and what was wrong with it.
[[noreturn]] void routeLineError(const RoutePass& pass, std::string_view reason)
{
    configLineError(mainConfig().routeFile, configLineNumber(pass.reader), reason);
}

// Why a line read from the route file is no setting.
std::string settingProblem(ConfigStatus status, const RoutePass& pass)
{
    if (status == ConfigStatus::readError) {
        return "cannot be read (" + std::string(trim(systemMessageText(configError(pass.reader))).view()) + ")";
    }
    if (status == ConfigStatus::noEquals) return "no \"=\" in " + quoted(configRefusedLine(pass.reader).view());
    if (pass.key.empty()) return "no key before \"=\"";
    return std::string(pass.key.view()) + " has no value";
}

// The effects and observer of passes started without their own; plain
// pointers, constant-initialised (null effects: the real ones).
RouteEffects* currentEffects = nullptr;
RouteObserver* currentObserver = nullptr;

// ---------------------------------------------------------------------------
// Keys and actions

struct KeyName {
    std::string_view name;
    RouteKey key;
};

constexpr std::array<KeyName, 10> kKeys = {{
    {"CONFIG", RouteKey::CONFIG},
    {"FROM", RouteKey::FROM},
    {"TO", RouteKey::TO},
    {"ACTION", RouteKey::ACTION},
    {"TARGET", RouteKey::TARGET},
    {"STOP", RouteKey::STOP},
    {"MASQUERADE", RouteKey::MASQUERADE},
    {"ALIAS", RouteKey::ALIAS},
    {"XLAT", RouteKey::XLAT},
    {"SIZE", RouteKey::SIZE},
}};

struct ActionName {
    std::string_view name;
    RouteAction action;
};

constexpr std::array<ActionName, 7> kActions = {{
    {"POP3", RouteAction::POP3},
    {"EXEC", RouteAction::EXEC},
    {"SPOOL", RouteAction::SPOOL},
    {"SPOOL1", RouteAction::SPOOL1},
    {"SPOOL2", RouteAction::SPOOL2},
    {"SPOOL3", RouteAction::SPOOL3},
    {"SENDSEM", RouteAction::SENDSEM},
}};

std::optional<RouteKey> findKey(const Str255& key)
{
    for (const KeyName& entry : kKeys) {
        if (key == entry.name) return entry.key;
    }
    return std::nullopt;
}

std::optional<RouteAction> findAction(const Str255& value)
{
    const Str255 word = upperStr(value);
    for (const ActionName& entry : kActions) {
        if (word == entry.name) return entry.action;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Rule lines: FROM, TO and ALIAS collect until the TARGET line

// FROM and TO values: the whole line is upper-cased, list files are used as
// written. A list file that cannot be read is an error of the configuration.
void addPatterns(const Str255& value, TextList& patterns)
{
    const ConfigurationScope scope;
    addListWords(upperStr(value).view(), patterns);
}

// ALIAS values, with the list files read as configuration as well.
void addRouteAliases(const Str255& value, AliasGroups& groups)
{
    const ConfigurationScope scope;
    addAliasGroups(value.view(), groups);
}

void clearPatterns(RoutePass& pass)
{
    listClear(pass.senderPatterns);
    listClear(pass.recipientPatterns);
}

// ---------------------------------------------------------------------------
// Rule decision

// The deletion may fail (the file is gone already, or held elsewhere); the
// pass goes on either way, as the name is not used again.
void dropWorkingCopy(RoutePass& pass, const MessageContext& context)
{
    if (pass.workingCopy.empty()) return;
    if (pass.workingCopy != context.messageFile) (void)platform::deleteFile(pass.workingCopy);
    pass.workingCopy.clear();
}

bool applies(RuleOutcome outcome)
{
    return outcome == RuleOutcome::applied || outcome == RuleOutcome::appliedNoCopy;
}

// The address tests of a rule: the first record of `records` that a pattern
// matches, told to the observer.
template <typename Records>
bool testAddresses(RoutePass& pass, bool senders, const Records& records, const AddressRecord*& matched)
{
    const TextList& patterns = senders ? pass.senderPatterns : pass.recipientPatterns;
    const std::string* pattern = firstMatchingPattern(patterns, records, matched);
    if (pass.observer != nullptr) pass.observer->addressTest(senders, pattern, pattern != nullptr ? matched : nullptr);
    return pattern != nullptr;
}

bool sizeTestPasses(const RoutePass& pass, const MessageContext& context, bool afterCopy)
{
    const bool passed = context.sizeLimit == 0 || context.size <= context.sizeLimit;
    if (pass.observer != nullptr) pass.observer->sizeTest(context.size, context.sizeLimit, afterCopy, passed);
    return passed;
}

// How the copy translates its text entities. The choice for the message as
// a whole (`chosen`, from the top-level charset) is what the trace shows;
// the copy makes the same choice per text entity, with that entity's own
// charset. A table setting, or a page named by the encoding, fixes the
// source whatever an entity declares; a single-page XLAT alone translates
// each entity from its declared page. A message whose top level is a
// multipart or a message/rfc822 may hold translatable parts whatever its
// own header says, so its copy goes through the parts.
CopyPlan planCopy(const MessageContext& context, const Translation& chosen, XlatCode mainXlat, XlatCode routeXlat,
                  XlatCode encoding)
{
    CopyPlan plan;
    plan.set = true;
    if (encoding.kind == XlatCode::Kind::none) return plan;
    const XlatCode xlat = routeXlat != kXlatAbsent ? routeXlat : mainXlat;
    const bool sourceFixed = xlat.kind == XlatCode::Kind::table || encoding.kind == XlatCode::Kind::table ||
                             encoding.kind == XlatCode::Kind::page;
    if (sourceFixed) {
        plan.forced = chooseTranslation(kNoCodePage, mainXlat, routeXlat, encoding).table;
        plan.target = tableTarget(plan.forced);
        plan.active = plan.forced != kNoTable;
    } else if (xlat.kind == XlatCode::Kind::page) {
        plan.target = xlat.page;
        plan.active = chosen.table != kNoTable || context.mimeContainer;
    }
    return plan;
}

// Decides the open rule at a TARGET line: the sender test, the route
// aliases, the recipient test and the size test, then masquerading, the
// translation and the working copy, whose size is tested again. The rule's
// patterns are gone afterwards, whatever the outcome.
RuleOutcome decideRule(RoutePass& pass, MessageContext& context)
{
    if (!testAddresses(pass, true, context.senders, pass.matchedSender)) {
        clearPatterns(pass);
        return RuleOutcome::senderFailed;
    }
    if (!pass.aliasGroups.empty()) {
        applyRouteAliases(pass, context);
        listClear(pass.aliasGroups);
    }
    if (!testAddresses(pass, false, context.passRecipients, pass.matchedRecipient)) {
        clearPatterns(pass);
        return RuleOutcome::recipientFailed;
    }
    clearPatterns(pass);
    if (!sizeTestPasses(pass, context, false)) return RuleOutcome::tooBig;
    if (!pass.masquerade.empty()) {
        masqueradeSenders(pass, context);
        pass.masquerade.clear();
    }

    pass.currentFrom = pass.matchedSender->address;
    pass.currentTo = pass.matchedRecipient->address;
    if (const Str255 domain = routeDefaultDomain();
        pass.currentTo.view().find('@') == std::string_view::npos && !domain.empty()) {
        pass.currentTo += '@';
        pass.currentTo += domain;
    }
    dropWorkingCopy(pass, context);

    if (pass.action == RouteAction::POP3 && upperStr(pass.value) == "NULL") return RuleOutcome::appliedNoCopy;

    const MainConfig& config = mainConfig();
    const Translation chosen = chooseTranslation(context.charset, config.xlat, context.routeXlat, context.encoding);
    if (pass.observer != nullptr) {
        pass.observer->translationChosen(chosen, context.charset, config.xlat, context.routeXlat, context.encoding);
    }
    pass.translation = chosen.table;
    pass.targetPage = chosen.target;
    context.copyPlan = planCopy(context, chosen, config.xlat, context.routeXlat, context.encoding);
    // The Content-Type mark describes the copy about to be written: a copy
    // that is not translated is not relabelled, whatever an earlier rule's
    // copy needed.
    context.header(HeaderKind::contentType).rewrite = context.copyPlan.active;
    if (context.copyPlan.active) context.headersChanged = true;
    pass.workingCopy = pass.effects->writeWorkingCopy(context, pass.translation, pass.targetPage, CopyUse::readOnly);
    if (!sizeTestPasses(pass, context, true)) return RuleOutcome::copyTooBig;
    pass.ruleOpen = false;
    return RuleOutcome::applied;
}

void handleTarget(RoutePass& pass, MessageContext& context)
{
    if (pass.observer != nullptr) pass.observer->targetLine(pass, context, configLineNumber(pass.reader));
    pass.lastTargetApplied = false;
    if (pass.ruleOpen) {
        const RuleOutcome outcome = decideRule(pass, context);
        pass.ruleFirstLine = 0;
        if (pass.observer != nullptr) pass.observer->ruleDecided(outcome, pass);
        if (!applies(outcome)) return;
        if (outcome == RuleOutcome::appliedNoCopy) {
            pass.lastTargetApplied = true;
            pass.anyApplied = true;
            return;
        }
    }
    performAction(pass, context, pass.value);
    pass.lastTargetApplied = true;
    pass.anyApplied = true;
    if (pass.destination.empty()) pass.destination = pass.value;
}

// ---------------------------------------------------------------------------
// Lines of the section

bool isRuleLine(RouteKey key)
{
    switch (key) {
    case RouteKey::FROM:
    case RouteKey::TO:
    case RouteKey::MASQUERADE:
    case RouteKey::ALIAS:
    case RouteKey::XLAT:
    case RouteKey::SIZE:
        return true;
    default:
        return false;
    }
}

// A TARGET line in check mode: the list files of a POP3 target are read as
// the action would read them.
void checkTargetLists(RoutePass& pass)
{
    if (pass.action == RouteAction::POP3) {
        loadTargetNames(pass, pass.value);
        listClear(pass.targetNames);
    }
    clearPatterns(pass);
    listClear(pass.aliasGroups);
}

// A line of the selected section. False when the pass ends here (STOP after
// a rule that applied).
bool handleSectionLine(RoutePass& pass, MessageContext& context, RouteKey key)
{
    if (isRuleLine(key) && pass.ruleFirstLine == 0) pass.ruleFirstLine = configLineNumber(pass.reader);
    switch (key) {
    case RouteKey::CONFIG:
        break;
    case RouteKey::FROM:
    case RouteKey::TO:
        pass.lastTargetApplied = false;
        pass.ruleOpen = true;
        addPatterns(pass.value, key == RouteKey::FROM ? pass.senderPatterns : pass.recipientPatterns);
        break;
    case RouteKey::ACTION: {
        pass.lastTargetApplied = false;
        pass.action = RouteAction::none;
        const std::optional<RouteAction> action = findAction(pass.value);
        if (!action) routeLineError(pass, "ACTION " + quoted(pass.value.view()) + " is not an action");
        pass.action = *action;
        break;
    }
    case RouteKey::TARGET:
        if (pass.wholeFile) {
            checkTargetLists(pass);
        } else {
            handleTarget(pass, context);
        }
        return true;
    case RouteKey::STOP:
        break;
    case RouteKey::MASQUERADE:
        pass.lastTargetApplied = false;
        pass.ruleOpen = true;
        pass.masquerade = pass.value == "*" ? Str255() : pass.value;
        break;
    case RouteKey::ALIAS:
        pass.lastTargetApplied = false;
        pass.ruleOpen = true;
        addRouteAliases(pass.value, pass.aliasGroups);
        break;
    case RouteKey::XLAT:
        pass.lastTargetApplied = false;
        pass.ruleOpen = true;
        if (!parseXlat(upperStr(pass.value), context.routeXlat)) {
            routeLineError(pass, "XLAT " + quoted(pass.value.view()) + " is not a translation table");
        }
        break;
    case RouteKey::SIZE:
        pass.lastTargetApplied = false;
        pass.ruleOpen = true;
        if (!parseSizeLimit(pass.value, context.sizeLimit)) {
            routeLineError(pass, "SIZE " + quoted(pass.value.view()) + " is not a size");
        }
        break;
    }
    if (pass.observer != nullptr) pass.observer->lineHandled(key, pass, context, configLineNumber(pass.reader));
    return key != RouteKey::STOP || !pass.lastTargetApplied;
}

// ---------------------------------------------------------------------------
// Start

// The lines of the route file as the last pass that read it found them.
// A batch routes thousands of messages through one route file; each pass
// still follows the file as it is at its start, but reads it only when one
// stat shows that it has changed.
ConfigCopy& routeFileCopy()
{
    static ConfigCopy copy;
    return copy;
}

// The route file is configuration: a file that cannot be opened ends the run
// as a configuration error.
void openRouteFile(RoutePass& pass)
{
    const Str255& routeFile = routeFileName();
    const ConfigurationScope scope;
    const ErrorCode code = openConfigCopy(routeFile, routeFileCopy(), pass.reader);
    checkIo("Error opening config file " + routeFile, code);
    setConfigOptions(pass.reader, CollapseBlanks | TrimValues);
}

void startPass(RoutePass& pass, MessageContext& context)
{
    context.header(HeaderKind::contentType).rewrite = false;
    context.sectionLabel.clear();
    context.sizeLimit = 0;
    context.routeXlat = kXlatAbsent;
    // A copy made before any rule decided (a TARGET line ahead of every
    // rule) translates nothing, whatever an earlier pass chose.
    context.copyPlan = CopyPlan{};
    context.errorRaised = false;
    context.failureReason.clear();

    // The cycle never hands over empty lists; should one be empty anyway,
    // the log shows an empty address and no rule can match it.
    if (!context.senders.empty()) pass.currentFrom = context.senders.front().address;
    if (!context.passRecipients.empty() && context.passRecipients.front() != nullptr) {
        pass.currentTo = context.passRecipients.front()->address;
    }

    if (pass.observer != nullptr) pass.observer->passStarted(pass, context, routeFileName());
    openRouteFile(pass);
}

// ---------------------------------------------------------------------------
// Line loop

// The line loop. In check mode every CONFIG line starts a section that is
// read like the selected one; otherwise the selected section is read and
// the next CONFIG line ends the pass.
std::int32_t readRouteFile(RoutePass& pass, MessageContext& context)
{
    const Str255 wanted = upperStr(context.config);
    std::int32_t sections = 0;
    for (;;) {
        const ConfigStatus status = readConfigPair(pass.reader, pass.key, pass.value);
        if (status == ConfigStatus::end) break;
        if (status != ConfigStatus::ok || pass.value.empty()) routeLineError(pass, settingProblem(status, pass));
        const std::optional<RouteKey> key = findKey(pass.key);
        if (!key) routeLineError(pass, "unknown key " + quoted(pass.key.view()));

        if (*key == RouteKey::CONFIG) {
            if (pass.wholeFile) {
                ++sections;
                pass.sectionFound = true;
                pass.action = RouteAction::none;
                continue;
            }
            if (pass.sectionFound) {
                if (pass.observer != nullptr) pass.observer->sectionEnded(configLineNumber(pass.reader));
                return sections;
            }
            if (upperStr(pass.value) == wanted) {
                context.sectionLabel = pass.value;
                pass.sectionFound = true;
                ++sections;
                if (pass.observer != nullptr) pass.observer->sectionFound(pass.value, configLineNumber(pass.reader));
            }
            continue;
        }
        if (!pass.sectionFound) continue;
        if (!handleSectionLine(pass, context, *key)) return sections;
    }
    return sections;
}

// ---------------------------------------------------------------------------
// End

void endPass(RoutePass& pass, MessageContext& context)
{
    closeConfig(pass.reader);
    if (pass.observer != nullptr) pass.observer->routeFileDone(pass, context);
    if (!pass.anyApplied) pass.effects->reportDeliveryError(context, "Destination unknown.", FailureKind::other);
    PassRecord record;
    record.section = context.sectionLabel.view();
    record.from = pass.currentFrom.view();
    record.to = pass.currentTo.view();
    record.destination = pass.destination.view();
    record.size = context.size;
    record.ok = !context.errorRaised;
    record.reason = context.failureReason.view();
    if (context.writeLog) logPassRecord(record);
    if (pass.observer != nullptr) pass.observer->passEnded(pass, context, passRecordText(record), context.writeLog);
    dropWorkingCopy(pass, context);
    clearPatterns(pass);
    listClear(pass.aliasGroups);
}

}  // namespace

std::string_view routeKeyName(RouteKey key)
{
    for (const KeyName& entry : kKeys) {
        if (entry.key == key) return entry.name;
    }
    return {};
}

std::string_view routeActionName(RouteAction action)
{
    for (const ActionName& entry : kActions) {
        if (entry.action == action) return entry.name;
    }
    return {};
}

void setRouteEffects(RouteEffects* effects, RouteObserver* observer)
{
    currentEffects = effects;
    currentObserver = observer;
}

const Str255& routeFileName()
{
    return mainConfig().routeFile;
}

std::int32_t checkRouteFile()
{
    MessageContext context;
    RoutePass pass;
    pass.wholeFile = true;
    openRouteFile(pass);
    const std::int32_t sections = readRouteFile(pass, context);
    closeConfig(pass.reader);
    clearPatterns(pass);
    listClear(pass.aliasGroups);
    return sections;
}

void routeMessage(MessageContext& context, RouteEffects& effects, RouteObserver* observer)
{
    RoutePass pass;
    pass.effects = &effects;
    pass.observer = observer;
    startPass(pass, context);
    // The number of sections read is for the check; a pass needs none.
    (void)readRouteFile(pass, context);
    endPass(pass, context);
}

void routeMessage(MessageContext& context)
{
    routeMessage(context, currentEffects != nullptr ? *currentEffects : realRouteEffects(), currentObserver);
}

}  // namespace qp
