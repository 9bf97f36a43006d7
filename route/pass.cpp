#include "route/route.hpp"

#include <array>
#include <optional>
#include <string_view>

#include "platform/platform.hpp"
#include "support/text.hpp"
#include "log/log.hpp"
#include "config/main_config.hpp"
#include "message/matching.hpp"
#include "compose/working_copy.hpp"
#include "delivery/error_mail.hpp"
#include "route/actions.hpp"

namespace qp {

namespace {

// The keys of a route file, in the order they are looked up.
enum class RouteKey : std::uint8_t { CONFIG, FROM, TO, ACTION, TARGET, STOP, MASQUERADE, ALIAS, XLAT, SIZE };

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

Str255 firstLocal()
{
    const TextList& locals = mainConfig().locals;
    return locals.empty() ? Str255() : Str255(locals.front());
}

// The deletion may fail (the file is gone already, or held elsewhere); the
// pass goes on either way, as the name is not used again.
void dropWorkingCopy(RoutePass& pass)
{
    if (pass.workingCopy.empty()) return;
    (void)platform::deleteFile(pass.workingCopy);
    pass.workingCopy.clear();
}

// Whether any pattern matches one address (see matchAddresses).
bool recordMatches(const TextList& patterns, const AddressRecord& record)
{
    const TextList& locals = mainConfig().locals;
    const Str255 address = upperStr(record.address);
    Str255 local;
    Str255 domain;
    if (!splitAddress(address, local, domain)) {
        local = address;
        domain = upperStr(firstLocal());
    }
    for (const std::string& pattern : patterns) {
        Str255 patternLocal;
        Str255 patternDomain;
        (void)splitAddress(pattern, patternLocal, patternDomain);
        if (!wildcardMatch(patternLocal, local)) continue;
        if (patternDomain != "LOCALS") {
            if (wildcardMatch(patternDomain, domain)) return true;
            continue;
        }
        for (const std::string& entry : locals) {
            if (wildcardMatch(upperStr(entry), domain)) return true;
        }
    }
    return false;
}

// FROM and TO values: the whole line is upper-cased, list files are used as
// written.
void addPatterns(const Str255& value, TextList& patterns)
{
    Str255 rest = upperStr(value);
    Str255 word;
    while (nextWord(rest, word)) {
        if (word[0] == '%') {
            loadListFile(word, patterns);
        } else {
            listAddString(patterns, word);
        }
    }
}

void addAliasGroups(const Str255& value, AliasGroups& groups)
{
    if (value[0] == '%') {
        loadListFile(value, groups);
        return;
    }
    AliasGroup group;
    Str255 rest = value;
    Str255 word;
    while (nextWord(rest, word)) listAddString(group, word);
    listAddBlock(groups, std::move(group));
}

void clearPatterns(RoutePass& pass)
{
    listClear(pass.senderPatterns);
    listClear(pass.recipientPatterns);
}

// Steps 1 to 3 of the rule decision: true when the rule applies and the
// action is to be carried out with a fresh working copy.
enum class Decision : std::uint8_t { notApplied, appliedNoCopy, applied };

Decision decideRule(RoutePass& pass, MessageContext& context)
{
    if (!matchAddresses(pass.senderPatterns, context.senders, pass.matchedSender)) {
        clearPatterns(pass);
        return Decision::notApplied;
    }
    if (!pass.aliasGroups.empty()) {
        applyRouteAliases(pass, context);
        listClear(pass.aliasGroups);
    }
    if (!matchAddresses(pass.recipientPatterns, context.passRecipients, pass.matchedRecipient)) {
        clearPatterns(pass);
        return Decision::notApplied;
    }
    clearPatterns(pass);
    if (context.sizeLimit != 0 && context.size > context.sizeLimit) return Decision::notApplied;
    if (!pass.masquerade.empty()) {
        masqueradeSenders(pass, context);
        pass.masquerade.clear();
    }

    pass.currentFrom = pass.matchedSender->address;
    pass.currentTo = pass.matchedRecipient->address;
    if (pass.currentTo.view().find('@') == std::string_view::npos && !mainConfig().locals.empty()) {
        pass.currentTo += '@';
        pass.currentTo += firstLocal();
    }
    dropWorkingCopy(pass);

    if (pass.action == RouteAction::POP3 && upperStr(pass.value) == "NULL") return Decision::appliedNoCopy;

    const Translation chosen =
        chooseTranslation(context.charset, mainConfig().xlat, context.routeXlat, context.encoding);
    pass.translation = chosen.table;
    pass.targetPage = chosen.target;
    if (chosen.table != kNoTable) {
        context.headersChanged = true;
        context.header(HeaderKind::contentType).rewrite = true;
    }
    pass.workingCopy = writeWorkingCopy(context, pass.translation, pass.targetPage);
    if (context.sizeLimit != 0 && context.size > context.sizeLimit) return Decision::notApplied;
    pass.ruleOpen = false;
    return Decision::applied;
}

void handleTarget(RoutePass& pass, MessageContext& context)
{
    pass.lastTargetApplied = false;
    if (pass.ruleOpen) {
        const Decision decision = decideRule(pass, context);
        if (decision == Decision::notApplied) return;
        if (decision == Decision::appliedNoCopy) {
            pass.lastTargetApplied = true;
            pass.anyApplied = true;
            return;
        }
    }
    performAction(pass, context, pass.value);
    pass.lastTargetApplied = true;
    pass.anyApplied = true;
}

// A line of the selected section. False when the pass ends here (STOP after
// a rule that applied).
bool handleSectionLine(RoutePass& pass, MessageContext& context, RouteKey key)
{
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
        if (!action) configLineError(mainConfig().routeFile, configLineNumber(pass.reader));
        pass.action = *action;
        break;
    }
    case RouteKey::TARGET:
        handleTarget(pass, context);
        break;
    case RouteKey::STOP:
        if (pass.lastTargetApplied) return false;
        break;
    case RouteKey::MASQUERADE:
        pass.lastTargetApplied = false;
        pass.ruleOpen = true;
        pass.masquerade = pass.value == "*" ? Str255() : pass.value;
        break;
    case RouteKey::ALIAS:
        pass.lastTargetApplied = false;
        pass.ruleOpen = true;
        addAliasGroups(pass.value, pass.aliasGroups);
        break;
    case RouteKey::XLAT:
        pass.lastTargetApplied = false;
        pass.ruleOpen = true;
        if (!parseXlat(upperStr(pass.value), context.routeXlat)) configLineError(mainConfig().routeFile, configLineNumber(pass.reader));
        break;
    case RouteKey::SIZE:
        pass.lastTargetApplied = false;
        pass.ruleOpen = true;
        if (!parseSizeLimit(pass.value, context.sizeLimit)) configLineError(mainConfig().routeFile, configLineNumber(pass.reader));
        break;
    }
    return true;
}

