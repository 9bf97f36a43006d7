// The rule tests: FROM and TO patterns against address lists and views,
// and SIZE values.
#include "route/rule_tests.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/scoped_config.hpp"
#include "config/main_config.hpp"
#include "route/route.hpp"

namespace qp {
namespace {

// ---------------------------------------------------------------------------
// matchAddresses

struct MatchCase {
    const char* name;
    // Patterns are compared as given, with no change to upper case here; that is why the
    // lower-case entries in the table match no letters.
    std::vector<std::string> patterns;   // as the pass hands them over
    std::vector<std::string> addresses;  // in list order
    const char* expected;                // the matched address, or nullptr
};

class MatchTest : public ::testing::Test {
protected:
    // host2 goes in first because the first entry is the default domain for an address without
    // "@". config_ is already constructed when this body runs, so the entries land in the fresh
    // configuration.
    MatchTest()
    {
        listAddString(config_->locals, "host2");
        listAddString(config_->locals, "*.corp.example");
    }

    test::ScopedMainConfig config_;
};

TEST_F(MatchTest, PatternsAgainstAddresses)
{
    // LOCALS stands for the configured domains, and *.corp.example covers mail.corp.example but
    // not corp.example itself. A bare HOST1 matches that domain alone, not sub.host1. Where
    // several addresses could match, the order of addresses decides: with patterns *@Y, *@X and
    // addresses a@x, b@y the result is a@x.
    const MatchCase cases[] = {
        {"localsAnyLocalDomain", {"LOCALS"}, {"joe@else.where", "Ann@Mail.Corp.Example"}, "Ann@Mail.Corp.Example"},
        {"localsFirstEntry", {"LOCALS"}, {"joe@HOST2"}, "joe@HOST2"},
        {"localsTakesAddressWithoutAt", {"LOCALS"}, {"joe"}, "joe"},
        {"localsNotOtherDomain", {"LOCALS"}, {"joe@host3", "joe@corp.example"}, nullptr},
        {"localPartAtLocals", {"JOHN@LOCALS"}, {"jim@host2", "John@Sub.Corp.Example"}, "John@Sub.Corp.Example"},
        {"localPartAtLocalsOtherDomain", {"JOHN@LOCALS"}, {"john@host9"}, nullptr},
        {"addressWithoutAtIsInDefaultDomain", {"CARL@HOST2"}, {"carl"}, "carl"},
        {"bareDomainAnyLocalPart", {"HOST1"}, {"x@sub.host1", "Joe@Host1"}, "Joe@Host1"},
        {"subdomainsOnly", {"*.HOST1"}, {"x@host1", "y@mail.host1"}, "y@mail.host1"},
        {"localPartPrefix", {"ADM*@*"}, {"root@a", "Admin@b"}, "Admin@b"},
        {"firstAddressWinsOverPatternOrder", {"*@Y", "*@X"}, {"a@x", "b@y"}, "a@x"},
        {"emptyPatternsNeverMatch", {}, {"a@x"}, nullptr},
        {"starMatchesAll", {"*"}, {"a@x"}, "a@x"},
        {"lowerCasePatternNeverMatchesLetters", {"joe@host1"}, {"joe@host1"}, nullptr},
        {"upperCasePatternFromList", {"JOE@HOST1"}, {"joe@host1"}, "joe@host1"},
        {"localsOnlyInUpperCase", {"*@locals"}, {"joe@host2"}, nullptr},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        TextList patterns;
        for (const std::string& p : c.patterns) listAddString(patterns, p);
        AddressList addresses;
        AddressView view;
        // The view holds pointers to the records in addresses, so both overloads search the same
        // records.
        for (const std::string& a : c.addresses) view.push_back(&addresses.add(AddressRecord{a, "", 0, false}));

        const AddressRecord* matched = nullptr;
        const bool found = matchAddresses(patterns, addresses, matched);
        const AddressRecord* matchedInView = nullptr;
        EXPECT_EQ(matchAddresses(patterns, view, matchedInView), found);
        // Has to be an ASSERT: matched is dereferenced below when an address is expected.
        ASSERT_EQ(found, c.expected != nullptr);
        if (!found) continue;
        EXPECT_EQ(matched->address, c.expected);
        // Compares pointers, so both overloads must give the same record and not just an equal
        // address.
        EXPECT_EQ(matchedInView, matched);
    }
}

// ---------------------------------------------------------------------------
// SIZE values

TEST(SizeLimit, Values)
{
    struct SizeCase {
        const char* value;
        std::optional<std::int64_t> limit;  // nullopt: rejected
    };
    // K multiplies by 1024 and M by 1048576, in either letter case for K, and $ starts a
    // hexadecimal number: $10 is 16. "*" gives 0, the value that lifts the limit. 3000000K is
    // 3,072,000,000, beyond a signed 32-bit number.
    const SizeCase cases[] = {
        {"*", 0},
        {"0", 0},
        {"1234", 1234},
        {"10K", 10240},
        {"10k", 10240},
        {"2M", 2097152},
        {"$10", 16},
        {"3000000K", 3072000000LL},  // no wrap into a negative limit
        {"10KB", std::nullopt},
        {"K", std::nullopt},
        {"12 K", 12288},  // the number may end in blanks
        {"1.5M", std::nullopt},
        {"big", std::nullopt},
        {"99999999999", std::nullopt},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.value);
        // No case expects -7, so it shows that a rejected value leaves the caller's limit as it
        // was.
        std::int64_t limit = -7;
        const bool ok = parseSizeLimit(c.value, limit);
        ASSERT_EQ(ok, c.limit.has_value());
        EXPECT_EQ(limit, ok ? *c.limit : -7);
    }
}

}  // namespace
}  // namespace qp
