// Message sources: the directory search, patterns, list files, the copy of
// standard input and deletion. The route pass is replaced by a recorder, so
// what reaches the cycle is seen as the names of the files it was given.
#include "driver/sources.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/scoped_config.hpp"
#include "tests/common/test_util.hpp"
#include "driver/command_line.hpp"
#include "driver/cycle.hpp"
#include "support/system.hpp"

namespace qp::test {
namespace {

const std::string kMessage = "From: joe@host1\r\nTo: anna@host2\r\n\r\nbody\r\n";

// The existing copy file runSettings().filename, open for writing as the
// entry hands it over.
platform::File openTarget()
{
    platform::File target;
    const platform::OpenMode mode{platform::Access::writeOnly, platform::Share::denyWrite};
    if (platform::openFile(runSettings().filename.view(), platform::OpenAction::openExisting, mode, target) != platform::kNoError) {
        return platform::File();
    }
    return target;
}

// A pipe on standard input, filled by a child process with the bytes of
// `source`, as a mail transport hands a message over: the capture copies
// it (a regular file is read where it lies instead).
class PipedInput {
public:
    explicit PipedInput(const std::string& source)
    {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        writer_ = ::fork();
        if (writer_ == 0) {
            ::close(fds[0]);
            const std::string bytes = readFile(source);
            std::size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
                if (n <= 0) ::_exit(1);
                done += static_cast<std::size_t>(n);
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        input_.emplace(fds[0]);
    }
    ~PipedInput()
    {
        input_.reset();
        if (writer_ > 0) ::waitpid(writer_, nullptr, 0);
    }
    PipedInput(const PipedInput&) = delete;
    PipedInput& operator=(const PipedInput&) = delete;

private:
    pid_t writer_ = -1;
    std::optional<StandardInputFrom> input_;
};

// For death tests: the copy of a piped message, with its report on
// standard error.
void captureFrom(const std::string& source)
{
    withOutputOnStderr();
    const PipedInput input(source);
    captureStandardInput(openTarget());
}

// The bytes of the message that `name` stands for, read as the run reads it
// (through the name, which may stand for an unnamed copy).
std::string messageBytes(const std::string& name)
{
    platform::File file;
    const platform::OpenMode mode{platform::Access::readWrite, platform::Share::denyNone};
    if (platform::openFile(name, platform::OpenAction::openExisting, mode, file) != platform::kNoError) return "<none>";
    std::string bytes;
    char block[65536];
    for (;;) {
        std::size_t got = 0;
        if (file.read(block, sizeof block, got) != platform::kNoError) return "<read failed>";
        if (got == 0) return bytes;
        bytes.append(block, got);
    }
}

bool allDigitsName(const std::string& name)
{
    return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// Files of this process cannot grow past `bytes`; a write beyond stores less.
void limitFileSize(rlim_t bytes)
{
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

class SourcesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RunSettings& settings = runSettings();
        settings.config = "inbound";
        settings.filename.clear();
        settings.killMessages = false;
        settings.suppressLog = true;
        listClear(settings.fromList);
        listClear(settings.toList);
        listAddString(config->locals, "localhost");
        setRoutePassHook([this](MessageContext& context) { processed.push_back(context.messageFile.str()); });
    }
    void TearDown() override
    {
        setRoutePassHook(nullptr);
        runSettings().config.clear();
        runSettings().filename.clear();
        runSettings().killMessages = false;
    }

    // A directory with messages, a hidden file and a subdirectory that a
    // "*" would otherwise match.
    std::string messageDirectory()
    {
        const std::string dir = tmp / "in";
        makeDirectory(dir);
        for (const char* name : {"b.msg", "a.msg", "C.MSG", ".hidden.msg"}) writeFile(dir + "/" + name, kMessage);
        makeDirectory(dir + "/sub.msg");
        return dir;
    }

    // The list file "list.lst" holding `text`, given as the -l file name.
    std::string listFile(const std::string& text)
    {
        const std::string list = tmp / "list.lst";
        writeFile(list, text);
        runSettings().filename = list;
        return list;
    }

    TempDir tmp;
    ScopedMainConfig config;
    std::vector<std::string> processed;
};

TEST_F(SourcesTest, SearchHandsOutOrdinaryFilesByNameInByteOrder)
{
    const std::string dir = messageDirectory();
    MessageSearch search;
    ASSERT_TRUE(search.first(dir + "/*.msg"));
    std::vector<std::string> names;
    Str255 name;
    while (search.next(name)) names.push_back(name.str());
    EXPECT_EQ(names, (std::vector<std::string>{"C.MSG", "a.msg", "b.msg"}));
    EXPECT_FALSE(search.next(name));
    search.close();
    EXPECT_FALSE(search.next(name)) << "no search is open after close";
    search.close();  // closing twice is harmless
}

TEST_F(SourcesTest, SearchFailsForWhatIsNoOrdinaryVisibleFile)
{
    const std::string dir = messageDirectory();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no match", dir + "/*.txt"},
        {"directory", dir + "/sub.msg"},
        {"hidden file", dir + "/.hidden.msg"},
        {"missing directory", dir + "/nowhere/*.msg"},
        {"empty pattern", ""},
    };
    MessageSearch search;
    for (const auto& [label, pattern] : cases) {
        // Even a search that was under way is left closed.
        ASSERT_TRUE(search.first(dir + "/*.msg"));
        EXPECT_FALSE(search.first(pattern)) << label;
        Str255 name;
        EXPECT_FALSE(search.next(name)) << label << ": a failed start leaves no search";
    }
}

TEST_F(SourcesTest, PatternGivesTheCycleTheDirectoryPartAsWrittenPlusTheName)
{
    const std::string dir = messageDirectory();
    std::string backslashed = dir + "\\";
    for (char& c : backslashed) if (c == '/') c = '\\';

    struct Case {
        const char* label;
        std::string pattern;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"slash, wildcard", dir + "/*.MSG", {dir + "/C.MSG", dir + "/a.msg", dir + "/b.msg"}},
        {"backslash", backslashed + "A.MSG", {backslashed + "a.msg"}},
        {"exact name", dir + "/b.msg", {dir + "/b.msg"}},
    };
    for (const Case& c : cases) {
        processed.clear();
        processPattern(c.pattern);
        EXPECT_EQ(processed, c.expected) << c.label;
    }
    EXPECT_TRUE(fileExists(dir + "/a.msg")) << "without -k nothing is deleted";
}

TEST_F(SourcesTest, DriveColonEndsTheDirectoryPart)
{
    const std::string dir = messageDirectory();
    char saved[4096];
    ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    processPattern("c:b.*");
    ASSERT_EQ(::chdir(saved), 0);
    EXPECT_EQ(processed, (std::vector<std::string>{"c:b.msg"}));
}

// Any other colon is part of a name here (mail stores write names such as
// "1234.host:2,S"): the directory part must be the directory that was
// searched, or the name found is handed on under another file's name.
TEST_F(SourcesTest, ColonInsideANameIsNoDirectoryPart)
{
    const std::string dir = messageDirectory();
    writeFile(dir + "/a:1.msg", kMessage);
    writeFile(dir + "/a:a:1.msg", kMessage);
    runSettings().killMessages = true;
    processPattern(dir + "/a:1*");
    EXPECT_EQ(processed, (std::vector<std::string>{dir + "/a:1.msg"}));
    EXPECT_FALSE(fileExists(dir + "/a:1.msg"));
    EXPECT_TRUE(fileExists(dir + "/a:a:1.msg")) << "another file was taken for the one found";
}

TEST_F(SourcesTest, PatternWithKillDeletesEachProcessedFile)
{
    const std::string dir = messageDirectory();
    runSettings().killMessages = true;
    processPattern(dir + "/*.msg");
    EXPECT_EQ(processed.size(), 3u);
    EXPECT_EQ(listDirectory(dir), (std::vector<std::string>{".hidden.msg", "sub.msg"}));
}

TEST_F(SourcesTest, PatternThatFindsNothingIsFatal)
{
    const std::string dir = messageDirectory();
    EXPECT_EXIT((withOutputOnStderr(), processPattern(dir + "/*.txt")), ::testing::ExitedWithCode(3),
                "File or path [^\r\n]*/in/\\*\\.txt not found");
}

TEST_F(SourcesTest, ListFileLinesArePatternsTakenAsRead)
{
    const std::string dir = messageDirectory();
    writeFile(dir + "/spaced.msg ", kMessage);
    const std::string list = listFile(dir + "/b.msg\r\n" + dir + "/spaced.msg \n" + dir + "/?.MSG");
    processListFile();
    EXPECT_EQ(processed, (std::vector<std::string>{dir + "/b.msg", dir + "/spaced.msg ", dir + "/C.MSG", dir + "/a.msg",
                                                   dir + "/b.msg"}));
    EXPECT_TRUE(fileExists(list)) << "without -k the list file stays";
}

TEST_F(SourcesTest, ListFileWithKillDeletesMessagesAndThenTheList)
{
    const std::string dir = messageDirectory();
    const std::string list = listFile(dir + "/a.msg\r\n" + dir + "/b.msg\r\n");
    runSettings().killMessages = true;
    processListFile();
    EXPECT_EQ(processed.size(), 2u);
    EXPECT_FALSE(fileExists(dir + "/a.msg"));
    EXPECT_FALSE(fileExists(dir + "/b.msg"));
    EXPECT_TRUE(fileExists(dir + "/C.MSG"));
    EXPECT_FALSE(fileExists(list));
}

TEST_F(SourcesTest, ListFileErrorsAreFatal)
{
    const std::string dir = messageDirectory();
    const std::string list = listFile(dir + "/a.msg\r\n\r\n" + dir + "/b.msg\r\n");
    runSettings().killMessages = true;
    // The empty line stops the run after the first message was processed
    // (and deleted); the rest stays.
    EXPECT_EXIT((withOutputOnStderr(), processListFile()), ::testing::ExitedWithCode(3),
                "File or path  not found");
    EXPECT_FALSE(fileExists(dir + "/a.msg"));
    EXPECT_TRUE(fileExists(dir + "/b.msg"));
    EXPECT_TRUE(fileExists(list));

    runSettings().filename = tmp / "missing.lst";
    EXPECT_EXIT((withOutputOnStderr(), processListFile()), ::testing::ExitedWithCode(3),
                "Cannot open file [^\r\n]*missing\\.lst");
}

TEST_F(SourcesTest, StandardInputIsCopiedByteForByte)
{
    // Every byte value and every kind of line end, across several buffers
    // and ending in the middle of one.
    std::string big;
    for (std::size_t i = 0; big.size() < 3 * 65536 + 777; ++i) big += static_cast<char>((i * 7 + i / 256) & 0xFF);
    big += "\r\n\n\r\r";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"one line without end", "x"},
        {"exactly one buffer", std::string(65536, 'a')},
        {"several buffers", big},
    };
    for (const auto& [label, bytes] : cases) {
        const std::string source = tmp / "stdin";
        const std::string target = tmp / "12345";
        writeFile(source, bytes);
        writeFile(target, "");
        runSettings().filename = target;
        {
            const PipedInput input(source);
            captureStandardInput(openTarget());
        }
        EXPECT_TRUE(messageBytes(target) == bytes) << label;
        EXPECT_FALSE(fileExists(target)) << label << ": the copy has no name a kill could leave behind";
        (void)platform::deleteFile(target);
        EXPECT_EQ(messageBytes(target), "<none>") << label << ": the standing-in ended with the delete";
    }
}

// A regular file on standard input is not copied: the empty file made for
// the message stands for it, every open of that name reads the file itself,
// standard input is left at its end, and deleting the name removes only the
// empty file. A file read partly already, or owned by another account, is
// copied as a pipe is (from where standard input stands).
TEST_F(SourcesTest, RegularStandardInputIsReadWhereItLies)
{
    const std::string message = "From: a@b\r\n\r\nbody\r\n";
    const std::string source = tmp / "stdin";
    const std::string target = tmp / "12345";
    const auto opened = [&] {
        platform::File file;
        const platform::OpenMode mode{platform::Access::readWrite, platform::Share::denyNone};
        if (platform::openFile(target, platform::OpenAction::openExisting, mode, file) != platform::kNoError) return std::string("<none>");
        std::string bytes(4096, '\0');
        std::size_t got = 0;
        if (file.read(bytes.data(), bytes.size(), got) != platform::kNoError) return std::string("<read failed>");
        bytes.resize(got);
        return bytes;
    };
    writeFile(source, message);
    writeFile(target, "");
    runSettings().filename = target;
    {
        const StandardInputFrom input(source);
        captureStandardInput(openTarget());
        EXPECT_EQ(::lseek(0, 0, SEEK_CUR), static_cast<off_t>(message.size()));
    }
    EXPECT_FALSE(fileExists(target)) << "the name stands for standard input's file; no empty file stays";
    EXPECT_EQ(opened(), message);
    EXPECT_EQ(opened(), message) << "each open starts at the first byte";
    EXPECT_EQ(platform::deleteFile(target), platform::kNoError);
    EXPECT_FALSE(fileExists(target));
    EXPECT_EQ(readFile(source), message);
    writeFile(target, "");
    EXPECT_EQ(opened(), "") << "the standing-in ended with the delete";

    // Read partly already: the rest is copied.
    const int fd = ::open(source.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 6, SEEK_SET), 6);
    {
        const StandardInputFrom input(fd);
        captureStandardInput(openTarget());
    }
    EXPECT_EQ(messageBytes(target), message.substr(6));
    (void)platform::deleteFile(target);

