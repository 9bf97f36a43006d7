// Fuzz target: the address parsers, splitting, wildcard matching and alias
// rewriting over arbitrary text.
//
// The input is used whole as one text (parseAddressList keeps its first 255
// bytes), as header value lines split at LF (of any total length), and as a
// pattern (its first line) matched against the rest. Properties every parse
// must keep are checked; a violation aborts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/text.hpp"
#include "message/address.hpp"
#include "message/matching.hpp"

namespace {

void check(bool condition)
{
    if (!condition) std::abort();
}

void checkRecords(const qp::AddressList& list, bool atSignAllowed)
{
    for (const qp::AddressRecord& record : list) {
        check(!record.address.empty());
        if (!atSignAllowed) check(record.address.view() != "@");
        check(record.form <= (qp::angleBrackets | qp::hasName | qp::nameFollows));
        if ((record.form & qp::hasName) == 0) check(record.name.empty());
        if ((record.form & qp::nameFollows) != 0) check((record.form & qp::hasName) != 0);
        check(!record.rewritten);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    qp::AddressList single;
    qp::parseAddressList(single, input);
    checkRecords(single, false);

    qp::TextList lines;
    std::size_t total = 0;
    for (std::size_t start = 0; start <= input.size();) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        qp::listAddString(lines, input.substr(start, end - start));
        total += end - start;
        start = end + 1;
    }
    qp::AddressList folded;
    qp::parseAddressLines(folded, lines, total);
    checkRecords(folded, true);
    check(lines.empty() || total == 0);

    const std::size_t newline = input.find('\n');
    const std::string_view pattern = input.substr(0, newline == std::string_view::npos ? input.size() : newline);
    const std::string_view text = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
    const bool matched = qp::wildcardMatch(pattern, text);
    if (pattern.empty() || pattern == "*") check(matched);

    qp::Str255 local;
    qp::Str255 domain;
    if (qp::splitAddress(text, local, domain)) check(local.size() + domain.size() + 1 <= text.size());

    // Alias groups made of the words of the pattern line, applied to what
    // the value lines gave.
    qp::AliasGroups groups;
    qp::AliasGroup group;
    qp::Str255 rest = qp::Str255(pattern);
    qp::Str255 word;
    while (qp::nextWord(rest, word)) qp::listAddString(group, word.view());
    if (!group.empty()) groups.add(std::move(group));
    const bool changed = qp::applyAliases(groups, folded);
    bool anyRewritten = false;
    for (const qp::AddressRecord& record : folded) anyRewritten = anyRewritten || record.rewritten;
    check(changed == anyRewritten);
    check(!qp::applyAliases(groups, folded));  // a record is rewritten once only
    return 0;
}
