// The command line of quillpost-lmtp and the address its route passes see.
#include "driver/lmtp.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qp::test {
namespace {

// Builds the argv as main would get it, with a null entry that argc does not count. The program
// name is inserted first, since inserting it later would move the strings the pointers lead to.
// The caller's options object is filled in place.
bool parse(std::vector<std::string> words, LmtpOptions& options, std::string& problem)
{
    words.insert(words.begin(), "quillpost-lmtp");
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return parseLmtpOptions(static_cast<int>(words.size()), argv.data(), options, problem);
}

TEST(LmtpOptionsTest, EveryOptionAndTheDefaults)
{
    LmtpOptions options;
    std::string problem;
    ASSERT_TRUE(parse({"inbound"}, options, problem)) << problem;
    EXPECT_EQ(options.section, "inbound");
    EXPECT_EQ(options.limits.maxRecipients, 1000U);
    EXPECT_EQ(options.limits.maxMessageSize, 0U);
    EXPECT_EQ(options.idleSeconds, 300U);
    EXPECT_EQ(options.delimiters, "");

    ASSERT_TRUE(parse({"-c", "/etc/q/QUILLPST.CFG", "-d", "+-", "-r", "50", "-z", "10M", "-i", "30", "local"}, options,
                      problem))
        << problem;
    EXPECT_EQ(options.cfgName, "/etc/q/QUILLPST.CFG");
    EXPECT_EQ(options.delimiters, "+-");
    EXPECT_EQ(options.limits.maxRecipients, 50U);
    // The suffix M multiplies by 1024 * 1024, so 10M is 10485760 bytes.
    EXPECT_EQ(options.limits.maxMessageSize, 10U * 1024 * 1024);
    EXPECT_EQ(options.idleSeconds, 30U);
    EXPECT_EQ(options.section, "local");
}

TEST(LmtpOptionsTest, UnusableCommandLinesSayWhy)
{
    // Numbers must be digits within a range: 0 is refused for -r and -i, and so is 86401 for -i,
    // one second more than a day. Names of 256 bytes are refused and not cut, and a second section
    // name is an error.
    const std::vector<std::vector<std::string>> bad = {
        {}, {"-r", "0", "x"}, {"-r", "ten", "x"}, {"-z", "1G", "x"}, {"-i", "0", "x"}, {"-i", "86401", "x"},
        {"-q", "1", "x"}, {"x", "y"}, {"-c"}, {"-c", std::string(256, 'c'), "x"}, {std::string(256, 's')},
    };
    for (const std::vector<std::string>& words : bad) {
        LmtpOptions options;
        std::string problem;
        // The first case has no words at all, so words[0] may be read only after the check for
        // empty.
        EXPECT_FALSE(parse(words, options, problem)) << (words.empty() ? "" : words[0]);
        EXPECT_FALSE(problem.empty());
    }
}

// The cut is made at the first delimiter in front of the @: "anna+lists+x" becomes "anna". Any
// character of the set will do. An address stays whole if the cut would leave nothing before the
// @, or if its local part is quoted.
TEST(LmtpOptionsTest, TheDelimiterCutsTheExtensionOfTheLocalPartOnly)
{
    struct Case {
        const char* address;
        const char* delimiters;
        const char* routed;
    };
    for (const Case& c : std::vector<Case>{
             {"anna+lists@example.org", "+", "anna@example.org"},
             {"anna+lists+x@example.org", "+", "anna@example.org"},
             {"anna-lists@example.org", "+-", "anna@example.org"},
             {"anna+lists@example.org", "", "anna+lists@example.org"},
             {"anna@ex+ample.org", "+", "anna@ex+ample.org"},
             {"+lists@example.org", "+", "+lists@example.org"},
             {"anna+lists", "+", "anna"},
             {"\"a+b\"@x", "+", "\"a+b\"@x"},
         }) {
        EXPECT_EQ(routedRecipient(c.address, c.delimiters), c.routed) << c.address;
    }
}

}  // namespace
}  // namespace qp::test
