// matching.hpp - address matching and alias rewriting.
//
// splitAddress and wildcardMatch are the tests the route rules rest on;
// applyAliases rewrites address records through alias groups (a record is
// rewritten at most once in its life). Called by the processing cycle with
// the main configuration's groups and by the route ALIAS action with a
// rule's. Nothing here fails: the predicates answer with a bool, and
// applyAliases says whether it changed anything.
#pragma once

#include <string_view>

#include "config/list_file.hpp"
#include "message/message_context.hpp"

namespace qp {

// Splits at the first "@"; without one, false with an empty local part and
// the whole text as the domain.
bool splitAddress(std::string_view text, Str255& localPart, Str255& domain);
// One "*" at one end of the pattern is a wildcard; the empty pattern matches
// everything. Byte for byte: callers upper-case both sides.
[[nodiscard]] bool wildcardMatch(std::string_view pattern, std::string_view text);

// True when this call rewrote at least one record.
[[nodiscard]] bool applyAliases(const AliasGroups& groups, AddressList& list);
[[nodiscard]] bool applyAliases(const AliasGroups& groups, AddressView& list);
// To:, CC:, Resent-To:, X-Deliver-To:; marks the slots it changed.
void applyAliasesToHeaders(MessageContext& context, const AliasGroups& groups);

}  // namespace qp
