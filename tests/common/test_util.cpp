/*
 * Gives the tests scratch directories, file and log readers, a replaceable standard input and
 * child processes. Children are made in two ways. run() spawns a program, feeds and drains its
 * three pipes at the same time, waits, and returns exit code and texts in one result.
 * startQuillpost() and startChildren() fork and return process ids at once, which the caller must
 * later pass to waitForChild() or allExitedWithZero(). Some helpers change state of the whole test
 * process: descriptors 0 and 1, and how SIGPIPE is handled.
 */
#include "tests/common/test_util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// The environment of this process as NAME=value strings ended by a null pointer; run() copies it
// when the caller asks to inherit.
extern char** environ;

namespace qp::test {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "quillpost-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer. If it fails, the
    // throw leaves no object, and the destructor has nothing to remove.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // With an error code remove_all reports failure without throwing; an exception leaving a
    // destructor would end the test process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::operator/(const std::string& relative) const
{
    return path_ + "/" + relative;
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream all;
    // An empty file inserts no characters and sets failbit on `all`, but str() still returns the
    // empty string.
    all << in.rdbuf();
    return all.str();
}

bool fileExists(const std::string& path)
{
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link whose target is gone still counts as
    // existing, and so does a directory.
    return ::lstat(path.c_str(), &info) == 0;
}

void makeDirectory(const std::string& path)
{
    // Missing parents are made too, and a directory that is already there is no error.
    std::filesystem::create_directories(path);
}

std::string goldenFile(const std::string& folder, const std::string& name)
{
    return readFile(std::string(QUILLPOST_SOURCE_DIR) + "/tests/" + folder + "/golden/" + name);
}

bool startsWithLogStamp(std::string_view text)
{
    // Matched by hand: std::regex does not build cleanly under the
    // sanitizer build.
    constexpr std::string_view kShape = "00/00/0000 00:00:00 ";
    // logRecords() cuts kLogStampSize characters off each stamped line, so the shape and that
    // constant must change together.
    static_assert(kShape.size() == kLogStampSize);
    if (text.size() < kShape.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // A '0' in the shape stands for any digit and ranges are not checked: "99/99/9999 99:99:99
        // " passes.
        if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) return false;
    }
    return true;
}

std::vector<std::string> logRecords(const std::string& path)
{
    std::vector<std::string> records;
    if (!fileExists(path)) return records;
    const std::string text = readFile(path);
    std::size_t start = 0;
    // Only text closed by CR LF becomes a record: "x\r\n\r\ny" gives "<no stamp> x" and "<no
    // stamp> ", and the unfinished "y" is left out.
    for (std::size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
        const std::string line = text.substr(start, end - start);
        records.push_back(startsWithLogStamp(line) ? line.substr(kLogStampSize) : "<no stamp> " + line);
        start = end + 2;
    }
    return records;
}

std::string bannerLines()
{
    return std::string(kVersionBanner) + "\r\n\r\n";
}

// A failed open reaches the other constructor as -1 and throws there.
StandardInputFrom::StandardInputFrom(const std::string& path)
    : StandardInputFrom(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
{
}

// The saved copy is close-on-exec, so started programs do not inherit it, while dup2 leaves
// descriptor 0 open for them.
StandardInputFrom::StandardInputFrom(int fd)
    : saved_(::fcntl(0, F_DUPFD_CLOEXEC, 0))
{
    // A failed step throws, which fails the test that asked for the input.
    if (saved_ < 0 || fd < 0 || ::dup2(fd, 0) != 0) {
        // The destructor does not run after a throwing constructor, so both descriptors are closed
        // here; `fd` is taken over even on failure.
        if (fd >= 0) ::close(fd);
        if (saved_ >= 0) ::close(saved_);
        throw std::runtime_error("cannot put a file in place of standard input");
    }
    ::close(fd);
}

StandardInputFrom::~StandardInputFrom()
{
    ::dup2(saved_, 0);
    ::close(saved_);
}

// Acts on the descriptor for the whole process and is not undone, so it suits only a process about
// to end.
void withOutputOnStderr()
{
    ::dup2(2, 1);
}

std::string upperAscii(std::string text)
{
    // Works on ASCII whatever the locale; bytes from 0x80 up, such as Cyrillic letters, pass
    // unchanged.
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

std::vector<std::string> listDirectory(const std::string& path)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) names.push_back(entry.path().filename().string());
    // The iterator gives entries in no defined order; sorting makes lists comparable between runs.
    std::sort(names.begin(), names.end());
    return names;
}

std::map<std::string, std::string> treeSnapshot(const std::string& root)
{
    std::map<std::string, std::string> tree;
    for (const std::string& name : listDirectory(root)) {
        const std::string path = root + "/" + name;
        struct stat st {};
        // An entry that vanished after the listing is left out rather than failing the snapshot.
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            tree[name] = "<dir>";
            // The inner snapshot has paths relative to the subdirectory, so a file b in directory
            // a is entered as "a/b".
            for (const auto& [inner, bytes] : treeSnapshot(path)) tree[name + "/" + inner] = bytes;
        } else if (S_ISLNK(st.st_mode)) {
            tree[name] = "<link>";
        } else {
            tree[name] = readFile(path);
        }
    }
    return tree;
}

