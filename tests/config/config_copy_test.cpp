// Configuration files read through a kept copy (openConfigCopy): the lines,
// line numbers and errors are those of openConfig's reader, whether they
// come from the file or from memory, and every change of the file is
// noticed before the copy is used again.
#include "config/config_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"

namespace qp {
namespace {

using test::TempDir;
using test::writeFile;
using namespace std::string_literals;

// Everything a caller can see of one read.
struct Read {
    ConfigStatus status;
    std::string key;
    std::string value;
    std::int32_t lineNumber;
    ErrorCode error;
    bool operator==(const Read&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Read& r)
{
    return out << "{" << static_cast<int>(r.status) << " '" << r.key << "' '" << r.value << "' line "
               << r.lineNumber << " error " << r.error << "}";
}

// Every read up to and including the first that is not ok, as pairs (with
// the route file's options) or as raw lines (no options).
std::vector<Read> readAll(ConfigReader& reader, bool pairs)
{
    setConfigOptions(reader, pairs ? CollapseBlanks | TrimValues : 0);
    std::vector<Read> reads;
    for (int i = 0; i < 10000; ++i) {
        Str255 key;
        Str255 value;
        const ConfigStatus status = pairs ? readConfigPair(reader, key, value) : readConfigLine(reader, value);
        reads.push_back({status, key.str(), value.str(), configLineNumber(reader), configError(reader)});
        if (status != ConfigStatus::ok) break;
    }
    return reads;
}

// What openConfig's reader gives for the file as it is now.
std::vector<Read> readDirectly(const std::string& name, bool pairs)
{
    ConfigReader reader;
    if (openConfig(name, reader) != platform::kNoError) return {};
    return readAll(reader, pairs);
}

std::vector<Read> readThroughCopy(const std::string& name, ConfigCopy& copy, bool pairs, bool& fromCopy)
{
    ConfigReader reader;
    if (openConfigCopy(name, copy, reader) != platform::kNoError) return {};
    fromCopy = reader.fromCopy;
    return readAll(reader, pairs);
}

// A copy that trusts any file changed before the read began.
ConfigCopy settledCopy()
{
    ConfigCopy copy;
    copy.settleNanoseconds = 0;
    return copy;
}

std::string bigFile()
{
    // Past one 64 KiB buffer, with a CR LF split by the buffer boundary.
    std::string text;
    while (text.size() < 65535 - 20) text += "KEY = " + std::to_string(text.size()) + "\n";
    text.resize(65535, 'x');
    return text + "\r\nLAST = 1\n";
}

TEST(ConfigCopy, LinesFromMemoryReadAsTheFileReads)
{
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"every kind of line end", "A=1\rB=2\n\rC=3\r\nD=4\n\n\r\rE=5"},
        {"comments and blanks", "; one\n\n \t \nA = x ; y\n;\nB=2\n"},
        {"a line without equals", "A=1\nno equals here\nB=2\n"},
        {"empty", ""},
        {"long lines cut", "K = " + std::string(400, 'v') + "\nL = " + std::string(251, 'w') + "\nM = " +
                               std::string(252, 'z') + "\n"},
        {"bytes of every kind", "A = \x01\x7f\xff b\nB = x\0y\n"s},
        {"larger than one buffer", bigFile()},
    };
    for (const auto& c : cases) {
        for (const bool pairs : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (pairs ? ", pairs" : ", lines"));
            const TempDir dir;
            writeFile(dir / "cfg", c.content);
            const std::vector<Read> expected = readDirectly(dir / "cfg", pairs);
            ASSERT_FALSE(expected.empty());
            ConfigCopy copy = settledCopy();
            bool fromCopy = true;
            EXPECT_EQ(readThroughCopy(dir / "cfg", copy, pairs, fromCopy), expected);
            EXPECT_FALSE(fromCopy);
            EXPECT_EQ(readThroughCopy(dir / "cfg", copy, pairs, fromCopy), expected);
            EXPECT_TRUE(fromCopy);
            ASSERT_NE(copy.lines, nullptr);
            EXPECT_LE(copy.lines->size(), c.content.size() + 1);
        }
    }
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Rewrites the file in place with text of the same size and sets its old
// modification time again: only the change time differs.
void rewriteInPlace(const std::string& path, const std::string& text)
{
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    FILE* file = std::fopen(path.c_str(), "r+");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
    ASSERT_EQ(std::fclose(file), 0);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ConfigCopy, EveryChangeOfTheFileIsNoticed)
{
    const std::string original = "A = 1\nB = 2\n";
    const struct {
        const char* name;
        void (*change)(const std::string& dir);
    } cases[] = {
        {"rewritten in place, same size and modification time",
         [](const std::string& dir) { rewriteInPlace(dir + "/cfg", "A = 3\nB = 4\n"); }},
        {"replaced by another file of the same size",
         [](const std::string& dir) {
             writeFile(dir + "/new", "A = 5\nB = 6\n");
             ASSERT_EQ(std::rename((dir + "/new").c_str(), (dir + "/cfg").c_str()), 0);
         }},
        {"appended to", [](const std::string& dir) { writeFile(dir + "/cfg", "A = 1\nB = 2\nC = 3\n"); }},
        {"only its mode changed", [](const std::string& dir) { ASSERT_EQ(::chmod((dir + "/cfg").c_str(), 0640), 0); }},
        {"removed", [](const std::string& dir) { ASSERT_EQ(::unlink((dir + "/cfg").c_str()), 0); }},
        {"replaced by a directory",
         [](const std::string& dir) {
             ASSERT_EQ(::unlink((dir + "/cfg").c_str()), 0);
             test::makeDirectory(dir + "/cfg");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        writeFile(dir / "cfg", original);
        ConfigCopy copy = settledCopy();
        bool fromCopy = false;
        (void)readThroughCopy(dir / "cfg", copy, true, fromCopy);
        ASSERT_NE(copy.lines, nullptr);

        // Past the file system's clock tick, so that the change shows in
        // the change time (the settling time, 0 here, covers this in use).
        sleepMs(30);
        c.change(dir.path());

        ConfigReader direct;
        const ErrorCode expectedCode = openConfig(dir / "cfg", direct);
        closeConfig(direct);
        ConfigReader reader;
        EXPECT_EQ(openConfigCopy(dir / "cfg", copy, reader), expectedCode);
        if (expectedCode != platform::kNoError) {
            EXPECT_EQ(configError(reader), expectedCode);
            EXPECT_EQ(copy.lines, nullptr);
            continue;
        }
        EXPECT_FALSE(reader.fromCopy);
        EXPECT_EQ(readAll(reader, true), readDirectly(dir / "cfg", true));
    }
}

TEST(ConfigCopy, ANameInAnotherLetterCaseReachesTheSameFile)
{
    // The stat that checks the copy finds the file as the open does.
    const TempDir dir;
    writeFile(dir / "route.cfg", "A = 1\n");
    ConfigCopy copy = settledCopy();
    bool fromCopy = true;
    const std::vector<Read> first = readDirectly(dir / "ROUTE.CFG", true);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(readThroughCopy(dir / "ROUTE.CFG", copy, true, fromCopy), first);
    EXPECT_FALSE(fromCopy);
    EXPECT_EQ(readThroughCopy(dir / "ROUTE.CFG", copy, true, fromCopy), first);
    EXPECT_TRUE(fromCopy);
    sleepMs(30);
    writeFile(dir / "route.cfg", "A = 2\n");
    EXPECT_EQ(readThroughCopy(dir / "ROUTE.CFG", copy, true, fromCopy), readDirectly(dir / "ROUTE.CFG", true));
    EXPECT_FALSE(fromCopy);
}

TEST(ConfigCopy, AFileChangedWithinTheSettlingTimeIsNotKept)
{
    // Two writes within one tick of the file system's clock, with the same
    // size, leave the same identity: a copy read that soon is not trusted.
    const TempDir dir;
    writeFile(dir / "cfg", "A = 1\n");
    ConfigCopy copy;  // the real settling time
    bool fromCopy = true;
    EXPECT_EQ(readThroughCopy(dir / "cfg", copy, true, fromCopy), readDirectly(dir / "cfg", true));
    EXPECT_FALSE(fromCopy);
    EXPECT_EQ(copy.lines, nullptr);
    writeFile(dir / "cfg", "A = 2\n");
    EXPECT_EQ(readThroughCopy(dir / "cfg", copy, true, fromCopy), readDirectly(dir / "cfg", true));
    EXPECT_FALSE(fromCopy);
}

TEST(ConfigCopy, FilesPastTheLimitAreReadFromTheFileEachTime)
{
    const TempDir dir;
    writeFile(dir / "cfg", "A = 1\nB = 2\nC = 3\nD = 4\nE = 5\n");
    ConfigCopy copy = settledCopy();
    copy.sizeLimit = 16;
    for (int pass = 0; pass < 2; ++pass) {
        bool fromCopy = true;
        EXPECT_EQ(readThroughCopy(dir / "cfg", copy, true, fromCopy), readDirectly(dir / "cfg", true));
        EXPECT_FALSE(fromCopy);
        EXPECT_EQ(copy.lines, nullptr);
    }
}

TEST(ConfigCopy, AFileLargerThanItsSizeSaidGoesOnFromTheFile)
{
    // A process's limits file is a regular file of size 0 with lines in it:
    // the lines pass the limit while it is read, and the rest comes from
    // the file itself.
    ConfigCopy copy = settledCopy();
    copy.sizeLimit = 100;
    bool fromCopy = true;
    const std::vector<Read> expected = readDirectly("/proc/self/limits", false);
    ASSERT_GT(expected.size(), 4u);
    EXPECT_EQ(readThroughCopy("/proc/self/limits", copy, false, fromCopy), expected);
    EXPECT_FALSE(fromCopy);
    EXPECT_EQ(copy.lines, nullptr);
}

TEST(ConfigCopy, AReadErrorComesAtTheLineThatFailed)
{
    // Reading a process's own memory file at offset 0 fails with an I/O error.
    ConfigCopy copy = settledCopy();
    bool fromCopy = true;
    const std::vector<Read> expected = readDirectly("/proc/self/mem", false);
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(expected[0].status, ConfigStatus::readError);
    EXPECT_EQ(readThroughCopy("/proc/self/mem", copy, false, fromCopy), expected);
    EXPECT_EQ(copy.lines, nullptr);
}

TEST(ConfigCopy, AReaderKeepsItsLinesWhenTheCopyIsReplaced)
{
    // A route pass routes an error message, whose pass reads the route file
    // again, in the middle of its own reading.
    const TempDir dir;
    writeFile(dir / "cfg", "A = 1\nB = 2\nC = 3\n");
    ConfigCopy copy = settledCopy();
    bool fromCopy = false;
    (void)readThroughCopy(dir / "cfg", copy, true, fromCopy);
    ConfigReader outer;
    ASSERT_EQ(openConfigCopy(dir / "cfg", copy, outer), platform::kNoError);
    ASSERT_TRUE(outer.fromCopy);
    std::vector<Read> outerReads = readAll(outer, true);  // the whole file, from the copy...
    ASSERT_EQ(openConfigCopy(dir / "cfg", copy, outer), platform::kNoError);
    Str255 key;
    Str255 value;
    ASSERT_EQ(readConfigPair(outer, key, value), ConfigStatus::ok);

    sleepMs(30);
    writeFile(dir / "cfg", "X = 9\n");
    bool innerFromCopy = true;
    EXPECT_EQ(readThroughCopy(dir / "cfg", copy, true, innerFromCopy), readDirectly(dir / "cfg", true));
    EXPECT_FALSE(innerFromCopy);

    // ...and after the copy was replaced, the rest of it.
    outerReads.erase(outerReads.begin());
    EXPECT_EQ(readAll(outer, true), outerReads);
}

}  // namespace
}  // namespace qp
