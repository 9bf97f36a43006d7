// The usage text: shown byte for byte, with exit code 1, for every command
// line that cannot be used; nothing else is written or created.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

TEST(Usage, UnusableCommandLines)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"noArguments", {}},
        {"toWithoutValue", {"inbound", "-t"}},
        {"rejectedEncoding", {"-e", "KOI8", "inbound", "msg.txt"}},
        {"thirdPositionalWithoutWeasel", {"inbound", "msg.txt", "addr.lst"}},
        {"weaselAfterThirdPositional", {"inbound", "msg.txt", "addr.lst", "-w"}},
        {"listWithoutFile", {"-l", "inbound"}},
        {"optionsButNoConfig", {"-k", "-n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const RunOptions options = inDirectory(dir.path());
        const RunResult result = runQuillpost(c.args, options);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, usageText());
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(listDirectory(dir.path()).empty());
    }
}

}  // namespace
}  // namespace qp::test
