/*
 * Runs real child programs through startProgram and checks the returned error code, the child's
 * exit code and the files the child leaves behind. Starts naming CMD.EXE take "/C", a command and
 * its words, and go through the interpreter emulation; other names are started directly. Scripts
 * live in a fresh temporary directory per test and write their arguments to a file, so word
 * boundaries can be compared exactly. Some tests change the environment or the current directory
 * of the whole test process, so these must be put back before the next test runs.
 */
#include "platform/platform.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"

namespace qp::platform {
namespace {

// Writes each argument after the first on a line of its own into the file the
// first names, then ends with the exit code given in EXITCODE (default 0).
constexpr const char* kEchoScript =
    "out=$1\n"
    "shift\n"
    "for word in \"$@\"; do printf '%s\\n' \"$word\"; done > \"$out\"\n"
    "exit ${EXITCODE:-0}\n";

// Builds the script body with or without an interpreter line, so a case can choose whether the
// kernel can execute the file by itself. The mode is set by chmod after writing because a mode
// given at creation would be reduced by the umask.
void writeScript(const std::string& path, bool shebang, mode_t mode)
{
    test::writeFile(path, std::string(shebang ? "#!/bin/sh\n" : "") + kEchoScript);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

class StartProgramTest : public ::testing::Test {
protected:
    test::TempDir dir;
};

TEST_F(StartProgramTest, InterpreterPassesEveryWordWholeToTheScript)
{
    // The script is created as filter.cmd but called as FILTER.CMD with a backslash, so the
    // interpreter has to resolve the name in any letter case. The last three words would create
    // files or expand to file names if a shell parsed them again.
    writeScript(dir / "filter.cmd", true, 0755);
    const std::string out = dir / "out.txt";
    const std::vector<std::string> words = {
        "/C", dir.path() + "\\FILTER.CMD", out, "joe@host", "Joe \"Q\" Public <joe@host>",
        "$(touch " + dir.path() + "/pwned)", "a; touch " + dir.path() + "/pwned2", "*",
    };
    for (const char* interpreter : {"CMD.EXE", "c:\\os2\\cmd.exe", "cmd"}) {
        std::uint32_t exitCode = 99;
        ASSERT_EQ(startProgram(interpreter, words, exitCode), kNoError) << interpreter;
        EXPECT_EQ(exitCode, 0u) << interpreter;
        EXPECT_EQ(test::readFile(out), "joe@host\nJoe \"Q\" Public <joe@host>\n$(touch " + dir.path() +
                                           "/pwned)\na; touch " + dir.path() + "/pwned2\n*\n")
            << interpreter;
    }
    EXPECT_FALSE(test::fileExists(dir / "pwned"));
    EXPECT_FALSE(test::fileExists(dir / "pwned2"));
}

TEST_F(StartProgramTest, InterpreterRunsScriptsThatCannotBeExecutedThroughTheShell)
{
    // A direct exec of these files would fail, for lack of permission, of a format the kernel
    // knows, or of both. The interpreter must then hand the file to the shell, and the words must
    // still arrive unsplit.
    struct Case {
        const char* name;
        bool shebang;
        mode_t mode;
    };
    const Case cases[] = {
        {"no execute permission", true, 0644},
        {"no executable format", false, 0755},
        {"neither", false, 0600},
    };
    const std::string out = dir / "out.txt";
    for (const Case& c : cases) {
        writeScript(dir / "script", c.shebang, c.mode);
        std::uint32_t exitCode = 99;
        ASSERT_EQ(startProgram("CMD.EXE", {"/C", dir / "script", out, "one word"}, exitCode), kNoError) << c.name;
        EXPECT_EQ(exitCode, 0u) << c.name;
        EXPECT_EQ(test::readFile(out), "one word\n") << c.name;
    }
}

TEST_F(StartProgramTest, ExitCodesComeBack)
{
    // The script takes its exit code from EXITCODE, which reaches it through the environment the
    // child inherits from this process.
    writeScript(dir / "fail.cmd", true, 0755);
    ::setenv("EXITCODE", "7", 1);
    std::uint32_t exitCode = 0;
    EXPECT_EQ(startProgram("CMD.EXE", {"/C", dir / "fail.cmd", dir / "out"}, exitCode), kNoError);
    EXPECT_EQ(exitCode, 7u);
    ::unsetenv("EXITCODE");

    EXPECT_EQ(startProgram("/bin/sh", {"-c", "exit 3"}, exitCode), kNoError);
    EXPECT_EQ(exitCode, 3u);
    EXPECT_EQ(startProgram("/bin/sh", {"-c", "kill -9 $$"}, exitCode), kNoError);
    // A child ended by a signal has no exit code of its own; 128 plus the signal number is
    // reported, so signal 9 gives 137.
    EXPECT_EQ(exitCode, 128u + 9u);
}

TEST_F(StartProgramTest, MissingProgramsAreReported)
{
    // The value 99 is a marker: a start that fails must leave exitCode untouched. A missing file
    // in an existing directory and a missing directory give different errors.
    std::uint32_t exitCode = 99;
    EXPECT_EQ(startProgram(dir / "missing.exe", {}, exitCode), kFileNotFound);
    EXPECT_EQ(startProgram(dir / "nodir/missing.exe", {}, exitCode), kPathNotFound);
    EXPECT_EQ(exitCode, 99u);

    // The interpreter answers an unknown command with exit code 1.
    EXPECT_EQ(startProgram("CMD.EXE", {"/C", dir / "missing.cmd", "x"}, exitCode), kNoError);
    EXPECT_EQ(exitCode, 1u);
    EXPECT_EQ(startProgram("CMD.EXE", {"/C", "quillpost-no-such-command"}, exitCode), kNoError);
    EXPECT_EQ(exitCode, 1u);
    EXPECT_EQ(startProgram("CMD.EXE", {"/C"}, exitCode), kNoError);
    EXPECT_EQ(exitCode, 1u);
}

TEST_F(StartProgramTest, DirectStartOfAFileThatIsNoProgramFails)
{
    // Unlike the interpreter, a direct start has no fallback to the shell. An execute bit on plain
    // text gives kNotExecutable, while a file without the bit and a directory both give
    // kAccessDenied.
    test::writeFile(dir / "text.exe", "plain text\n");
    ASSERT_EQ(::chmod((dir / "text.exe").c_str(), 0755), 0);
    test::writeFile(dir / "locked.exe", "#!/bin/sh\n");
    ASSERT_EQ(::chmod((dir / "locked.exe").c_str(), 0644), 0);
    std::uint32_t exitCode = 0;
    EXPECT_EQ(startProgram(dir / "text.exe", {}, exitCode), kNotExecutable);
    EXPECT_EQ(startProgram(dir / "locked.exe", {}, exitCode), kAccessDenied);
    EXPECT_EQ(startProgram(dir.path(), {}, exitCode), kAccessDenied);
}

TEST_F(StartProgramTest, InterpreterLooksInTheCurrentDirectoryThenAlongPath)
{
    test::makeDirectory(dir / "bin");
    test::makeDirectory(dir / "work");
    writeScript(dir / "bin/qptool", true, 0755);
    // The two qplocal files differ in what they write. The one in the current directory writes
    // "local"; the one on PATH, called with no words after the output name, would leave an empty
    // file.
    test::writeFile(dir / "work/qplocal", "printf 'local\\n' > \"$1\"\n");
    writeScript(dir / "bin/qplocal", true, 0755);

    const char* savedPath = ::getenv("PATH");
    // The value is copied because the pointer from getenv may no longer be valid once setenv
    // changes PATH.
    const std::string oldPath = savedPath ? savedPath : "";
    char savedCwd[4096];
    ASSERT_NE(::getcwd(savedCwd, sizeof savedCwd), nullptr);
    ::setenv("PATH", ("/nonexistent:" + dir.path() + "/bin:" + oldPath).c_str(), 1);
    ASSERT_EQ(::chdir((dir / "work").c_str()), 0);

    const std::string out = dir / "out.txt";
    std::uint32_t exitCode = 99;
    EXPECT_EQ(startProgram("CMD.EXE", {"/C", "QPTOOL", out, "from path"}, exitCode), kNoError);
    EXPECT_EQ(exitCode, 0u);
    EXPECT_EQ(test::readFile(out), "from path\n");
    EXPECT_EQ(startProgram("CMD.EXE", {"/C", "qplocal", out}, exitCode), kNoError);
    EXPECT_EQ(exitCode, 0u);
    EXPECT_EQ(test::readFile(out), "local\n");

    ASSERT_EQ(::chdir(savedCwd), 0);
    ::setenv("PATH", oldPath.c_str(), 1);
}

TEST_F(StartProgramTest, ChildInheritsNoOpenFile)
{
    const std::string secret = dir / "mailbox.secret";
    File held;
    ASSERT_EQ(openFile(secret, OpenAction::openOrCreate, {Access::writeOnly, Share::denyNone}, held), kNoError);
    const std::string listing = dir / "fds.txt";
    std::uint32_t exitCode = 99;
    // With sh -c, the first word after the command text becomes $0, here the listing path. The
    // shell lists its own descriptor table, where the file still held open by the parent must not
    // appear.
    ASSERT_EQ(startProgram("/bin/sh", {"-c", "ls -l /proc/$$/fd > \"$0\"", listing}, exitCode), kNoError);
    EXPECT_EQ(exitCode, 0u);
    EXPECT_EQ(test::readFile(listing).find("mailbox.secret"), std::string::npos);
}

}  // namespace
}  // namespace qp::platform
