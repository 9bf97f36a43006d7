// route.hpp - the route pass.
//
// routeMessage reads the route file anew, finds the section named by
// context.config, collects each rule's lines and decides the rule at its
// TARGET line: sender and recipient tests, route aliases and masquerading,
// the translation choice, the working copy, the size tests and the action.
// When no rule applied it reports "Destination unknown."; every pass ends
// with one log record unless logging is off for the cycle. Called by the
// processing cycle, once per pass. Errors in the route file end the run.
#pragma once

#include <cstdint>
#include <string_view>

#include "codepage/codepage.hpp"
#include "config/config_reader.hpp"
#include "config/list_file.hpp"
#include "message/address.hpp"
#include "message/message_context.hpp"
#include "support/str255.hpp"
#include "support/string_list.hpp"

namespace qp {

enum class RouteAction : std::uint8_t { none = 0, POP3, EXEC, SPOOL, SPOOL1, SPOOL2, SPOOL3, SENDSEM };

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
    const AddressRecord* matchedSender = nullptr;
    const AddressRecord* matchedRecipient = nullptr;
    Str255 currentFrom;
    Str255 currentTo;
    Str255 workingCopy;
    CodePage targetPage = 0;
    std::uint8_t translation = kNoTable;
    TextList targetNames;
};

void routeMessage(MessageContext& context);

// The rule test for FROM and TO: the first record of `addresses` (in list
// order) that any pattern matches.
bool matchAddresses(const TextList& patterns, const AddressList& addresses, const AddressRecord*& matched);
bool matchAddresses(const TextList& patterns, const AddressView& addresses, const AddressRecord*& matched);

// A SIZE value: a number of bytes, a number followed by K or M (any case), or
// "*" (0, no limit). False for anything else; `limit` is set only on success.
[[nodiscard]] bool parseSizeLimit(std::string_view text, std::int64_t& limit);

}  // namespace qp
