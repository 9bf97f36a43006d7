// Tests of the system helpers: unique files, external programs, the
// program directory, system error texts and the random generator.
#include "support/system.hpp"

#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "support/str255.hpp"
#include "support/text.hpp"
#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

// Exercises the system helpers against real files, real child processes and the process-wide
// random generator. Tests that must predict file names seed the generator, draw the names, then
// seed again with the same number so that makeUniqueFileIn meets the same sequence. Tests of
// runProgram write small shell scripts into a temporary directory, start them and compare the
// result number or the arguments the script recorded. The generator, the seam, the umask and the
// environment are shared by the whole process, so a test that changes one of the last three puts
// it back.
constexpr std::uint32_t kNameRange = 100000000;

// The candidate names makeUniqueFileIn will try after seedRandomWith(seed).
std::vector<std::string> candidates(std::uint64_t seed, int count, const std::string& ext)
{
    // The draws below advance the generator, so a caller has to seed again before the call under
    // test. The prediction holds only while the helper makes one draw from the same range for each
    // attempt.
    seedRandomWith(seed);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back(intToStr(randomBelow(kNameRange)).str() + ext);
    return names;
}

TEST(MakeUniqueFile, SkipsNamesThatExistAndLeavesThemAlone)
{
    TempDir dir;
    const std::uint64_t seed = 20240601;
    // Names 0 to 19 are put on disk and name 20 stays free, so the twenty-first attempt is the one
    // that has to succeed.
    const std::vector<std::string> taken = candidates(seed, 21, ".MSG");
    for (int i = 0; i < 20; ++i) writeFile(dir / taken[i], "owned by someone else " + std::to_string(i));

    seedRandomWith(seed);
    Str255 name;
    platform::File file;
    ASSERT_EQ(makeUniqueFileIn(Str255(dir.path() + "/"), ".MSG", name, file), platform::kNoError);
    EXPECT_EQ(name, dir.path() + "/" + taken[20]);
    EXPECT_EQ(readFile(name.str()), "");
    for (int i = 0; i < 20; ++i) EXPECT_EQ(readFile(dir / taken[i]), "owned by someone else " + std::to_string(i));
    EXPECT_EQ(listDirectory(dir.path()).size(), 21u);
}

TEST(MakeUniqueFile, AfterEveryAttemptFailsItReportsTheFailureAndTouchesNothing)
{
    TempDir dir;
    const std::uint64_t seed = 77;
    // One name for each attempt the helper makes: with all 256 occupied, the last attempt fails
    // too.
    const std::vector<std::string> taken = candidates(seed, 256, "");
    for (const std::string& candidate : taken) writeFile(dir / candidate, "keep");

    seedRandomWith(seed);
    Str255 name;
    platform::File file;
    ASSERT_EQ(makeUniqueFileIn(Str255(dir.path() + "\\"), "", name, file), platform::kFileExists);
    // The name holds the last candidate tried, even on failure. It keeps the caller's backslash,
    // although the files were created through the ordinary path.
    EXPECT_EQ(name, dir.path() + "\\" + taken.back());
    // Draws can repeat within the 256, so the directory is compared with the number of distinct
    // names.
    const std::set<std::string> unique(taken.begin(), taken.end());
    EXPECT_EQ(listDirectory(dir.path()).size(), unique.size());
    for (const std::string& candidate : taken) EXPECT_EQ(readFile(dir / candidate), "keep");
}

// 1 to 8 decimal digits without a leading zero, then `ext`.
bool isUniqueName(const std::string& base, const std::string& ext)
{
    // The length test comes first because the subtraction would wrap for a base shorter than
    // `ext`; with equal lengths it rejects a name without digits.
    if (base.size() <= ext.size() || base.substr(base.size() - ext.size()) != ext) return false;
    const std::string digits = base.substr(0, base.size() - ext.size());
    // Eight digits suffice because the largest draw is 99999999. A lone "0" passes, "07" does not.
    if (digits.size() > 8 || (digits.size() > 1 && digits[0] == '0')) return false;
    return digits.find_first_not_of("0123456789") == std::string::npos;
}

