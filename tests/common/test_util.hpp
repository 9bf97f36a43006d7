// test_util.hpp - temporary directory trees, files and runs of the binary.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"

namespace qp::platform {

// Test messages show an error code as its number.
inline std::ostream& operator<<(std::ostream& out, ErrorCode code) { return out << errorNumber(code); }

}  // namespace qp::platform

namespace qp::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + relative
    std::string operator/(const std::string& relative) const;

private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
void makeDirectory(const std::string& path);
// The bytes of tests/<folder>/golden/<name> in the source tree.
std::string goldenFile(const std::string& folder, const std::string& name);

// The date and time that open every log record: "DD/MM/YYYY HH:MM:SS ".
inline constexpr std::size_t kLogStampSize = 20;
// Whether `text` begins with a log stamp: digits where the digits go, the
// separators as written.
bool startsWithLogStamp(std::string_view text);

// The records of a log file without their stamps, one per CR LF line; none
// when the file does not exist. A line without a well-formed stamp is kept
// whole behind "<no stamp> ", so that no comparison passes over it.
std::vector<std::string> logRecords(const std::string& path);

// The version banner the programs print, and the banner lines (banner and
// an empty line, each ending in CR LF) that open every report on standard
// output.
inline constexpr std::string_view kVersionBanner = "Quillpost Version 0.5.0a";
std::string bannerLines();

// Standard input read from the file at `path`, or from the descriptor `fd`
// (which the object closes), while the object lives; then the test's own
// standard input again. Throws (failing the test) when it cannot.
class StandardInputFrom {
public:
    explicit StandardInputFrom(const std::string& path);
    explicit StandardInputFrom(int fd);
    ~StandardInputFrom();
    StandardInputFrom(const StandardInputFrom&) = delete;
    StandardInputFrom& operator=(const StandardInputFrom&) = delete;

private:
    int saved_;
};

// Fatal reports go to standard output; death tests match standard error.
// Called inside the dying child, it makes standard output a copy of it.
void withOutputOnStderr();

// The text with a..z upper-cased, as the programs show message file names.
std::string upperAscii(std::string text);

// Names in a directory, sorted, without "." and "..".
std::vector<std::string> listDirectory(const std::string& path);

// Every entry below `root` by its path relative to it: a file with its
// bytes, a directory as "<dir>", a symbolic link as "<link>" (never
// followed). Two snapshots compare equal only when nothing was added,
// removed or changed.
std::map<std::string, std::string> treeSnapshot(const std::string& root);

// A retry pause that returns at once, for tests that make a delivery retry.
void noPause(std::uint32_t milliseconds);

// CI=true: a test that cannot run here must fail instead of skipping.
bool runningInCi();

// Ends the test as skipped with the reason; under CI=true as failed.
#define QP_SKIP_OR_FAIL(reason)                                                                \
    do {                                                                                       \
        if (::qp::test::runningInCi()) GTEST_FAIL() << "cannot run under CI: " << (reason);    \
        GTEST_SKIP() << (reason);                                                              \
    } while (false)

struct RunResult {
    int exitCode = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

struct RunOptions {
    std::string cwd;                            // empty: the current directory
    std::map<std::string, std::string> env;     // added to a minimal environment (PATH, HOME)
    std::string input;                          // standard input
    bool inheritEnvironment = false;            // start from the whole environment instead
};

// Options for a run in the directory `cwd`, with `input` on standard input.
RunOptions inDirectory(const std::string& cwd, const std::string& input = "");

// Runs a program with the arguments (argv[0] is `program`).
RunResult run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});
// Runs the quillpost binary under test.
RunResult runQuillpost(const std::vector<std::string>& args, const RunOptions& options = {});

// Writes all of `bytes` to `fd` (as far as the reader takes them), then
// closes it. For a thread that feeds a child's standard input.
void feedAndClose(int fd, const std::string& bytes);

struct StartOptions {
    std::string cwd;          // empty: the current directory
    int input = -1;           // the child's standard input; -1: the test's own
    bool keepOutput = false;  // false: standard output goes to /dev/null
    bool keepErrors = false;  // false: standard error goes to /dev/null
};

// Starts the quillpost binary in a child process without waiting for it;
// -1 when no child could be made. A child that cannot change into `cwd`
// exits with 126, one that cannot start the binary with 127.
pid_t startQuillpost(const std::vector<std::string>& args, const StartOptions& options = {});
// Starts `count` child processes of the test itself; child i runs body(i)
// and exits with 0. Throws when a child cannot be made.
std::vector<pid_t> startChildren(int count, const std::function<void(int)>& body);
// Waits for the child (again after a signal) and returns its wait status.
int waitForChild(pid_t pid);
// Waits for every child; true when each exited with code 0.
bool allExitedWithZero(const std::vector<pid_t>& pids);

// The CR LF usage text, as the binary prints it: the banner lines, then an
// independent copy of the usage lines, so that a change of the program's
// text shows.
std::string usageText();

}  // namespace qp::test
