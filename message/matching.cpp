// matching.cpp - splitting, wildcard matching and alias rewriting.
#include "message/matching.hpp"

#include "support/text.hpp"

namespace qp {

// Splits addresses, tests wildcard patterns and rewrites address records in place through alias
// groups. Both applyAliases overloads pass their records to rewriteRecord, which tries the words
// of the groups in order; a group's first word is the target that its other words turn into. The
// record's rewritten flag carries over between calls, so a later call with other groups leaves a
// changed record alone.
bool splitAddress(std::string_view text, Str255& localPart, Str255& domain)
{
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos) {
        localPart.clear();
        domain = text;
        return false;
    }
    localPart = text.substr(0, at);
    domain = text.substr(at + 1);
    return true;
}

bool wildcardMatch(std::string_view pattern, std::string_view text)
{
    if (pattern.find('*') == std::string_view::npos) return pattern.empty() || pattern == text;
    if (pattern == "*") return true;
    // A leading star is tested first, so in "*ab*" the last star is literal text that the address
    // must end with.
    if (pattern.front() == '*') {
        const std::string_view tail = pattern.substr(1);
        return tail.size() <= text.size() && text.ends_with(tail);
    }
    if (pattern.back() == '*') {
        const std::string_view head = pattern.substr(0, pattern.size() - 1);
        return head.size() <= text.size() && text.starts_with(head);
    }
    return false;  // a "*" inside the pattern is no wildcard and matches nothing
}

namespace {

AddressRecord& recordAt(AddressList& list, std::size_t index)
{
    return list.at(index);
}
AddressRecord& recordAt(AddressView& list, std::size_t index)
{
    return *list[index];
}

bool wordMatches(std::string_view word, const AddressRecord& record)
{
    if (!word.empty() && word.front() == '@') {
        Str255 localPart;
        Str255 domain;
        // Without this exit an address with no "@", such as "bob", would come back as domain "bob"
        // and match the word "@bob".
        if (!splitAddress(record.address.view(), localPart, domain)) return false;
        return equalsUpper((Str255("@") + domain.view()).view(), word);
    }
    return equalsUpper(record.address.view(), word);
}

// The group word that rewrites the record and its group's target, or null:
// the first word of any group that matches it, unless that word is the
// target itself (an address already in its target form stays as it is, and
// no later group is asked about it).
const std::string* rewritingWord(const AliasGroups& groups, const AddressRecord& record, const std::string*& target)
{
    if (record.rewritten) return nullptr;
    for (const AliasGroup& group : groups) {
        if (group.empty()) continue;
        bool first = true;
        for (const std::string& word : group) {
            const bool isTarget = first;
            first = false;
            if (!wordMatches(word, record)) continue;
            if (isTarget) return nullptr;
            target = &group.front();
            return &word;
        }
    }
    return nullptr;
}

// Rewrites one record through the first group word that matches it.
bool rewriteRecord(const AliasGroups& groups, AddressRecord& record)
{
    const std::string* target = nullptr;
    const std::string* word = rewritingWord(groups, record, target);
    if (word == nullptr) return false;
    if (word->front() == '@') {
        Str255 localPart;
        Str255 domain;
        // wordMatches found an "@" in the address: the split succeeds.
        (void)splitAddress(record.address.view(), localPart, domain);
        record.address = localPart + *target;
    } else {
        record.address = *target;
    }
    record.rewritten = true;
    return true;
}

bool wouldRewrite(const AliasGroups& groups, const AddressRecord& record)
{
    const std::string* target = nullptr;
    return rewritingWord(groups, record, target) != nullptr;
}

// The records are walked without being kept; only one that is rewritten is
// made to stay (a header of a million addresses of which one is an alias
// costs one chunk of records).
template <typename Records>
bool applyAliasesTo(const AliasGroups& groups, Records& list)
{
    if (groups.empty()) return false;
    bool changed = false;
    const auto rewrites = [&groups](const AddressRecord& record) { return wouldRewrite(groups, record); };
    for (std::size_t index = list.findIf(0, rewrites); index < list.size(); index = list.findIf(index + 1, rewrites)) {
        changed = rewriteRecord(groups, recordAt(list, index)) || changed;
    }
    return changed;
}

}  // namespace

bool applyAliases(const AliasGroups& groups, AddressList& list)
{
    return applyAliasesTo(groups, list);
}

bool applyAliases(const AliasGroups& groups, AddressView& list)
{
    return applyAliasesTo(groups, list);
}

void applyAliasesToHeaders(MessageContext& context, const AliasGroups& groups)
{
    for (HeaderKind kind : {HeaderKind::to, HeaderKind::cc, HeaderKind::resentTo, HeaderKind::xDeliverTo}) {
        HeaderSlot& slot = context.header(kind);
        // An unchanged slot keeps whatever flags it had; they are only ever raised here.
        if (!applyAliases(groups, slot.addresses)) continue;
        slot.rewrite = true;
        context.headersChanged = true;
    }
}

}  // namespace qp