TEST(MakeUniqueFile, NewNamesAreDecimalAndDistinct)
{
    TempDir dir;
    seedRandom();
    std::set<std::string> names;
    for (int i = 0; i < 200; ++i) {
        Str255 name;
        platform::File file;
        ASSERT_EQ(makeUniqueFileIn(Str255(dir.path() + "/"), ".IDX", name, file), platform::kNoError);
        const std::string prefix = dir.path() + "/";
        ASSERT_EQ(name.str().substr(0, prefix.size()), prefix);
        const std::string base = name.str().substr(prefix.size());
        EXPECT_TRUE(isUniqueName(base, ".IDX")) << base;
        EXPECT_TRUE(names.insert(base).second) << base;
    }
    // The set iterates in sorted order, so this also relies on listDirectory returning its names
    // sorted.
    EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>(names.begin(), names.end()));
}

// The seam of the swap test: the fresh name is replaced by a link to a file
// outside the tree, as another local user could do in that moment.
std::string swapTarget;
// The callback receives only the name, so the target comes from swapTarget, which must be set
// beforehand. The unlink has to come first, since symlink fails on a name that exists.
void swapForLink(const Str255& name)
{
    ::unlink(name.str().c_str());
    (void)::symlink(swapTarget.c_str(), name.str().c_str());
}