void startPass(RoutePass& pass, MessageContext& context)
{
    context.header(HeaderKind::contentType).rewrite = false;
    context.sectionLabel.clear();
    context.sizeLimit = 0;
    context.routeXlat = kXlatAbsent;
    context.errorRaised = false;

    // The cycle never hands over empty lists; should one be empty anyway,
    // the log shows an empty address and no rule can match it.
    if (!context.senders.empty()) pass.currentFrom = context.senders.front().address;
    if (!context.passRecipients.empty() && context.passRecipients.front() != nullptr) {
        pass.currentTo = context.passRecipients.front()->address;
    }

    MainConfig& config = mainConfig();
    if (config.routeFile.empty()) config.routeFile = programDir() + "QUILLPS2.CFG";
    const std::int32_t status = openConfig(config.routeFile, pass.reader);
    if (status != 0) fatalIoError("Error opening config file " + config.routeFile, static_cast<ErrorCode>(status));
    setConfigOptions(pass.reader, CollapseBlanks | TrimValues);
}

void readRouteFile(RoutePass& pass, MessageContext& context)
{
    const Str255& routeFile = mainConfig().routeFile;
    const Str255 wanted = upperStr(context.config);
    while (readConfigPair(pass.reader, pass.key, pass.value) != kConfigEnd) {
        const std::int32_t status = takeConfigStatus(pass.reader);
        if (status != 0 || pass.value.empty()) configLineError(routeFile, configLineNumber(pass.reader));
        const std::optional<RouteKey> key = findKey(pass.key);
        if (!key) configLineError(routeFile, configLineNumber(pass.reader));

        if (*key == RouteKey::CONFIG) {
            if (pass.sectionFound) return;
            if (upperStr(pass.value) == wanted) {
                context.sectionLabel = pass.value;
                pass.sectionFound = true;
            }
            continue;
        }
        if (!pass.sectionFound) continue;
        if (!handleSectionLine(pass, context, *key)) return;
    }
}

void endPass(RoutePass& pass, MessageContext& context)
{
    closeConfig(pass.reader);
    if (!pass.anyApplied) reportDeliveryError(context, "Destination unknown.");
    if (context.writeLog) {
        Str255 record = "Cfg=";
        record += context.sectionLabel.empty() ? Str255("?") : context.sectionLabel;
        record += " From=";
        record += pass.currentFrom;
        record += " To=";
        record += pass.currentTo;
        record += " Size=";
        record += intToStr(context.size);
        record += " Stat=";
        record += context.errorRaised ? "Bad" : "Ok";
        logLine(record);
    }
    dropWorkingCopy(pass);
    clearPatterns(pass);
    listClear(pass.aliasGroups);
}

}  // namespace

bool parseSizeLimit(std::string_view text, std::int64_t& limit)
{
    const Str255 value = upperStr(text);
    if (value == "*") {
        limit = 0;
        return true;
    }
    if (value.empty()) return false;
    std::int64_t factor = 1;
    std::string_view digits = value.view();
    const char last = value.back();
    if (last == 'K' || last == 'M') {
        factor = last == 'K' ? 1024 : 1048576;
        digits.remove_suffix(1);
    } else if (last < '0' || last > '9') {
        return false;
    }
    std::int32_t number = 0;
    if (!strToInt(digits, number)) return false;
    // Kept at full width: a large K or M value must not wrap round into a
    // negative limit that no message could pass.
    limit = static_cast<std::int64_t>(number) * factor;
    return true;
}

bool matchAddresses(const TextList& patterns, const AddressList& addresses, const AddressRecord*& matched)
{
    for (const AddressRecord& record : addresses) {
        if (recordMatches(patterns, record)) {
            matched = &record;
            return true;
        }
    }
    return false;
}

bool matchAddresses(const TextList& patterns, const AddressView& addresses, const AddressRecord*& matched)
{
    for (const AddressRecord* record : addresses) {
        if (record != nullptr && recordMatches(patterns, *record)) {
            matched = record;
            return true;
        }
    }
    return false;
}

void routeMessage(MessageContext& context)
{
    RoutePass pass;
    startPass(pass, context);
    readRouteFile(pass, context);
    endPass(pass, context);
}

}  // namespace qp