    // Owned by another account, which could change it during the run.
    if (::geteuid() == 0) {
        writeFile(target, "");
        ASSERT_EQ(::chown(source.c_str(), 65534, 65534), 0);
        {
            const StandardInputFrom input(source);
            captureStandardInput(openTarget());
        }
        EXPECT_EQ(messageBytes(target), message);
        (void)platform::deleteFile(target);
    }
}

// The capture names its copy without making a file of that name: the name
// is free in the spool directory, nothing appears there, a name a caller's
// file already has is passed over (that file stays as it was), and no file
// is ever created under the name while it stands for the copy. Piped
// messages of every size around the part kept in memory (128 KiB) and a
// regular file alike hold every byte.
TEST_F(SourcesTest, StandardInputCopyTakesAFreeNameAndMakesNoFile)
{
    const std::string spool = tmp / "spool/";
    makeDirectory(spool);
    std::string large;
    for (std::size_t i = 0; large.size() < 300000; ++i) large += static_cast<char>((i * 7 + i / 256) & 0xFF);
    const std::size_t kept = 128 * 1024;
    const struct {
        const char* label;
        std::size_t size;
        bool piped;
    } cases[] = {
        {"empty", 0, true},          {"small", 2000, true},         {"one block", 65536, true},
        {"all kept", kept - 1, true}, {"just kept", kept, true},     {"one more", kept + 1, true},
        {"large", large.size(), true}, {"regular file", 200000, false},
    };
    const std::string source = tmp / "stdin";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string bytes = large.substr(0, c.size);
        writeFile(source, bytes);
        // The first name the capture will draw is a caller's file already.
        seedRandomWith(7);
        const std::string taken = spool + std::to_string(randomBelow(100000000));
        writeFile(taken, "a caller's own message");
        seedRandomWith(7);
        std::string name;
        if (c.piped) {
            const PipedInput input(source);
            name = captureStandardInputIn(Str255(spool)).str();
        } else {
            const StandardInputFrom input(source);
            name = captureStandardInputIn(Str255(spool)).str();
        }
        EXPECT_NE(name, taken);
        EXPECT_EQ(name.rfind(spool, 0), 0u) << name;
        EXPECT_TRUE(allDigitsName(name.substr(spool.size()))) << name;
        EXPECT_EQ(listDirectory(spool), std::vector<std::string>{taken.substr(spool.size())});
        EXPECT_TRUE(messageBytes(name) == bytes);

        platform::File made;
        const platform::OpenMode mode{platform::Access::writeOnly, platform::Share::denyNone};
        EXPECT_EQ(platform::openFile(name, platform::OpenAction::createNew, mode, made), platform::kFileExists)
            << "a file made under the name would never be reached again";
        EXPECT_EQ(platform::deleteFile(name), platform::kNoError);
        EXPECT_EQ(messageBytes(name), "<none>") << "the standing-in ended with the delete";
        EXPECT_EQ(readFile(taken), "a caller's own message");
        EXPECT_EQ(listDirectory(spool), std::vector<std::string>{taken.substr(spool.size())});
        (void)platform::deleteFile(taken);
    }
}

