// Tests of the choice of senders and recipients and the default domain.
#include "message/recipients.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "tests/common/scoped_config.hpp"
#include "config/main_config.hpp"

namespace qp {
namespace {

// Fills the header slots and the optional given lists of a MessageContext, has the senders and
// recipients chosen from them, and checks the result as comma-joined text, so order counts too.
// The Qualify tests go one step further and have a domain added to bare sender addresses. That
// domain comes from the LOCALS entries of the configuration, which the fixture fills before each
// test.
std::string addresses(const AddressList& list)
{
    std::string out;
    for (const AddressRecord& r : list) out += (out.empty() ? "" : ",") + r.address.str();
    return out;
}

// A null given list leaves the context's pointer unset, while "" points it at an empty list. An
// empty list must count as not given, which the last row checks.
struct ChoiceCase {
    const char* label;
    // The order of the pairs is only the order of filling. One row lists CC first and still
    // expects its address last.
    std::vector<std::pair<HeaderKind, const char*>> headers;
    const char* givenSenders;     // nullptr: none given
    const char* givenRecipients;  // nullptr: none given
    const char* senders;
    const char* recipients;
    bool recipientsGiven;
};

// For senders a non-empty given list wins, then Resent-From, then From. For recipients a non-empty
// given list wins, then Resent-To alone; otherwise X-Deliver-To, Received, To and CC are joined in
// that order. If nothing is found, "unknown@unknown" stands in.
const ChoiceCase kChoiceCases[] = {
    {"nothing anywhere", {}, nullptr, nullptr, "unknown@unknown", "unknown@unknown", false},
    {"From and To", {{HeaderKind::from, "f@x"}, {HeaderKind::to, "t@x, u@x"}}, nullptr, nullptr, "f@x", "t@x,u@x",
     false},
    {"Resent-From wins over From", {{HeaderKind::from, "f@x"}, {HeaderKind::resentFrom, "rf@x"}}, nullptr, nullptr,
     "rf@x", "unknown@unknown", false},
    {"Reply-To never a sender", {{HeaderKind::replyTo, "r@x"}}, nullptr, nullptr, "unknown@unknown",
     "unknown@unknown", false},
    {"Resent-To alone wins",
     {{HeaderKind::resentTo, "rt@x"}, {HeaderKind::to, "t@x"}, {HeaderKind::xDeliverTo, "xd@x"}}, nullptr, nullptr,
     "unknown@unknown", "rt@x", false},
    {"the other recipient headers in order",
     {{HeaderKind::cc, "c@x"}, {HeaderKind::to, "t@x"}, {HeaderKind::received, "for@x"},
      {HeaderKind::xDeliverTo, "xd@x"}},
     nullptr, nullptr, "unknown@unknown", "xd@x,for@x,t@x,c@x", false},
    {"CC alone", {{HeaderKind::cc, "c@x"}}, nullptr, nullptr, "unknown@unknown", "c@x", false},
    {"given lists win", {{HeaderKind::from, "f@x"}, {HeaderKind::to, "t@x"}}, "g@x", "r1@x, r2@x", "g@x",
     "r1@x,r2@x", true},
    {"given lists that are empty", {{HeaderKind::from, "f@x"}, {HeaderKind::to, "t@x"}}, "", "", "f@x", "t@x",
     false},
};

TEST(BuildSenderAndRecipients, Precedence)
{
    for (const ChoiceCase& c : kChoiceCases) {
        MessageContext context;
        for (const auto& [kind, text] : c.headers) parseAddressList(context.header(kind).addresses, text);
        // Declared outside the conditions below because the context stores only their addresses;
        // they must still exist when buildSenderAndRecipients reads them.
        AddressList givenSenders;
        AddressList givenRecipients;
        if (c.givenSenders != nullptr) {
            parseAddressList(givenSenders, c.givenSenders);
            context.givenSenders = &givenSenders;
        }
        if (c.givenRecipients != nullptr) {
            parseAddressList(givenRecipients, c.givenRecipients);
            context.givenRecipients = &givenRecipients;
        }
        buildSenderAndRecipients(context);
        EXPECT_EQ(addresses(context.senders), c.senders) << c.label;
        EXPECT_EQ(addresses(context.recipients), c.recipients) << c.label;
        EXPECT_EQ(context.recipientsGiven, c.recipientsGiven) << c.label;
        // Own copies: the header slots and the given lists are untouched.
        if (!context.senders.empty() && !givenSenders.empty()) {
            // Compares the places of the records, not their text: both lists read "g@x" in the row
            // that gets here, so only different addresses in memory prove a copy.
            EXPECT_NE(&context.senders.front(), &givenSenders.front()) << c.label;
        }
    }
}

// A context whose headers hold the given addresses, analysed and qualified.
MessageContext qualified(std::initializer_list<std::pair<HeaderKind, std::string>> headers)
{
    MessageContext context;
    for (const auto& [kind, text] : headers) parseAddressList(context.header(kind).addresses, text);
    // From here on the senders are copies of the header addresses, so the next call has to
    // complete both places, and the tests look at both.
    buildSenderAndRecipients(context);
    qualifyFirstAddresses(context);
    return context;
}

// Works with two LOCALS entries, so that the tests can tell the first one from just any entry.
class Qualify : public ::testing::Test {
protected:
    void SetUp() override
    {
        listAddString(config_->locals, "home.example");
        listAddString(config_->locals, "other.example");
    }