void noPause(std::uint32_t) {}

bool runningInCi()
{
    const char* ci = std::getenv("CI");
    // Only the exact value counts: "1" or "TRUE" does not.
    return ci != nullptr && std::string_view(ci) == "true";
}

namespace {

// Reads until end of file, which comes only when every copy of the write end is closed. An error
// other than EINTR ends the loop too, with the text read so far.
std::string drain(int fd)
{
    std::string text;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace

RunOptions inDirectory(const std::string& cwd, const std::string& input)
{
    RunOptions options;
    options.cwd = cwd;
    options.input = input;
    return options;
}

RunResult run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options)
{
    // A program that exits without reading all of its input must not take
    // the test process down with SIGPIPE; the feeder just stops.
    std::signal(SIGPIPE, SIG_IGN);
    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec leaves the child only the dup2 copies. Otherwise it would hold the write end
    // of its own input and wait forever for end of file.
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    std::vector<std::string> envText;
    if (options.inheritEnvironment) {
        for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
    } else {
        const char* path = std::getenv("PATH");
        envText.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
        envText.push_back("HOME=/tmp");
        // Sanitizer settings are passed on even in the minimal environment, so that they also
        // apply to the child.
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* v = std::getenv(keep)) envText.push_back(std::string(keep) + "=" + v);
    }
    // A variable the caller sets replaces an inherited one: getenv finds
    // the first entry of a name, so both cannot stand.
    for (const auto& [name, value] : options.env) {
        // The "=" belongs to the match: setting PATH removes "PATH=..." but keeps "PATHEXT=...".
        std::erase_if(envText, [&name](const std::string& entry) { return entry.starts_with(name + "="); });
        envText.push_back(name + "=" + value);
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // Pointers are taken only once envText is complete; a later push_back could move the strings
    // and leave them dangling.
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // Takes effect in the child only; the test's own directory stays.
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // posix_spawn returns the error number itself instead of setting errno.
    if (rc != 0) {
        ::close(inPipe[1]);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }

    // All three streams must move at once. Done in turn, a child blocked on a full error pipe
    // would stop reading its input or writing its output, and both sides would wait for each
    // other.
    std::thread feeder(feedAndClose, inPipe[1], std::cref(options.input));
    RunResult result;
    std::thread errReader([&] { result.err = drain(errPipe[0]); });
    result.out = drain(outPipe[0]);
    // Both threads use locals and the caller's options, so they must end before the descriptors
    // are closed and the result returned.
    errReader.join();
    feeder.join();
    ::close(outPipe[0]);
    ::close(errPipe[0]);

    const int status = waitForChild(pid);
    // A child killed by a signal is reported as a shell does it: signal 9 gives 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

RunResult runQuillpost(const std::vector<std::string>& args, const RunOptions& options)
{
    return run(QUILLPOST_BINARY, args, options);
}

void feedAndClose(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    // A write may take only part of the bytes, so `done` moves on by what was taken. With no bytes
    // at all the loop is skipped and the close gives the reader end of file.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

pid_t startQuillpost(const std::vector<std::string>& args, const StartOptions& options)
{
    // The argument vector is built before the fork: the child only calls
    // what is safe between fork and exec.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(QUILLPOST_BINARY));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    // A failed fork returns -1, which leaves by this same line.
    if (pid != 0) return pid;
    if (options.input >= 0) ::dup2(options.input, 0);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (!options.keepOutput) ::dup2(null, 1);
    if (!options.keepErrors) ::dup2(null, 2);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execv(QUILLPOST_BINARY, argv.data());
    ::_exit(127);
}

std::vector<pid_t> startChildren(int count, const std::function<void(int)>& body)
{
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            // The child must not return into the test framework, or the remaining tests would run
            // twice. It exits with 0 whatever `body` found, so a body that wants to report failure
            // must end the process itself with another code.
            body(i);
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    return pids;
}

int waitForChild(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

bool allExitedWithZero(const std::vector<pid_t>& pids)
{
    bool all = true;
    for (const pid_t pid : pids) {
        // The wait stands outside the condition, so every child is still collected after one has
        // failed.
        const int status = waitForChild(pid);
        all = all && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return all;
}

std::string usageText()
{
    const char* lines[] = {
        "Usage:    QUILLPST [-k] [-l] [-0] [-b] [-w] [-n] [-c cfgname] [-t To] [-f From]",
        "                   [-s Subject] [-e XLAT] <Config> [Filename] [Filename2]",
        "",
        "   -k          Kill original msg's",
        "   -l          Filename parameter is list of msg files",
        "   -c cfgname  Set other config file name",
        "   -0          Always return ERRORLEVEL=0 for not-fatal errors",
        "   -b          Build (create) new mail",
        "   -w          Weasel mode, with Filename & Filename2 parameters",
        "   -n          Do not log this msg's",
        "   -t To       Define recipient of mail (or -t %filename)",
        "   -f From     Define sender of mail",
        "   -s Subject  Define subject for created mail",
        "   -e XLAT     Define mail encoding (none, alt, koi, win, utf)",
    };
    std::string text = bannerLines();
    for (const char* line : lines) text += std::string(line) + "\r\n";
    return text;
}

}  // namespace qp::test
