// copyFileData: every byte from the source's position to its end, whichever
// way the kernel allows (or the read/write loop), and failures as the loop
// reports them.
#include "platform/platform.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"

namespace qp::platform {
namespace {

constexpr OpenMode kReader {Access::readOnly, Share::denyNone};
constexpr OpenMode kWriter {Access::writeOnly, Share::denyWrite};

std::string pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    return bytes;
}

struct Copied {
    ErrorCode code = kNoError;
    CopyProgress progress;
};

// A scratch directory under /dev/shm, which is another file system than the
// usual scratch directory on most hosts (the kernel may refuse a copy
// between the two, and the loop takes over); the usual one when there is no
// /dev/shm.
class OtherFileSystemDir {
public:
    explicit OtherFileSystemDir(const test::TempDir& fallback)
    {
        char name[] = "/dev/shm/qp-copy-XXXXXX";
        if (::mkdtemp(name) != nullptr) {
            path_ = name;
            own_ = true;
        } else {
            path_ = fallback.path();
        }
    }
    ~OtherFileSystemDir()
    {
        if (!own_) return;
        for (const std::string& entry : test::listDirectory(path_)) (void)::unlink((path_ + "/" + entry).c_str());
        (void)::rmdir(path_.c_str());
    }
    OtherFileSystemDir(const OtherFileSystemDir&) = delete;
    OtherFileSystemDir& operator=(const OtherFileSystemDir&) = delete;
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
    bool own_ = false;
};

Copied copy(File& from, File& to, WriteBehind writeBehind = WriteBehind::no)
{
    std::vector<char> buffer(65536);
    Copied result;
    result.code = copyFileData(from, to, buffer.data(), buffer.size(), result.progress, writeBehind);
    return result;
}

TEST(CopyFileData, CopiesFromThePositionToTheEndWhereverTheFilesLie)
{
    test::TempDir dir;
    const OtherFileSystemDir shm(dir);
    struct Case {
        const char* name;
        std::string source;
        std::size_t size;
        std::size_t skip;      // bytes read off the source before the copy
        std::string prefix;    // bytes already in the target
        bool append;           // target opened for appending
    };
    const Case cases[] = {
        {"empty source", dir / "empty", 0, 0, "", false},
        {"small, same file system", dir / "small", 1933, 0, "", false},
        {"behind bytes already read and written", dir / "mid", 200000, 70000, "From x\r\n", false},
        {"several buffers, other file system", shm / "big", 3 * 65536 + 17, 0, "", false},
        {"target opened for appending", dir / "app", 100000, 5, "kept", true},
        {"several pieces written behind", dir / "huge", (std::size_t{20} << 20) + 5, 3, "From y\r\n", false},
    };
    // The same bytes whether or not the writing of the copied pieces is
    // started as the copy goes (for a target that will be flushed).
    for (const WriteBehind writeBehind : {WriteBehind::no, WriteBehind::yes})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (writeBehind == WriteBehind::yes ? ", written behind" : ""));
        const std::string bytes = pattern(c.size);
        test::writeFile(c.source, bytes);
        const std::string target = dir / (std::string(c.name).substr(0, 5) + ".out");
        test::writeFile(target, c.prefix);
        File from;
        File to;
        ASSERT_EQ(openFile(c.source, OpenAction::openExisting, kReader, from), kNoError);
        OpenMode mode = kWriter;
        mode.append = c.append;
        ASSERT_EQ(openFile(target, OpenAction::openExisting, mode, to), kNoError);
        ASSERT_EQ(to.seekToEnd(), kNoError);
        std::string skipped(c.skip, '\0');
        std::size_t got = 0;
        if (c.skip != 0) {
            ASSERT_EQ(from.read(skipped.data(), c.skip, got), kNoError);
        }
        const Copied result = copy(from, to, writeBehind);
        EXPECT_EQ(result.code, kNoError);
        EXPECT_EQ(result.progress.copied, c.size - c.skip);
        // Both positions stand behind the copy: more text goes after it.
        ASSERT_EQ(to.writeAll("|end", 4), kNoError);
        char rest = 0;
        EXPECT_EQ(from.read(&rest, 1, got), kNoError);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(to.close(), kNoError);
        EXPECT_EQ(test::readFile(target), c.prefix + bytes.substr(c.skip) + "|end");
    }
}

