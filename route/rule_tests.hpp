// rule_tests.hpp - the address and SIZE tests of a route rule.
//
// A FROM or TO pattern is matched against an address upper-cased, local
// part and domain apart, with the wildcards of message/matching.hpp; the
// pattern domain LOCALS stands for every LOCALS entry, and an address
// without a domain is taken to be in routeDefaultDomain(). Called by the
// route pass; matchAddresses and parseSizeLimit (route/route.hpp) are
// defined here as well. Nothing here fails, reads a file or tells the
// pass's observer.
#pragma once

#include <string>

#include "message/address.hpp"
#include "support/str255.hpp"
#include "support/string_list.hpp"

namespace qp {

// The domain the route pass gives an address written without one: the first
// LOCALS entry, or empty when LOCALS is empty (the pass has no fallback, so
// such an address then stays as it is).
Str255 routeDefaultDomain();

// The first record of `records`, in list order, that any of `patterns`
// matches, and the first pattern that matches it; null, with `matched`
// unchanged, when none does. Null entries of a view are passed over.
const std::string* firstMatchingPattern(const TextList& patterns, const AddressList& records,
                                        const AddressRecord*& matched);
const std::string* firstMatchingPattern(const TextList& patterns, const AddressView& records,
                                        const AddressRecord*& matched);

}  // namespace qp
