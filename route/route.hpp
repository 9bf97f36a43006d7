// route.hpp - the route pass.
//
// routeMessage reads the route file anew, finds the section named by
// context.config, collects each rule's lines and decides the rule at its
// TARGET line: sender and recipient tests, route aliases and masquerading,
// the translation choice, the working copy, the size tests and the action.
// When no rule applied it reports "Destination unknown."; every pass ends
// with one log record unless logging is off for the cycle. Called by the
// processing cycle, once per pass. Errors in the route file end the run, as
// configuration errors (log/log.hpp, ConfigurationScope).
//
// The pass reaches the world only through its RouteEffects and tells its
// RouteObserver what it decides (route/effects.hpp): a real run has the real
// effects and no observer, a dry run effects that record.
#pragma once

#include <cstdint>
#include <string_view>

#include "codepage/codepage.hpp"
#include "config/config_reader.hpp"
#include "config/list_file.hpp"
#include "message/address.hpp"
#include "message/message_context.hpp"
#include "route/effects.hpp"
#include "support/str255.hpp"
#include "support/string_list.hpp"

namespace qp {

enum class RouteAction : std::uint8_t { none = 0, POP3, EXEC, SPOOL, SPOOL1, SPOOL2, SPOOL3, SENDSEM };

// The keyword of an action as written in a route file ("" for none).
std::string_view routeActionName(RouteAction action);

// The state of one route pass.
struct RoutePass {
    ConfigReader reader;
    Str255 key;
    Str255 value;
    TextList senderPatterns;
    TextList recipientPatterns;
    AliasGroups aliasGroups;
    Str255 masquerade;
    bool sectionFound = false;
    bool ruleOpen = false;
    RouteAction action = RouteAction::none;
    bool lastTargetApplied = false;
    bool anyApplied = false;
    Str255 destination;   // the first TARGET the pass applied, for the system log
    const AddressRecord* matchedSender = nullptr;
    const AddressRecord* matchedRecipient = nullptr;
    Str255 currentFrom;
    Str255 currentTo;
    // The working copy; it may be the message file itself (CopyUse::readOnly),
    // which is never deleted, and then a program gets a copy of its own.
    Str255 workingCopy;
    CodePage targetPage = ALT;
    TableNumber translation = kNoTable;
    TextList targetNames;

    // Where the pass acts and who watches it (never null / may be null).
    RouteEffects* effects = &realRouteEffects();
    RouteObserver* observer = nullptr;
    // The line of the first rule line since the last decided TARGET line;
    // 0 when none was read (for the observer).
    std::int32_t ruleFirstLine = 0;
    // Check mode: every section is read and checked, no rule is decided.
    bool wholeFile = false;
};

// One pass with the effects and observer set by setRouteEffects.
void routeMessage(MessageContext& context);
// One pass with the given effects and observer (null: none).
void routeMessage(MessageContext& context, RouteEffects& effects, RouteObserver* observer);

// The route file's name: MainConfig.routeFile, resolved when the main
// configuration is loaded.
const Str255& routeFileName();

// Reads the whole route file as a pass reads its selected section, every
// section alike: syntax and keys, ACTION, XLAT and SIZE values, and the list
// files of FROM, TO, ALIAS and POP3 TARGET lines. Decides no rule and acts on
// nothing. Ends the run at the first error with the text and line number a
// pass gives for it; returns the number of sections of a clean file.
std::int32_t checkRouteFile();

// The rule test for FROM and TO: the first record of `addresses` (in list
// order) that any pattern matches.
bool matchAddresses(const TextList& patterns, const AddressList& addresses, const AddressRecord*& matched);
bool matchAddresses(const TextList& patterns, const AddressView& addresses, const AddressRecord*& matched);

// A SIZE value: a number of bytes, a number followed by K or M (any case), or
// "*" (0, no limit). False for anything else; `limit` is set only on success.
[[nodiscard]] bool parseSizeLimit(std::string_view text, std::int64_t& limit);

}  // namespace qp