TEST(CopyFileData, ReadsAPipeToItsEnd)
{
    test::TempDir dir;
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const std::string bytes = pattern(300000);   // more than a pipe holds
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(ends[1], bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(ends[1]);
    });
    // The pipe as standard input, the way a mail transport hands a message over.
    File input;
    {
        const test::StandardInputFrom pipeInput(ends[0]);
        ASSERT_EQ(openStandardInput(input), kNoError);
    }
    File to;
    ASSERT_EQ(openFile(dir / "stdin.copy", OpenAction::createNew, kWriter, to), kNoError);
    const Copied result = copy(input, to);
    writer.join();
    EXPECT_EQ(result.code, kNoError);
    EXPECT_EQ(result.progress.copied, bytes.size());
    EXPECT_EQ(to.close(), kNoError);
    EXPECT_EQ(test::readFile(dir / "stdin.copy"), bytes);
}

TEST(CopyFileData, FaultsFailTheCopyAsTheyFailWrites)
{
    test::TempDir dir;
    const std::string bytes = pattern(3 * 65536);
    test::writeFile(dir / "source", bytes);
    struct Case {
        const char* name;
        bool kernelCopies;
        std::uint64_t failWriteAt;
        std::uint64_t copiedBefore;   // bytes that reached the target before the failure
    };
    const Case cases[] = {
        // The loop's writes are counted one buffer each, as File::write counts them.
        {"loop, third block", false, 3, 2 * 65536},
        {"loop, first block", false, 1, 0},
        // The kernel copy counts each of its calls; the first moves everything.
        {"kernel copy, first call", true, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        File from;
        File to;
        ASSERT_EQ(openFile(dir / "source", OpenAction::openExisting, kReader, from), kNoError);
        (void)deleteFile(dir / "target");
        ASSERT_EQ(openFile(dir / "target", OpenAction::createNew, kWriter, to), kNoError);
        IoFaults faults;
        faults.failWriteAt = c.failWriteAt;
        faults.kernelCopies = c.kernelCopies;
        setIoFaults(&faults);
        const Copied result = copy(from, to);
        setIoFaults(nullptr);
        EXPECT_EQ(result.code, kDiskFull);
        EXPECT_FALSE(result.progress.readFailed);
        EXPECT_EQ(result.progress.copied, c.copiedBefore);
        EXPECT_EQ(to.close(), kNoError);
        EXPECT_EQ(test::readFile(dir / "target"), bytes.substr(0, c.copiedBefore));
    }
    // Faults installed without a failing write: the loop copies it all.
    IoFaults none;
    setIoFaults(&none);
    File from;
    File to;
    ASSERT_EQ(openFile(dir / "source", OpenAction::openExisting, kReader, from), kNoError);
    ASSERT_EQ(openFile(dir / "whole", OpenAction::createNew, kWriter, to), kNoError);
    EXPECT_EQ(copy(from, to).code, kNoError);
    setIoFaults(nullptr);
    EXPECT_EQ(to.close(), kNoError);
    EXPECT_EQ(test::readFile(dir / "whole"), bytes);
}

TEST(CopyFileData, ReadErrorIsTheSourcesAndClosedFilesAreRefused)
{
    test::TempDir dir;
    test::writeFile(dir / "source", "abc");
    File from;
    File to;
    ASSERT_EQ(openFile(dir / "target", OpenAction::createNew, kWriter, to), kNoError);
    CopyProgress progress;
    char buffer[16];
    EXPECT_NE(copyFileData(from, to, buffer, sizeof buffer, progress), kNoError);   // source not open
    // A source opened write-only cannot be read: the loop reports the read.
    ASSERT_EQ(openFile(dir / "source", OpenAction::openExisting, OpenMode{Access::writeOnly, Share::denyNone}, from),
              kNoError);
    EXPECT_NE(copyFileData(from, to, buffer, sizeof buffer, progress), kNoError);
    EXPECT_TRUE(progress.readFailed);
    EXPECT_EQ(progress.copied, 0u);
}

}  // namespace
}  // namespace qp::platform
