#include "route/rule_tests.hpp"

#include <cstdint>
#include <string_view>

#include "support/text.hpp"
#include "config/main_config.hpp"
#include "message/matching.hpp"
#include "message/recipients.hpp"
#include "route/route.hpp"

namespace qp {

namespace {

// The first pattern that matches one address, or null.
const std::string* matchingPattern(const TextList& patterns, const AddressRecord& record)
{
    const TextList& locals = mainConfig().locals;
    const Str255 address = upperStr(record.address);
    Str255 local;
    Str255 domain;
    if (!splitAddress(address, local, domain)) {
        // Both parts are set anew here, so nothing a failed split may have left in them reaches
        // the match.
        local = address;
        domain = upperStr(routeDefaultDomain());
    }
    for (const std::string& pattern : patterns) {
        Str255 patternLocal;
        Str255 patternDomain;
        // A pattern without "@" is a domain alone: its empty local part
        // matches every local part.
        (void)splitAddress(pattern, patternLocal, patternDomain);
        if (!wildcardMatch(patternLocal, local)) continue;
        // The local part has matched by now. LOCALS needs one entry to fit the domain; if none
        // does, the next pattern is tried.
        if (patternDomain != "LOCALS") {
            if (wildcardMatch(patternDomain, domain)) return &pattern;
            continue;
        }
        for (const std::string& entry : locals) {
            if (wildcardMatch(upperStr(entry), domain)) return &pattern;
        }
    }
    return nullptr;
}

// The records of a list and of a view alike.
const AddressRecord* recordOf(const AddressRecord& record)
{
    return &record;
}
const AddressRecord* recordOf(const AddressRecord* record)
{
    return record;
}

// The records are walked without being kept (see AddressList::findIf);
// only the one that matched is made to stay, for the pointer.
template <typename Records>
const std::string* firstMatch(const TextList& patterns, const Records& records, const AddressRecord*& matched)
{
    const std::string* pattern = nullptr;
    const std::size_t index = records.findIf(
        0, [&](const AddressRecord& record) { return (pattern = matchingPattern(patterns, record)) != nullptr; });
    if (pattern != nullptr) matched = recordOf(records[index]);
    return pattern;
}

}  // namespace

Str255 routeDefaultDomain()
{
    return firstLocalsEntry("");
}

const std::string* firstMatchingPattern(const TextList& patterns, const AddressList& records,
                                        const AddressRecord*& matched)
{
    return firstMatch(patterns, records, matched);
}

const std::string* firstMatchingPattern(const TextList& patterns, const AddressView& records,
                                        const AddressRecord*& matched)
{
    return firstMatch(patterns, records, matched);
}

bool matchAddresses(const TextList& patterns, const AddressList& addresses, const AddressRecord*& matched)
{
    return firstMatch(patterns, addresses, matched) != nullptr;
}

bool matchAddresses(const TextList& patterns, const AddressView& addresses, const AddressRecord*& matched)
{
    return firstMatch(patterns, addresses, matched) != nullptr;
}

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
        // "64k" arrives here as "64K" and gives 64 * 1024 = 65536.
        factor = last == 'K' ? 1024 : 1048576;
        digits.remove_suffix(1);
    } else if (last < '0' || last > '9') {
        // "10KB" ends in B and is refused here.
        return false;
    }
    std::int32_t number = 0;
    if (!strToInt(digits, number)) return false;
    // Kept at full width: a large K or M value must not wrap round into a
    // negative limit that no message could pass.
    limit = static_cast<std::int64_t>(number) * factor;
    return true;
}

}  // namespace qp