    // A member, so that it lives as long as the test body. The functions under test take no
    // configuration argument, yet they see the entries added through it.
    test::ScopedMainConfig config_;
};

TEST_F(Qualify, FirstSenderAndFirstSenderHeaderAddresses)
{
    // Only the first address of the senders, of From and of Reply-To gets the domain: "second" and
    // "r2" stay bare, and so does "rcpt", because recipients are not completed here.
    const MessageContext context = qualified(
        {{HeaderKind::from, "postmaster, second"}, {HeaderKind::replyTo, "reply, r2"}, {HeaderKind::to, "rcpt"}});
    EXPECT_EQ(addresses(context.senders), "postmaster@home.example,second");
    EXPECT_EQ(addresses(context.header(HeaderKind::from).addresses), "postmaster@home.example,second");
    EXPECT_EQ(addresses(context.header(HeaderKind::replyTo).addresses), "reply@home.example,r2");
    EXPECT_EQ(addresses(context.recipients), "rcpt");
    EXPECT_EQ(addresses(context.header(HeaderKind::to).addresses), "rcpt");
}

TEST_F(Qualify, ResentFromTakesThePlaceOfFromAndReplyTo)
{
    // With Resent-From present, "me" and "you" stay bare although each is the first address in its
    // header.
    const MessageContext context =
        qualified({{HeaderKind::resentFrom, "boss"}, {HeaderKind::from, "me"}, {HeaderKind::replyTo, "you"}});
    EXPECT_EQ(addresses(context.senders), "boss@home.example");
    EXPECT_EQ(addresses(context.header(HeaderKind::resentFrom).addresses), "boss@home.example");
    EXPECT_EQ(addresses(context.header(HeaderKind::from).addresses), "me");
    EXPECT_EQ(addresses(context.header(HeaderKind::replyTo).addresses), "you");
}

TEST_F(Qualify, QualifiedAndFallbackAddressesUnchangedAndLongOnesCut)
{
    EXPECT_EQ(addresses(qualified({}).senders), "unknown@unknown");

    const MessageContext longOne = qualified({{HeaderKind::from, std::string(250, 's')}});
    // 250 letters plus the 13 characters of "@home.example" would make 263. The cut at 255 keeps
    // five of them, "@home".
    EXPECT_EQ(longOne.senders.front().address, std::string(250, 's') + "@home");
}

TEST_F(Qualify, FirstLocalsEntryAndItsFallback)
{
    // The argument is ignored as long as LOCALS has an entry.
    EXPECT_EQ(firstLocalsEntry("localhost"), "home.example");
    EXPECT_EQ(firstLocalsEntry(""), "home.example");

    // Without LOCALS entries the caller's fallback stands in: "localhost"
    // for the default domain of the first senders.
    config_->locals.clear();
    EXPECT_EQ(firstLocalsEntry("localhost"), "localhost");
    // An empty fallback comes back empty, so a caller can tell that LOCALS has no entry.
    EXPECT_EQ(firstLocalsEntry(""), "");
    // Has to follow the clear() above, since the domain is looked up while the context is being
    // qualified.
    const MessageContext context = qualified({{HeaderKind::from, "postmaster"}, {HeaderKind::replyTo, "reply"}});
    EXPECT_EQ(addresses(context.senders), "postmaster@localhost");
    EXPECT_EQ(addresses(context.header(HeaderKind::from).addresses), "postmaster@localhost");
    EXPECT_EQ(addresses(context.header(HeaderKind::replyTo).addresses), "reply@localhost");
}

}  // namespace
}  // namespace qp
