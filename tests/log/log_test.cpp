#include "log/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/system.hpp"
#include "tests/common/test_util.hpp"

namespace qp {
namespace {

using test::TempDir;
using test::allExitedWithZero;
using test::bannerLines;
using test::fileExists;
using test::kLogStampSize;
using test::readFile;
using test::startChildren;
using test::startsWithLogStamp;
using test::waitForChild;
using test::writeFile;

// Splits a log file into its CR LF lines (each kept with its line end).
std::vector<std::string> logLines(const std::string& text)
{
    std::vector<std::string> lines;
    // start moves past one line end per turn. Text after the last CR LF is kept as a line without
    // an end: "a\r\nb" gives "a\r\n" and "b", and lineText then calls the second one malformed.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        end = end == std::string::npos ? text.size() : end + 2;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// The text of a log line ("DD/MM/YYYY HH:MM:SS text" CR LF), or
// "<malformed>".
std::string lineText(const std::string& line)
{
    const std::string_view view = line;
    if (!startsWithLogStamp(view) || !view.ends_with("\r\n")) return "<malformed>";
    // Keeps the unsigned subtraction below from wrapping when the stamp and the line end do not
    // both fit.
    if (view.size() < kLogStampSize + 2) return "<malformed>";
    const std::string_view text = view.substr(kLogStampSize, view.size() - kLogStampSize - 2);
    // logLines splits at CR LF, so a lone CR or LF in here means that the record is not whole.
    if (text.find_first_of("\r\n") != std::string_view::npos) return "<malformed>";
    return std::string(text);
}

// out holds what the child wrote to standard output; exitCode stays -1 until the child has been
// waited for.
struct ChildResult {
    int exitCode = -1;
    std::string out;
};

// Runs `body` in a child process with standard output sent to a file; the
// child ends with 0 when `body` returns.
ChildResult runInChild(const TempDir& dir, const std::function<void()>& body)
{
    const std::string outName = dir / "stdout.txt";
    // The fatal functions end their process, so they must run in a copy and not in the test
    // program. The copy has the log name, the waiting time and the random state of this moment.
    const pid_t pid = fork();
    if (pid == 0) {
        // Truncation matters when one test calls this several times: output of an earlier case
        // must not remain.
        const int fd = ::open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::close(fd);
        body();
        // _exit leaves without running exit handlers or flushing buffers copied from the test
        // program. If body ends the process itself, this line is not reached and its own code is
        // returned.
        _exit(0);
    }
    const int status = waitForChild(pid);
    ChildResult result;
    // A child killed by a signal gives 128 plus the signal number, for example 137 for signal 9,
    // so it cannot be mistaken for the expected 0 or 3.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = fileExists(outName) ? readFile(outName) : "";
    return result;
}

// Holds the lock on a log file the way another instance (or someone set on
// jamming the log) would: an open-file-description write lock on the file.
class HeldLogLock {
public:
    explicit HeldLogLock(const std::string& logName)
    {
        // Creates the log if it is missing, so tests that hold the lock can read an empty file
        // before anything is logged.
        fd_ = ::open(logName.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        // The zeroed fields matter: start 0 with length 0 covers the whole file however far it
        // grows, and this kind of lock requires l_pid to be 0.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // The lock belongs to this open of the file, not to the process, so it also conflicts with
        // another open in the same process. That lets one test be both holder and writer.
        locked_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLKW, &lock) == 0;
    }
    ~HeldLogLock()
    {
        // Closing gives the lock up, provided no forked child still has a copy of the descriptor.
        if (fd_ >= 0) ::close(fd_);
    }
    // The constructor cannot return a failure, so tests assert this before they rely on the lock.
    bool locked() const { return locked_; }

private:
    int fd_ = -1;
    bool locked_ = false;
};

// Every test logs into a file of its own, so none waits on another's lock.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override { setLogFileName(Str255(dir / "quillpost.log")); }
    void TearDown() override
    {
        setLogFileName(Str255());
        setLogWaitForTests(kLogWaitMs);
        setLogAppendKindForTests(std::nullopt);
    }

    std::string logName() const { return dir / "quillpost.log"; }

    // Runs `body(p)` for p = 0 .. count - 1, each in a child process of its
    // own, all at once; every child must end with 0.
    static void runWriters(int count, const std::function<void(int)>& body)
    {
        // The children are forks, so a waiting time set before this call applies to them too.
        EXPECT_TRUE(allExitedWithZero(startChildren(count, body)));
    }

    // How often each text stands in the log ("<malformed>" for a line that
    // is not one whole record).
    std::map<std::string, int> textsSeen() const
    {
        std::map<std::string, int> seen;
        // Counting instead of collecting makes a doubled record visible as 2 and a lost one as a
        // missing key.
        for (const std::string& line : logLines(readFile(logName()))) ++seen[lineText(line)];
        return seen;
    }

    TempDir dir;
};

TEST(ComposeLogLine, LayoutAndCut)
{
    // A record holds at most 255 bytes: 20 for the stamp with its trailing space, 2 for CR LF,
    // which leaves 233 for the text.
    const std::string exact(233, 'x');
    // The seven digits lie wholly past byte 233, so the cut must drop exactly them. In the last
    // case below each CR and LF becomes one space, which is why CR LF leaves two, and text that
    // looks like a stamp cannot start a record of its own.
    const std::string routing = std::string(233, 'r') + "1234567";  // a 240-byte record
    struct Case {
        const char* name;
        std::string text;
        std::string expectedText;
    } cases[] = {
        {"short", "Cfg=inbound Stat=Ok", "Cfg=inbound Stat=Ok"},
        {"empty", "", ""},
        {"exactly233", exact, exact},
        {"cut240", routing, routing.substr(0, 233)},
        {"lineEndsInsideStayOneRecord", "Cannot open file A\r\n01/01/2024 00:00:00 forged\nB",
         "Cannot open file A  01/01/2024 00:00:00 forged B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Str255 line = composeLogLine("07/03/2024", "09:05:01", c.text);
        EXPECT_EQ(line.str(), "07/03/2024 09:05:01 " + c.expectedText + "\r\n");
        EXPECT_LE(line.size(), 255u);
    }
}

TEST_F(LogTest, CreatesMissingFileAndAppendsWholeLines)
{
    logLine("first");
    ASSERT_TRUE(fileExists(logName()));
    // Rewrites the file from outside between two calls. The second record must land after the
    // foreign line, so logging has to append at the current end.
    writeFile(logName(), readFile(logName()) + "kept by a viewer\r\n");
    logLine(std::string(240, 'z'));

    const auto lines = logLines(readFile(logName()));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lineText(lines[0]), "first");
    EXPECT_EQ(lines[1], "kept by a viewer\r\n");
    EXPECT_EQ(lineText(lines[2]), std::string(233, 'z'));
    // 20 + 233 + 2: the cut record fills the limit exactly.
    EXPECT_EQ(lines[2].size(), 255u);
}

TEST_F(LogTest, UnwritableLogIsSilent)
{
    setLogFileName(Str255(dir / "missing-dir/quillpost.log"));
    logLine("dropped");
    // The line is dropped without ending the process, and the missing directory is not created.
    EXPECT_FALSE(fileExists(dir / "missing-dir"));
}

TEST_F(LogTest, DisabledLogTouchesNothing)
{
    // An empty name switches logging off.
    setLogFileName(Str255());
    logLine("nothing");
    EXPECT_TRUE(test::listDirectory(dir.path()).empty());
}

TEST_F(LogTest, StuckLockHolderDelaysButDoesNotLoseTheLine)
{
    setLogAppendKindForTests(platform::AppendKind::unreliable);   // as on NFS or FUSE
    HeldLogLock held(logName());
    ASSERT_TRUE(held.locked());
    setLogWaitForTests(300);
    const auto start = std::chrono::steady_clock::now();
    logLine("after the wait");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    const auto lines = logLines(readFile(logName()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lineText(lines[0]), "after the wait");
}

TEST_F(LogTest, WaitingWriterGoesOnAsSoonAsTheLockIsFree)
{
    setLogAppendKindForTests(platform::AppendKind::unreliable);   // as on NFS or FUSE
    // The lock lives on the log file itself: a writer that finds it taken
    // waits for it, and writes once it is given up.
    // The child is started before the lock is taken, so that it does not
    // share the holder's open file (and with it the lock).
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = fork();
    if (child == 0) {
        ::close(go[1]);
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1) _exit(2);
        setLogWaitForTests(5000);
        logLine("waited");
        _exit(0);
    }
    ASSERT_GT(child, 0);
    ::close(go[0]);
    auto held = std::make_unique<HeldLogLock>(logName());
    ASSERT_TRUE(held->locked());
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    ::usleep(200 * 1000);
    EXPECT_EQ(readFile(logName()), "");   // still waiting
    held.reset();
    const auto released = std::chrono::steady_clock::now();
    (void)waitForChild(child);
    EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::seconds(3));
    const auto lines = logLines(readFile(logName()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lineText(lines[0]), "waited");
}

TEST_F(LogTest, WhereAppendsStayWholeTheLockIsNotWaitedFor)
{
    // Someone holds the lock for good: on a file system that keeps an
    // appending write whole, a writer does not wait for it at all.
    setLogAppendKindForTests(platform::AppendKind::whole);
    HeldLogLock held(logName());
    ASSERT_TRUE(held.locked());
    setLogWaitForTests(60'000);
    const auto start = std::chrono::steady_clock::now();
    logLine("no wait");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    const auto lines = logLines(readFile(logName()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lineText(lines[0]), "no wait");
}

TEST(AppendKind, OnlyListedLocalFileSystemsKeepAppendsWhole)
{
    struct Case {
        const char* name;
        std::uint64_t magic;
        platform::AppendKind kind;
    } cases[] = {
        {"ext4", 0xEF53, platform::AppendKind::whole},
        {"xfs", 0x58465342, platform::AppendKind::whole},
        {"btrfs", 0x9123683E, platform::AppendKind::whole},
        {"tmpfs", 0x01021994, platform::AppendKind::whole},
        {"nfs", 0x6969, platform::AppendKind::unreliable},
        {"fuse", 0x65735546, platform::AppendKind::unreliable},
        {"cifs", 0xFF534D42, platform::AppendKind::unreliable},
        {"overlayfs", 0x794C7630, platform::AppendKind::unreliable},
        {"proc", 0x9FA0, platform::AppendKind::unreliable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::appendKindOfMagic(c.magic), c.kind);
    }
    // What fstatfs says of real files: /dev/shm is tmpfs, /proc is not on
    // the list, and a closed file cannot be asked.
    platform::File shm;
    ASSERT_EQ(platform::openLogFile("/dev/shm/qp-append-kind-" + std::to_string(::getpid()), shm), platform::kNoError);
    EXPECT_EQ(platform::appendKindOf(shm), platform::AppendKind::whole);
    (void)shm.close();
    ::unlink(("/dev/shm/qp-append-kind-" + std::to_string(::getpid())).c_str());
    platform::File proc;
    ASSERT_EQ(platform::openFile("/proc/self/status", platform::OpenAction::openExisting,
                                 platform::OpenMode{platform::Access::readOnly}, proc), platform::kNoError);
    EXPECT_EQ(platform::appendKindOf(proc), platform::AppendKind::unreliable);
    EXPECT_EQ(platform::appendKindOf(platform::File()), platform::AppendKind::unreliable);
}

TEST_F(LogTest, TwentyWritersPastTheTimeOutKeepTwentyWholeLines)
{
    setLogAppendKindForTests(platform::AppendKind::unreliable);   // as on NFS or FUSE
    // Another process holds the lock for longer than anyone waits: every
    // writer times out and writes without it, all at about the same moment.
    // Appending one write per line keeps each of them whole.
    constexpr int kWriters = 20;
    HeldLogLock held(logName());
    ASSERT_TRUE(held.locked());
    setLogWaitForTests(200);
    runWriters(kWriters, [](int p) {
        logLine("writer " + std::to_string(p) + " " + std::string(200, static_cast<char>('a' + p)));
    });
    std::map<std::string, int> seen = textsSeen();
    EXPECT_EQ(seen.count("<malformed>"), 0u);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters));
    for (int p = 0; p < kWriters; ++p) {
        EXPECT_EQ((seen["writer " + std::to_string(p) + " " + std::string(200, static_cast<char>('a' + p))]), 1);
    }
}

TEST_F(LogTest, PlantedLinkOrFifoAtTheLogNameDropsTheLine)
{
    const std::string outside = dir / "outside.txt";
    writeFile(outside, "precious\n");
    struct Case {
        const char* name;
        // Puts something other than a regular file at the log name and returns 0 on success, like
        // the system calls it wraps.
        std::function<int()> plant;
    } cases[] = {
        {"link", [&] { return ::symlink(outside.c_str(), logName().c_str()); }},
        {"fifo", [&] { return ::mkfifo(logName().c_str(), 0600); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(logName().c_str());
        ASSERT_EQ(c.plant(), 0);
        const auto start = std::chrono::steady_clock::now();
        logLine("dropped");
        // Opening a FIFO for writing can block for as long as nobody reads it; the limit shows
        // that logging does not hang there.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_EQ(readFile(outside), "precious\n");
        struct stat info {};
        // lstat looks at the name itself, without following the link, so this shows that the
        // planted object was not replaced by a regular file.
        ASSERT_EQ(::lstat(logName().c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode) || S_ISFIFO(info.st_mode));
    }
}

TEST_F(LogTest, CreatedPrivateUnderEveryUmask)
{
    // Mask 000 removes nothing from the requested mode, so 0600 there must come from the logging
    // code and not from the mask.
    for (const mode_t mask : {mode_t{000}, mode_t{022}}) {
        SCOPED_TRACE(mask);
        ::unlink(logName().c_str());
        // The mask applies to the whole process, so it is restored right after the call that
        // creates the file.
        const mode_t saved = ::umask(mask);
        logLine("private");
        ::umask(saved);
        struct stat info {};
        ASSERT_EQ(::stat(logName().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
}

TEST_F(LogTest, ConcurrentWritersKeepEveryLineWhole)
{
    constexpr int kProcesses = 20;
    constexpr int kLines = 200;
    // 20 processes with 200 lines make 4000 records. The longest text has 169 bytes, below the cut
    // at 233, so it can be compared in full.
    runWriters(kProcesses, [](int p) {
        for (int n = 0; n < kLines; ++n) {
            // Long texts make a torn or interleaved write visible.
            logLine("writer " + std::to_string(p) + " line " + std::to_string(n) + " " + std::string(150, 'a' + p));
        }
    });

    std::map<std::string, int> seen = textsSeen();
    EXPECT_EQ(seen.count("<malformed>"), 0u);
    for (int p = 0; p < kProcesses; ++p) {
        for (int n = 0; n < kLines; ++n) {
            const std::string text = "writer " + std::to_string(p) + " line " + std::to_string(n) + " " + std::string(150, 'a' + p);
            // An assertion, so the first wrong count ends the test instead of printing thousands
            // of failures.
            ASSERT_EQ(seen[text], 1) << text;
        }
    }
    // Safe after the loop, since a missing text would have stopped the test before its zero entry
    // could count here. A larger size means records nobody meant to write.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProcesses * kLines));
}

TEST_F(LogTest, CheckIoWithoutErrorDoesNothing)
{
    const ChildResult run = runInChild(dir, [] {
        checkIo("Cannot open file X", platform::kNoError);
        platform::writeStandardOutput("returned");
    });
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "returned");
    EXPECT_FALSE(fileExists(logName()));
}

TEST_F(LogTest, FatalReports)
{
    const std::string code2 = systemMessageText(platform::kFileNotFound).str();
    struct Case {
        const char* name;
        std::function<void()> body;
        std::string out;
        std::string logged;
    } cases[] = {
        {"withCode", [] { fatalIoError("Cannot open file A.MSG", platform::kFileNotFound); },
         bannerLines() + "Cannot open file A.MSG\r\n" + code2, "FATAL ERROR: Cannot open file A.MSG. Code=2 Stat=Bad"},
        {"emptyMessage", [] { fatalIoError("", platform::kDiskFull); },
         bannerLines() + "File error:\r\n" + systemMessageText(platform::kDiskFull).str(), "FATAL ERROR: File error:. Code=112 Stat=Bad"},
        {"withoutCode", [] { fatalError("File or path *.MSG not found"); },
         bannerLines() + "File or path *.MSG not found\r\n", "FATAL ERROR: File or path *.MSG not found Stat=Bad"},
        {"configLine", [] { configLineError("c:\\etc\\QUILLPST.CFG", 17); },
         bannerLines() + "Config file c:\\etc\\QUILLPST.CFG - error in line 17\r\n",
         "FATAL ERROR: Config file c:\\etc\\QUILLPST.CFG - error in line 17 Stat=Bad"},
        {"configLineWithReason", [] { configLineError("/etc/quillpost/QUILLPST.CFG", 3, "unknown key \"MAILDRI\""); },
         bannerLines() + "Config file /etc/quillpost/QUILLPST.CFG - error in line 3: unknown key \"MAILDRI\"\r\n",
         "FATAL ERROR: Config file /etc/quillpost/QUILLPST.CFG - error in line 3: unknown key \"MAILDRI\" Stat=Bad"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(logName().c_str());
        const ChildResult run = runInChild(dir, c.body);
        EXPECT_EQ(run.exitCode, 3);
        EXPECT_EQ(run.out, c.out);
        const auto lines = logLines(readFile(logName()));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lineText(lines[0]), c.logged);
    }
}

TEST_F(LogTest, FatalErrorWithoutUsableLogStillReportsAndEnds)
{
    // The failure to log must neither hide the report nor change the exit code.
    setLogFileName(Str255(dir / "missing-dir/quillpost.log"));
    const ChildResult run = runInChild(dir, [] { fatalError("No addresses in ADDR found"); });
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.out, bannerLines() + "No addresses in ADDR found\r\n");
}

TEST_F(LogTest, MakeUniqueFile)
{
    platform::File file;
    // The directory needs its trailing slash, because the drawn name is appended to it directly.
    const Str255 name = makeUniqueFile(Str255(dir.path() + "/"), ".MSG", file);
    ASSERT_TRUE(fileExists(name.str()));
    EXPECT_EQ(readFile(name.str()), "");
    const std::string base = name.str().substr(dir.path().size() + 1);
    // For a name such as 4711.MSG this is 8 - 4 = 4. For a base shorter than the extension it
    // would wrap, so the check below tests the size first.
    const std::size_t digits = base.size() - std::string_view(".MSG").size();
    // One to eight digits and then the extension: the first character that is not a digit must be
    // the dot.
    EXPECT_TRUE(base.size() > 4 && digits <= 8 && base.ends_with(".MSG") &&
                base.find_first_not_of("0123456789") == digits)
        << base;

    const std::string missing = dir / "nowhere/";
    // A missing directory is fatal, hence the child.
    const ChildResult run = runInChild(dir, [&] { (void)makeUniqueFile(Str255(missing), "", file); });
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.out, bannerLines() + "Invalid path: " + missing + "\r\n");
}

TEST_F(LogTest, MakeUniqueFileNeverHandsOutAnotherProcesssFile)
{
    // Every name the generator will draw already exists: the run must end
    // instead of returning a name that belongs to someone else.
    constexpr std::uint64_t seed = 4242;
    // A fixed seed makes the names predictable: the loop draws them in the order in which
    // makeUniqueFile will.
    seedRandomWith(seed);
    std::string lastCandidate;
    for (int i = 0; i < 256; ++i) {
        // Numbers below 100000000 have at most eight digits. This has to stay the same draw that
        // makeUniqueFile makes, or the names would not collide.
        lastCandidate = dir / std::to_string(randomBelow(100000000));
        writeFile(lastCandidate, "someone else's");
    }
    // Starts the sequence again. The child inherits this state through fork and meets the 256
    // existing names one after another.
    seedRandomWith(seed);
    platform::File file;
    const ChildResult run = runInChild(dir, [&] { (void)makeUniqueFile(Str255(dir.path() + "/"), "", file); });
    EXPECT_EQ(run.exitCode, 3);
    // The report names the last file created above, so the search gave up on its 256th try. With
    // fewer tries another name would stand here.
    EXPECT_EQ(run.out, bannerLines() + "Cannot open file " + lastCandidate + "\r\n" + systemMessageText(platform::kFileExists).str());
    EXPECT_EQ(readFile(lastCandidate), "someone else's");
}

}  // namespace
}  // namespace qp