TEST(MakeUniqueFile, ANameSwappedForALinkAfterCreationChangesNothingOutside)
{
    TempDir dir;
    TempDir outside;
    swapTarget = outside / "precious";
    writeFile(swapTarget, "root's own file\n");
    setUniqueFileSeam(swapForLink);
    Str255 name;
    platform::File file;
    const ErrorCode rc = makeUniqueFileIn(Str255(dir.path() + "/"), ".MSG", name, file);
    // Cleared before the assertion, because a failing ASSERT_EQ leaves the test at once and the
    // callback would stay active for later tests.
    setUniqueFileSeam(nullptr);
    ASSERT_EQ(rc, platform::kNoError);
    // The caller writes through the descriptor it was handed: into the file
    // it created, which no longer has a name, never through the link.
    ASSERT_EQ(file.writeAll("the message\r\n", 13), platform::kNoError);
    ASSERT_EQ(file.close(), platform::kNoError);
    EXPECT_EQ(readFile(swapTarget), "root's own file\n");
    struct stat info {};
    // lstat looks at the link itself, where stat would follow it. This confirms that the swap
    // really took place.
    ASSERT_EQ(::lstat(name.str().c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
}

TEST(MakeUniqueFile, PrivateUnderEveryUmask)
{
    // A file created with mode 0666 would end up as 0666 under the first mask and 0644 under the
    // second, so neither mask can hide a mode that is too wide.
    for (const mode_t mask : {mode_t{000}, mode_t{022}}) {
        SCOPED_TRACE(mask);
        TempDir dir;
        const mode_t saved = ::umask(mask);
        Str255 name;
        platform::File file;
        // The result is kept and asserted only after the umask is restored, so a failure cannot
        // leak the mask into other tests.
        const ErrorCode rc = makeUniqueFileIn(Str255(dir.path() + "/"), "", name, file);
        ::umask(saved);
        ASSERT_EQ(rc, platform::kNoError);
        struct stat info {};
        ASSERT_EQ(::stat(name.str().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
}

TEST(MakeUniqueFile, MissingDirectoryIsPathNotFound)
{
    TempDir dir;
    Str255 name("unchanged");
    platform::File file;
    EXPECT_EQ(makeUniqueFileIn(Str255(dir.path() + "/nowhere/"), ".MSG", name, file), platform::kPathNotFound);
    // Unlike the case where the attempts run out, a missing directory leaves the caller's name as
    // it was.
    EXPECT_EQ(name, "unchanged");
    EXPECT_TRUE(listDirectory(dir.path()).empty());
}

// Sets or removes an environment variable for one test and puts the old
// value back afterwards.
class EnvironmentGuard {
public:
    EnvironmentGuard(const char* name, const std::optional<std::string>& value) : name_(name)
    {
        // The value is copied into a string before the change below, since setenv and unsetenv may
        // invalidate the pointer getenv returned.
        if (const char* old = getenv(name)) old_ = old;
        // No value and an empty value differ: std::nullopt removes the variable, an empty string
        // leaves it set but empty.
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    // Runs on every way out of the scope, including the early return of a failed ASSERT.
    ~EnvironmentGuard()
    {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the guard; string literals do.
    const char* name_;
    std::optional<std::string> old_;
};

void writeScript(const std::string& path, const std::string& body, bool executable)
{
    writeFile(path, body);
    // ASSERT_EQ returns from this helper only; the calling test goes on after a failure here.
    ASSERT_EQ(chmod(path.c_str(), executable ? 0755 : 0644), 0);
}

// A script that writes each of its arguments on a line of `out`.
std::string recorderScript(const std::string& out)
{
    // The first redirection creates or empties the file, so a run without arguments still leaves
    // one to read. The quoted "$@" keeps each argument whole, and an empty one becomes a blank
    // line.
    return "#!/bin/sh\n: > '" + out + "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + out + "'; done\n";
}

// An empty line is kept as an empty string: "a\n\n" gives "a" and "". Without that, an empty
// argument would vanish from the comparison.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

TEST(RunProgram, ResultsOfDirectStarts)
{
    TempDir dir;
    writeScript(dir / "ok.exe", "#!/bin/sh\nexit 0\n", true);
    // The mixed case of .EXE and .Com shows that the extension is matched without regard to case.
    writeScript(dir / "one.EXE", "#!/bin/sh\nexit 1\n", true);
    writeScript(dir / "seven.Com", "#!/bin/sh\nexit 7\n", true);
    // An interpreter that cannot start shows that these never go through it.
    EnvironmentGuard comspec("COMSPEC", dir / "no-such-interpreter.exe");
    // A nonzero exit code is expected with 65536 added, so 7 becomes 65543, while a program that
    // cannot be started gives the plain platform error number.
    const struct {
        const char* name;
        std::string program;
        std::uint32_t result;
    } cases[] = {
        {"exit code 0", dir / "ok.exe", 0},
        {"exit code 1", dir / "one.EXE", 65537},
        {"exit code 7 through .Com", dir / "seven.Com", 65543},
        {"missing program file", dir / "missing.exe", platform::errorNumber(platform::kFileNotFound)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runProgram(Str255(c.program), {}), c.result) << c.name;
    }
}

TEST(RunProgram, DirectStartPassesWordsUnchanged)
{
    TempDir dir;
    const std::string out = dir / "args.txt";
    writeScript(dir / "record.exe", recorderScript(out), true);
    // The last word is empty and must still arrive as an argument of its own.
    const std::vector<std::string> words = {"-f", "Anna Smith <anna@example.org>", ""};
    EXPECT_EQ(runProgram(Str255(dir / "record.exe"), words), 0u);
    EXPECT_EQ(lines(readFile(out)), words);
}

TEST(RunProgram, ScriptRunsThroughTheBuiltInInterpreterWithoutAShell)
{
    TempDir dir;
    const std::string out = dir / "args.txt";
    // Neither executable nor a known format: the interpreter runs it as a
    // shell script, but the words themselves are never read by a shell.
    writeScript(dir / "deliver.sh", recorderScript(out), false);
    EnvironmentGuard comspec("COMSPEC", std::nullopt);
    // A shell reading these words would change them or act on them: strip quotes, run the touch
    // commands, or expand the asterisk and $HOME.
    const std::vector<std::string> words = {
        "one",
        "two words",
        "say \"hi\" 'there'",
        "$(touch " + dir.path() + "/pwned)",
        "`touch " + dir.path() + "/pwned2`",
        "x; touch " + dir.path() + "/pwned3",
        "*",
        "$HOME",
    };
    EXPECT_EQ(runProgram(Str255(dir / "deliver.sh"), words), 0u);
    EXPECT_EQ(lines(readFile(out)), words);
    for (const char* trap : {"pwned", "pwned2", "pwned3"}) EXPECT_FALSE(fileExists(dir / trap)) << trap;
}

TEST(RunProgram, InterpreterResults)
{
    TempDir dir;
    writeScript(dir / "three.sh", "exit 3\n", false);
    writeScript(dir / "zero.cmd", "exit 0\n", true);
    const struct {
        const char* name;
        std::optional<std::string> comspec;
        std::string program;
        std::uint32_t result;
    } cases[] = {
        {"script exit code", std::nullopt, dir / "three.sh", 65539},
        {"empty COMSPEC means CMD.EXE", std::string(), dir / "zero.cmd", 0},
        {"COMSPEC named CMD.EXE", std::string("C:\\OS2\\CMD.EXE"), dir / "three.sh", 65539},
        // The interpreter starts but cannot find the program: its exit code 1.
        {"missing script", std::nullopt, dir / "missing.cmd", 65537},
        {"interpreter itself missing", dir / "nothere", dir / "zero.cmd", platform::errorNumber(platform::kFileNotFound)},
    };
    for (const auto& c : cases) {
        // Built inside the loop, so the old COMSPEC is back before the next case sets its own.
        EnvironmentGuard comspec("COMSPEC", c.comspec);
        EXPECT_EQ(runProgram(Str255(c.program), {}), c.result) << c.name;
    }
}

TEST(RunProgram, OtherInterpreterGetsSlashCProgramAndWords)
{
    TempDir dir;
    const std::string out = dir / "interpreter-args.txt";
    // The recorder itself plays the interpreter, so notify.cmd need not exist; only the arguments
    // handed over matter.
    writeScript(dir / "myshell", recorderScript(out), true);
    EnvironmentGuard comspec("COMSPEC", dir / "myshell");
    EXPECT_EQ(runProgram(Str255("notify.cmd"), {"a b", "c"}), 0u);
    EXPECT_EQ(lines(readFile(out)), (std::vector<std::string>{"/C", "notify.cmd", "a b", "c"}));
}

TEST(ProgramDirectory, IsTheExecutablesDirectoryWithItsSeparator)
{
    char path[PATH_MAX] = {};
    // readlink adds no terminating zero, so the string below is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    ASSERT_GT(length, 0);
    std::string expected(path, static_cast<std::size_t>(length));
    // Cuts after the last slash: "/a/b/test" becomes "/a/b/".
    expected.erase(expected.rfind('/') + 1);
    EXPECT_EQ(programDirectory().str(), expected);
}

TEST(SystemMessageText, KnownCodesAndTheFallback)
{
    const std::string notFound = systemMessageText(platform::kFileNotFound).str();
    // Three characters mean at least one of text before the final "\r\n", and keep the substr
    // below in range.
    ASSERT_GE(notFound.size(), 3u);
    EXPECT_EQ(notFound.substr(notFound.size() - 2), "\r\n");

    const ErrorCode unknown = static_cast<ErrorCode>(61234);
    // Makes sure the platform has no text for this code; otherwise the fallback would not be
    // reached.
    ASSERT_TRUE(platform::errorText(unknown).empty());
    EXPECT_EQ(systemMessageText(unknown).str(),
              " <!!!> Error = 61234\r\n\r\nNo help is available for the message ID number requested.\r\n");
}

TEST(Random, SeededSequencesAndRange)
{
    const std::vector<std::string> first = candidates(5, 50, "");
    EXPECT_EQ(candidates(5, 50, ""), first);
    EXPECT_NE(candidates(6, 50, ""), first);

    seedRandom();
    int hits[10] = {};
    for (int i = 0; i < 10000; ++i) {
        const std::uint32_t value = randomBelow(10);
        // Must stop the test before the value is used as an index into the ten counters.
        ASSERT_LT(value, 10u);
        ++hits[value];
    }
    // For an even spread the standard deviation is 30, so 700 lies ten deviations below the mean
    // and chance alone will practically never fail this.
    for (const int count : hits) EXPECT_GT(count, 700);  // expected 1000 each
    EXPECT_EQ(randomBelow(1), 0u);
    // No number lies below 0, so an empty range is defined to give 0.
    EXPECT_EQ(randomBelow(0), 0u);
}

}  // namespace
}  // namespace qp::test
