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

// --version, --help and -h, for each program: the answer on standard
// output, exit code 0, and no configuration read, even where a
// QUILLPST.CFG lies in the current folder (a run would read it and wait on
// standard input), even after options and a section, and in any letter case.
TEST(Usage, VersionAndHelpReadNothing)
{
    struct Program {
        const char* binary;
        const char* helpStart;
    } programs[] = {
        {QUILLPOST_BINARY, "Usage: quillpost [-k]"},
        {QUILLPOST_MDA_BINARY, "Usage: quillpost-mda [-k]"},
        {QUILLPOST_TRACE_BINARY, "Usage: quillpost-trace "},
    };
    const std::vector<std::vector<std::string>> versions = {{"--version"}, {"-n", "--VERSION"}, {"inbound", "--version"}};
    const std::vector<std::vector<std::string>> helps = {{"--help"}, {"-h"}, {"-H", "inbound"}, {"-k", "--help", "x"}};
    for (const Program& program : programs) {
        SCOPED_TRACE(program.binary);
        TempDir dir;
        // Broken, and a route file that would deliver: any reading of the
        // configuration shows.
        writeFile(dir / "QUILLPST.CFG", "NOSUCHKEY = 1\r\n");
        for (const auto& args : versions) {
            const RunResult result = run(program.binary, args, inDirectory(dir.path(), "From: a@b\r\n\r\nx\r\n"));
            EXPECT_EQ(result.exitCode, 0);
            EXPECT_EQ(result.out, std::string(kVersionBanner) + "\n");
            EXPECT_EQ(result.err, "");
        }
        for (const auto& args : helps) {
            const RunResult result = run(program.binary, args, inDirectory(dir.path()));
            EXPECT_EQ(result.exitCode, 0);
            EXPECT_TRUE(result.out.starts_with(program.helpStart)) << result.out;
            EXPECT_NE(result.out.find("--version"), std::string::npos);
            EXPECT_EQ(result.err, "");
        }
        EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"QUILLPST.CFG"});
    }
    // As the value of an option the word is that value: -s --help is a
    // subject, and the run goes on to the configuration.
    TempDir dir;
    writeFile(dir / "QUILLPST.CFG", "NOSUCHKEY = 1\r\n");
    const RunResult subject = runQuillpost({"-s", "--help", "inbound"}, inDirectory(dir.path()));
    EXPECT_EQ(subject.exitCode, 3);
    EXPECT_NE(subject.out.find("Config file QUILLPST.CFG - error in line 1"), std::string::npos) << subject.out;
}

// quillpost-mda writes nothing to standard output but the answers above:
// the usage text of an unusable command line goes to standard error.
TEST(Usage, QuillpostMdaShowsItsUsageOnStandardError)
{
    TempDir dir;
    const RunResult result = run(QUILLPOST_MDA_BINARY, {"-t"}, inDirectory(dir.path()));
    EXPECT_EQ(result.exitCode, 64);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, usageText());
}

}  // namespace
}  // namespace qp::test
