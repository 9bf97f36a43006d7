/*
 * Checks what the platform layer reports about the running process: environment variables, the
 * path of its program, the local time, a millisecond counter and the process id. The environment
 * test changes the real environment of the process, so it sets names of its own and unsets them at
 * the end. The other tests compare with the system's answers or with plain ranges, as the exact
 * values differ from run to run.
 */
#include "platform/platform.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qp::platform {
namespace {

TEST(EnvironmentValue, MatchesNamesIgnoringCaseWithTheExactNameFirst)
{
    ::setenv("QpTestEtc", "/etc/quillpost", 1);
    ::setenv("QPTESTBOTH", "upper", 1);
    ::setenv("QpTestBoth", "mixed", 1);
    ::setenv("QPTESTEMPTY", "", 1);

    std::string value;
    EXPECT_TRUE(environmentValue("QPTESTETC", value));
    EXPECT_EQ(value, "/etc/quillpost");
    // These two names differ only in case, so a search that took the first case-blind match could
    // return the other one's value.
    EXPECT_TRUE(environmentValue("QPTESTBOTH", value));
    EXPECT_EQ(value, "upper");
    EXPECT_TRUE(environmentValue("QpTestBoth", value));
    EXPECT_EQ(value, "mixed");
    EXPECT_TRUE(environmentValue("qptestempty", value));
    EXPECT_EQ(value, "");

    // A failed lookup must leave the output as it was, whereas a variable set to nothing counts as
    // found.
    value = "unchanged";
    EXPECT_FALSE(environmentValue("QPTESTNOTSET", value));
    EXPECT_FALSE(environmentValue("", value));
    EXPECT_FALSE(environmentValue("QPTESTET", value));   // a prefix is not a match
    EXPECT_EQ(value, "unchanged");

    for (const char* name : {"QpTestEtc", "QPTESTBOTH", "QpTestBoth", "QPTESTEMPTY"}) ::unsetenv(name);
}

TEST(ExecutablePath, NamesTheRunningProgram)
{
    const std::string path = executablePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    EXPECT_EQ(::access(path.c_str(), X_OK), 0);
    // Ties the test to its binary: the path of the program must contain this name.
    EXPECT_NE(path.find("platform_tests"), std::string::npos);
}

TEST(Time, LocalDateTimeIsPlausibleAndSleepPauses)
{
    const DateTime now = localDateTime();
    EXPECT_GE(now.year, 2024);
    EXPECT_TRUE(now.month >= 1 && now.month <= 12);
    EXPECT_TRUE(now.day >= 1 && now.day <= 31);
    EXPECT_TRUE(now.weekday >= 0 && now.weekday <= 6);
    EXPECT_TRUE(now.hours >= 0 && now.hours <= 23);
    EXPECT_TRUE(now.hundredths >= 0 && now.hundredths <= 99);

    const std::uint32_t before = millisecondCounter();
    sleepMilliseconds(20);
    // The unsigned difference survives a wrap of the 32-bit counter: from 0xFFFFFFF6 to 0x0000000A
    // is still 20.
    EXPECT_GE(millisecondCounter() - before, 20u);
    EXPECT_EQ(processId(), static_cast<std::uint32_t>(::getpid()));
}

}  // namespace
}  // namespace qp::platform