TEST_F(SourcesTest, StandardInputCopyErrorsAreFatal)
{
    const std::string source = tmp / "stdin";
    writeFile(source, std::string(300000, 'm'));

    runSettings().filename = tmp / "absent";
    EXPECT_EXIT(captureFrom(source), ::testing::ExitedWithCode(3), "Cannot open temporary file [^\r\n]*absent");

    // A file that cannot grow past 100,000 bytes: the copy stores less than
    // was read, which must end the run instead of passing for the message.
    const std::string target = tmp / "full";
    writeFile(target, "");
    runSettings().filename = target;
    EXPECT_EXIT((limitFileSize(100000), captureFrom(source)), ::testing::ExitedWithCode(3), "File error:");
}

TEST_F(SourcesTest, StandardInputCopyReportsTheWriteErrorTheSystemGave)
{
    const std::string source = tmp / "stdin";
    writeFile(source, std::string(300000, 'm'));
    const std::string target = tmp / "copy";
    writeFile(target, "");
    runSettings().filename = target;
    const auto failSecondWrite = [] {
        platform::IoFaults faults;
        faults.failWriteAt = 2;
        faults.writeError = platform::kAccessDenied;
        platform::setIoFaults(&faults);
    };
    const std::string text = systemMessageText(platform::kAccessDenied).str();
    EXPECT_EXIT((failSecondWrite(), captureFrom(source)), ::testing::ExitedWithCode(3),
                "File error:\r\n" + text.substr(0, text.find('\r')));
}

