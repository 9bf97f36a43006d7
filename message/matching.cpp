// matching.cpp - splitting, wildcard matching and alias rewriting.
#include "message/matching.hpp"

#include "support/text.hpp"

namespace qp {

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

bool wordMatches(std::string_view word, const AddressRecord& record)
{
    if (!word.empty() && word.front() == '@') {
        Str255 localPart;
        Str255 domain;
        if (!splitAddress(record.address.view(), localPart, domain)) return false;
        return equalsUpper((Str255("@") + domain.view()).view(), word);
    }
    return equalsUpper(record.address.view(), word);
}

// Rewrites one record through the first group word that matches it.
bool rewriteRecord(const AliasGroups& groups, AddressRecord& record)
{
    if (record.rewritten) return false;
    for (const AliasGroup& group : groups) {
        if (group.empty()) continue;
        const std::string& target = group.front();
        bool first = true;
        for (const std::string& word : group) {
            const bool isTarget = first;
            first = false;
            if (!wordMatches(word, record)) continue;
            // An address already in its target form stays as it is, and no
            // later group is asked about it.
            if (isTarget) return false;
            if (word.front() == '@') {
                Str255 localPart;
                Str255 domain;
                // wordMatches found an "@" in the address: the split succeeds.
                (void)splitAddress(record.address.view(), localPart, domain);
                record.address = localPart + target;
            } else {
                record.address = target;
            }
            record.rewritten = true;
            return true;
        }
    }
    return false;
}

}  // namespace

bool applyAliases(const AliasGroups& groups, AddressList& list)
{
    bool changed = false;
    for (AddressRecord& record : list) changed = rewriteRecord(groups, record) || changed;
    return changed;
}

bool applyAliases(const AliasGroups& groups, AddressView& list)
{
    bool changed = false;
    for (AddressRecord* record : list) {
        if (record != nullptr) changed = rewriteRecord(groups, *record) || changed;
    }
    return changed;
}

void applyAliasesToHeaders(MessageContext& context, const AliasGroups& groups)
{
    for (HeaderKind kind : {HeaderKind::to, HeaderKind::cc, HeaderKind::resentTo, HeaderKind::xDeliverTo}) {
        HeaderSlot& slot = context.header(kind);
        if (!applyAliases(groups, slot.addresses)) continue;
        slot.rewrite = true;
        context.headersChanged = true;
    }
}

}  // namespace qp
