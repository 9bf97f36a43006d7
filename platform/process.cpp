#include "platform/process.hpp"
#include "platform/internal.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace qp::platform {

namespace {

// What the built-in interpreter returns when it cannot start the command, as
// the interpreter it stands in for does for an unknown command.
constexpr std::uint32_t kInterpreterCannotStart = 1;

constexpr std::string_view kInterpreterNames[] = {"CMD.EXE", "CMD"};

bool isInterpreter(std::string_view program)
{
    const std::size_t slash = program.find_last_of("/\\");
    const std::string_view base = slash == std::string_view::npos ? program : program.substr(slash + 1);
    for (std::string_view name : kInterpreterNames) {
        if (detail::equalIgnoringCase(base, name)) return true;
    }
    return false;
}

bool isRegularFile(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A relative path is given a "./" so that neither posix_spawn nor /bin/sh can
// take it for anything but a file (a name beginning with '-' stays a name).
std::string asFilePath(std::string path)
{
    if (!path.empty() && path.front() != '/') path.insert(0, "./");
    return path;
}

std::uint32_t exitCodeOf(int status)
{
    if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
    // A child ended by a signal reports failure the way a POSIX shell does.
    if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    return 1;
}

// Starts `path` with the argument vector and waits for it. Returns 0 with
// `exitCode` set, else the host errno of the failed start. The arguments go
// to the program as they are; no shell ever sees them.
int spawnAndWait(const std::string& path, const std::vector<std::string>& argv, std::uint32_t& exitCode)
{
    std::vector<std::string> copies = argv;
    std::vector<char*> pointers;
    pointers.reserve(copies.size() + 1);
    for (std::string& word : copies) pointers.push_back(word.data());
    pointers.push_back(nullptr);

    pid_t child = 0;
    const int started = ::posix_spawn(&child, path.c_str(), nullptr, nullptr, pointers.data(), environ);
    if (started != 0) return started;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    exitCode = exitCodeOf(status);
    return 0;
}

// The interpreter's search: the name as a path when it has a separator,
// otherwise the current directory and then each PATH directory.
bool locateCommand(const std::string& command, std::string& path)
{
    if (command.find_first_of("/\\") != std::string::npos) {
        path = resolvePath(command);
        return isRegularFile(path);
    }
    path = resolvePath(command);
    if (isRegularFile(path)) return true;
    std::string searchPath;
    if (!environmentValue("PATH", searchPath)) return false;
    std::size_t pos = 0;
    while (pos <= searchPath.size()) {
        std::size_t end = searchPath.find(':', pos);
        if (end == std::string::npos) end = searchPath.size();
        const std::string directory = searchPath.substr(pos, end - pos);
        pos = end + 1;
        if (directory.empty()) continue;   // the current directory, already tried
        path = resolvePath(directory + "/" + command);
        if (isRegularFile(path)) return true;
    }
    return false;
}

// Carries out "/C command words..." the way the system's command interpreter
// would, without any shell reading the words.
std::uint32_t runInterpreter(const std::vector<std::string>& words)
{
    std::size_t first = 0;
    if (!words.empty() && detail::equalIgnoringCase(words[0], "/C")) first = 1;
    if (first >= words.size() || words[first].empty()) return kInterpreterCannotStart;

    const std::string& command = words[first];
    std::string path;
    if (!locateCommand(command, path)) return kInterpreterCannotStart;
    path = asFilePath(path);

    std::vector<std::string> argv(words.begin() + static_cast<std::ptrdiff_t>(first), words.end());
    std::uint32_t exitCode = 0;
    if (::access(path.c_str(), X_OK) == 0) {
        const int failure = spawnAndWait(path, argv, exitCode);
        if (failure == 0) return exitCode;
        if (failure != ENOEXEC && failure != EACCES) return kInterpreterCannotStart;
    }
    // No executable format or no execute permission: a script for /bin/sh.
    argv[0] = path;
    argv.insert(argv.begin(), "/bin/sh");
    if (spawnAndWait("/bin/sh", argv, exitCode) != 0) return kInterpreterCannotStart;
    return exitCode;
}

}  // namespace

ErrorCode startProgram(std::string_view program, const std::vector<std::string>& words, std::uint32_t& exitCode)
{
    if (isInterpreter(program)) {
        exitCode = runInterpreter(words);
        return kNoError;
    }
    const std::string path = resolvePath(program);
    struct stat info {};
    if (path.empty()) return kFileNotFound;
    if (::stat(path.c_str(), &info) != 0) return detail::errorForPath(errno, path);
    if (!S_ISREG(info.st_mode)) return kAccessDenied;

    std::vector<std::string> argv;
    argv.reserve(words.size() + 1);
    argv.push_back(hostPath(program));
    argv.insert(argv.end(), words.begin(), words.end());
    std::uint32_t code = 0;
    const int failure = spawnAndWait(asFilePath(path), argv, code);
    if (failure != 0) return errorFromErrno(failure);
    exitCode = code;
    return kNoError;
}

namespace {

bool inputClosed = false;   // plain data: set once, before anything runs

}  // namespace

bool detail::standardInputWasClosed()
{
    return inputClosed;
}

void keepStandardDescriptorsOpen()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == 0) inputClosed = true;
        // The lowest free number is `fd`, as every lower one is open; no
        // close-on-exec, so a program started later finds it open too.
        const int null = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDWR);
        // Should /dev/null be missing, nothing better can be done here.
        if (null >= 0 && null != fd) ::close(null);
    }
}

}  // namespace qp::platform
