// Tests of address splitting, wildcard matching and alias rewriting.
#include "message/matching.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace qp {
namespace {

// Drives the matching functions with tables of literal cases and a few small scenarios. In the
// alias tests, groupsOf builds the groups, parseAddressList fills a list, the rewrite changes its
// records in place, and describe turns the list back into text. Comparing that text checks the
// order, the addresses and the rewritten flags together. Records keep their flag between calls, so
// a test that wants a clean start needs a new list.
struct WildcardCase {
    const char* pattern;
    const char* text;
    bool matches;
};

// A star in front stands for any run of characters, even none, and the rest must be the literal
// end of the text: "**" takes "X*" but not "X". A star at the end accepts any tail. In the middle
// it matches nothing here, not even the identical "A*B". Letter case counts.
const WildcardCase kWildcardCases[] = {
    {"", "", true},
    {"", "ANY@THING", true},
    {"*", "", true},
    {"*", "ANY", true},
    {"A@B", "A@B", true},
    {"A@B", "A@BC", false},
    {"*.RU", "MAIL.RU", true},
    {"*.RU", ".RU", true},
    {"*.RU", "RU", false},
    {"USER*", "USER", true},
    {"USER*", "USERS", true},
    {"USER*", "USE", false},
    {"A*B", "AB", false},
    {"A*B", "A*B", false},
    {"*A*", "BA*", true},
    {"*A*", "BA", false},
    {"*.ru", "MAIL.RU", false},
    {"**", "X*", true},
    {"**", "X", false},
};

TEST(WildcardMatch, Cases)
{
    for (const WildcardCase& c : kWildcardCases) {
        // The quotes keep an empty pattern or text visible in a failure message.
        EXPECT_EQ(wildcardMatch(c.pattern, c.text), c.matches) << "'" << c.pattern << "' vs '" << c.text << "'";
    }
}

TEST(SplitAddress, Cases)
{
    struct Case {
        const char* text;
        bool found;
        const char* local;
        const char* domain;
    };
    // The first @ divides: "a@b@c" gives "a" and "b@c". Without an @ the result is false and the
    // whole text lands in the domain, not in the local part.
    const Case cases[] = {
        {"a@b@c", true, "a", "b@c"},
        {"abc", false, "", "abc"},
        {"@dom", true, "", "dom"},
        {"user@", true, "user", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        // Both outputs start with leftover text, so a row that expects an empty part fails if
        // splitAddress leaves the old value standing.
        Str255 local = "old";
        Str255 domain = "old";
        EXPECT_EQ(splitAddress(c.text, local, domain), c.found) << c.text;
        EXPECT_EQ(local, c.local) << c.text;
        EXPECT_EQ(domain, c.domain) << c.text;
    }
}

// The first word of each inner list is what addresses are rewritten to, and the later words are
// what they are rewritten from.
AliasGroups groupsOf(std::initializer_list<std::initializer_list<std::string>> definitions)
{
    AliasGroups groups;
    for (const auto& words : definitions) {
        AliasGroup group;
        for (const std::string& word : words) listAddString(group, word);
        groups.add(std::move(group));
    }
    return groups;
}

std::string describe(const AddressList& list)
{
    std::string out;
    for (const AddressRecord& r : list) {
        out += (out.empty() ? "" : ",") + r.address.str();
        if (r.rewritten) out += "*";
    }
    return out;
}

// The return value of applyAliases is expected separately from the stars, so both ways of
// reporting a rewrite are checked.
struct AliasCase {
    const char* label;
    const char* addresses;
    const char* expected;  // rewritten records marked "*"
    bool changed;
};

TEST(ApplyAliases, Cases)
{
    const AliasGroups groups = groupsOf({
        {"admin", "root", "postmaster"},
        {"@new.example", "@old.example"},
        {"other", "root", "@new.example"},
    });
    const AliasCase cases[] = {
        {"alternative in any case", "Root", "admin*", true},
        {"target itself stays, no later group", "ADMIN", "ADMIN", false},
        {"domain alternative keeps the local part", "Joe@OLD.example", "Joe@new.example*", true},
        {"domain target stays", "joe@new.example", "joe@new.example", false},
        {"no match", "nobody@else", "nobody@else", false},
        {"no @ never matches a domain word", "old.example", "old.example", false},
        {"only some records change", "a@b, postmaster, x@old.example", "a@b,admin*,x@new.example*", true},
    };
    for (const AliasCase& c : cases) {
        // A new list for each row, since a record once rewritten is passed over by later calls.
        AddressList list;
        parseAddressList(list, c.addresses);
        EXPECT_EQ(applyAliases(groups, list), c.changed) << c.label;
        EXPECT_EQ(describe(list), c.expected) << c.label;
    }
}

TEST(ApplyAliases, RewrittenRecordsAreNeverRewrittenAgain)
{
    AddressList list;
    parseAddressList(list, "root");
    // Leaves "admin" flagged as rewritten. Without the flag the next call would turn it into
    // "boss".
    EXPECT_TRUE(applyAliases(groupsOf({{"admin", "root"}}), list));
    // A route rule's groups that would match the new address change nothing.
    EXPECT_FALSE(applyAliases(groupsOf({{"boss", "admin"}}), list));
    EXPECT_EQ(describe(list), "admin*");
}

TEST(ApplyAliases, FirstGroupInOrderWins)
{
    AddressList list;
    parseAddressList(list, "shared");
    EXPECT_TRUE(applyAliases(groupsOf({{"one", "shared"}, {"two", "shared"}}), list));
    EXPECT_EQ(describe(list), "one*");
}

TEST(ApplyAliases, ViewRewritesTheRecordsItPointsAt)
{
    AddressList list;
    parseAddressList(list, "a@b, root");
    // The view points at the second record, "root", inside the list, so the list must outlive it
    // and the change shows up in the list itself.
    AddressView view{&*(++list.begin())};
    EXPECT_TRUE(applyAliases(groupsOf({{"admin", "root"}}), view));
    EXPECT_EQ(describe(list), "a@b,admin*");
}

TEST(ApplyAliases, DomainRewriteCutAt255)
{
    AddressList list;
    parseAddressList(list, std::string(200, 'u') + "@old");
    EXPECT_TRUE(applyAliases(groupsOf({{"@" + std::string(100, 'n'), "@old"}}), list));
    // The full result would be 200 + 1 + 100 = 301 characters. The cut at 255 leaves room for 54
    // of the 100 domain letters.
    EXPECT_EQ(list.front().address, std::string(200, 'u') + "@" + std::string(54, 'n'));
}

TEST(ApplyAliasesToHeaders, MarksOnlyTheSlotsItChanged)
{
    const AliasGroups groups = groupsOf({{"admin", "root"}});
    MessageContext context;
    // "root" stands in four slots, but only To and X-Deliver-To may change; From and Received must
    // keep it.
    parseAddressList(context.header(HeaderKind::to).addresses, "root, a@b");
    parseAddressList(context.header(HeaderKind::cc).addresses, "c@d");
    parseAddressList(context.header(HeaderKind::resentTo).addresses, "admin");
    parseAddressList(context.header(HeaderKind::xDeliverTo).addresses, "root");
    parseAddressList(context.header(HeaderKind::from).addresses, "root");
    parseAddressList(context.header(HeaderKind::received).addresses, "root");
    context.header(HeaderKind::cc).rewrite = true;  // set earlier: kept

    applyAliasesToHeaders(context, groups);
    EXPECT_TRUE(context.headersChanged);
    EXPECT_TRUE(context.header(HeaderKind::to).rewrite);
    EXPECT_TRUE(context.header(HeaderKind::cc).rewrite);
    // Resent-To already holds the target "admin", so nothing is rewritten and its slot stays
    // unmarked.
    EXPECT_FALSE(context.header(HeaderKind::resentTo).rewrite);
    EXPECT_TRUE(context.header(HeaderKind::xDeliverTo).rewrite);
    EXPECT_EQ(describe(context.header(HeaderKind::to).addresses), "admin*,a@b");
    EXPECT_EQ(describe(context.header(HeaderKind::from).addresses), "root");
    EXPECT_EQ(describe(context.header(HeaderKind::received).addresses), "root");

    // Needs a second context, because headersChanged is already true in the first one.
    MessageContext untouched;
    parseAddressList(untouched.header(HeaderKind::to).addresses, "a@b");
    applyAliasesToHeaders(untouched, groups);
    EXPECT_FALSE(untouched.headersChanged);
    EXPECT_FALSE(untouched.header(HeaderKind::to).rewrite);
}

}  // namespace
}  // namespace qp
