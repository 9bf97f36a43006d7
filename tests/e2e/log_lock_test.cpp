// Two hundred instances of the real binary at once into one Maildir, all
// writing one log file on a local file system, while someone holds the
// log's lock the whole time: where the kernel keeps an appending write
// whole the writers do not take the lock, so none waits for it, and every
// record still stands whole on a line of its own.
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

constexpr int kWriters = 200;
// The binary's log wait (kLogWaitMs): a writer that took the lock would
// wait this long for the holder below.
constexpr auto kLockWait = std::chrono::milliseconds(8000);

bool onListedFileSystem(const std::string& path)
{
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0) return false;
    const auto magic = static_cast<std::uint32_t>(info.f_type);
    return magic == 0xEF53 || magic == 0x58465342 || magic == 0x9123683E || magic == 0x01021994;
}

// The writer of a whole record "DD/MM/YYYY HH:MM:SS Cfg=inbound
// From=writerN@host1 To=anna@localhost Size=S Stat=Ok", or -1.
int writerOf(const std::string& line)
{
    const std::string head = "Cfg=inbound From=writer";
    if (!startsWithLogStamp(line) || line.compare(kLogStampSize, head.size(), head) != 0) return -1;
    std::size_t at = kLogStampSize + head.size();
    const std::size_t digits = line.find_first_not_of("0123456789", at);
    if (digits == at || digits == std::string::npos) return -1;
    const int writer = std::stoi(line.substr(at, digits - at));
    const std::string middle = "@host1 To=anna@localhost Size=";
    if (line.compare(digits, middle.size(), middle) != 0) return -1;
    at = digits + middle.size();
    const std::size_t sizeEnd = line.find_first_not_of("0123456789", at);
    if (sizeEnd == at || sizeEnd == std::string::npos || line.substr(sizeEnd) != " Stat=Ok") return -1;
    return writer;
}

TEST(LogLockE2e, TwoHundredWritersWithoutTheLockKeepEveryLineWhole)
{
    TempDir tmp;
    if (!onListedFileSystem(tmp.path())) QP_SKIP_OR_FAIL(tmp.path() + " is not on ext4, xfs, btrfs or tmpfs");
    for (const char* d : {"etc", "mail", "spool", "in"}) makeDirectory(tmp / d);
    const std::string log = tmp / "quillpost.log";
    writeFile(tmp / "etc/QUILLPST.CFG", "MAILDIR = " + (tmp / "mail/") + "\nSPOOLDIR = " + (tmp / "spool/") +
                                            "\nUSERS = anna\nPOP3TYPE = MAILDIR\nLOGFILE = " + log + "\n");
    writeFile(tmp / "etc/QUILLPS2.CFG", "CONFIG = inbound\nFROM = *\nTO = *\nACTION = POP3\nTARGET = anna\n");
    for (int n = 0; n < kWriters; ++n) {
        writeFile(tmp / ("in/" + std::to_string(n) + ".msg"), "From: writer" + std::to_string(n) +
                                                                   "@host1\r\nTo: anna@localhost\r\nSubject: " +
                                                                   std::to_string(n) + "\r\n\r\nbody\r\n");
    }

    // The lock held for good, as by a stopped instance.
    const int holder = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &lock), 0);

    const auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> pids;
    for (int n = 0; n < kWriters; ++n) {
        pids.push_back(startQuillpost({"-c", tmp / "etc/QUILLPST.CFG", "inbound", tmp / ("in/" + std::to_string(n) + ".msg")}));
    }
    EXPECT_TRUE(allExitedWithZero(pids));
    const auto took = std::chrono::steady_clock::now() - start;
    ::close(holder);
    EXPECT_LT(took, kLockWait) << "a writer waited for the log's lock";

    const std::string text = readFile(log);
    std::map<int, int> seen;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << "a line without its end at byte " << at;
        const std::string line = text.substr(at, end - at);
        const int writer = writerOf(line);
        ASSERT_GE(writer, 0) << "not one whole record: " << line;
        ++seen[writer];
        at = end + 2;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters));
    for (const auto& [writer, count] : seen) EXPECT_EQ(count, 1) << "writer " << writer;
    EXPECT_EQ(listDirectory(tmp / "mail/anna/new").size(), static_cast<std::size_t>(kWriters));
}

}  // namespace
}  // namespace qp::test