TEST_F(SourcesTest, ListLineLongerThanANameEndsTheRunUncut)
{
    // The line's first 255 bytes name an existing file; it is not taken.
    std::string dir = tmp.path() + "/";
    while (dir.size() < 200) dir += "d";
    dir += "/";
    makeDirectory(dir);
    const std::string cut = dir + std::string(255 - dir.size(), 'm');
    writeFile(cut, kMessage);
    writeFile(tmp / "first.msg", kMessage);
    (void)listFile(tmp / "first.msg" + "\r\n" + cut + "x\r\n");
    processed.clear();
    EXPECT_EXIT((withOutputOnStderr(), processListFile()), ::testing::ExitedWithCode(3),
                "File or path " + cut + " not found");
    // The same directory part with a found name that is too long.
    writeFile(cut + "x", kMessage);
    ::unlink(cut.c_str());
    EXPECT_EXIT((withOutputOnStderr(), processPattern(Str255(dir + "*x"))), ::testing::ExitedWithCode(3),
                "File or path " + cut + " not found");
}

TEST_F(SourcesTest, CommandLineNameIsSearchedInTheCallersSpelling)
{
    makeDirectory(tmp / "in");
    makeDirectory(tmp / "IN");
    writeFile(tmp / "IN/M.MSG", kMessage);
    for (const char* typed : {"in/m.msg", "in/m*.msg"}) {
        SCOPED_TRACE(typed);
        // A twin beside the caller's file can only lose to an exact name.
        const bool exact = std::string_view(typed).find('*') == std::string_view::npos;
        if (exact) writeFile(tmp / "in/M.MSG", kMessage);
        const std::string caller = tmp / typed;
        const std::string shown = tmp.path() + upperAscii(caller.substr(tmp.path().size()));
        runSettings().filename = shown;
        runSettings().filenameAsTyped = caller;
        runSettings().killMessages = true;
        processed.clear();
        writeFile(tmp / "in/m.msg", "mine");
        processPattern(runSettings().filename);
        // Shown with the upper-cased directory, and the name as found.
        EXPECT_EQ(processed, (std::vector<std::string>{tmp / "IN/m.msg"}));
        EXPECT_FALSE(fileExists(tmp / "in/m.msg"));
        EXPECT_EQ(fileExists(tmp / "in/M.MSG"), exact);
        EXPECT_TRUE(fileExists(tmp / "IN/M.MSG"));
        ::unlink((tmp / "in/M.MSG").c_str());
    }
    runSettings().filenameAsTyped.clear();
}

TEST_F(SourcesTest, DeleteAndClearIgnoresErrorsAndEmptiesTheName)
{
    const std::string file = tmp / "gone.msg";
    writeFile(file, "x");
    struct Case {
        const char* label;
        std::string name;
    };
    for (const Case& c : {Case{"existing", file}, Case{"already gone", file}, Case{"missing directory", tmp / "no/x"},
                          Case{"empty", ""}}) {
        Str255 name = c.name;
        deleteAndClear(name);
        EXPECT_TRUE(name.empty()) << c.label;
    }
    EXPECT_FALSE(fileExists(file));
}

}  // namespace
}  // namespace qp::test
