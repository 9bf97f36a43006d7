// A log that cannot be opened or written says so once: one line on
// standard error, "<program>: cannot write the log file PATH: reason",
// after the run's reason line if it has one, with the exit code unchanged.
// The cases: a folder of root's as an unprivileged account (a second
// account the test makes and removes), a full disk (a small tmpfs), a
// planted link and a FIFO at the log's name. Needs root for the account and
// the mount; elsewhere those cases say why and skip (under CI=true that is
// a failure).
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"
#include "tests/e2e/trusted_account.hpp"

namespace qp::test {
namespace {

const std::string kMessage = "From: joe@host1\r\nTo: anna@localhost\r\nSubject: t\r\n\r\nbody\r\n";

class LogFailureE2eTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* d : {"etc", "mail", "spool", "logs"}) makeDirectory(tmp / d);
    }

    void configure(const std::string& logFile, const std::string& target = "anna")
    {
        writeFile(tmp / "etc/QUILLPST.CFG", "MAILDIR = " + tmp / "mail/" + "\r\nSPOOLDIR = " + tmp / "spool/" +
                                                "\r\nLOGFILE = " + logFile +
                                                "\r\nUSERS = anna postmaster\r\nLOCALS = localhost\r\n");
        writeFile(tmp / "etc/QUILLPS2.CFG",
                  "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = " + target + "\r\n");
    }

    RunResult mda(const std::vector<std::string>& prefix = {})
    {
        std::vector<std::string> words = prefix;
        std::string program = QUILLPOST_MDA_BINARY;
        if (!prefix.empty()) {
            words.push_back(program);
            program = "/usr/bin/setpriv";
        }
        for (const std::string& w : {std::string("-c"), tmp / "etc/QUILLPST.CFG", std::string("-t"),
                                     std::string("anna@localhost"), std::string("inbound")}) {
            words.push_back(w);
        }
        return run(program, words, inDirectory(tmp.path(), kMessage));
    }

    std::string failureLine(const std::string& log, const std::string& reason)
    {
        return "quillpost-mda: cannot write the log file " + log + ": " + reason + "\n";
    }

    TempDir tmp;
};

TEST_F(LogFailureE2eTest, APlantedLinkOrFifoIsNamedOnce)
{
    const std::string log = tmp / "logs/quillpost.log";
    writeFile(tmp / "logs/elsewhere", "");
    struct Case {
        const char* label;
        void (*plant)(const std::string& log, const std::string& dir);
        const char* reason;
    } cases[] = {
        {"a link", [](const std::string& l, const std::string& d) { ASSERT_EQ(::symlink((d + "/elsewhere").c_str(), l.c_str()), 0); },
         "it is a symbolic link"},
        {"a FIFO", [](const std::string& l, const std::string&) { ASSERT_EQ(::mkfifo(l.c_str(), 0600), 0); },
         "it is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ::unlink(log.c_str());
        c.plant(log, tmp / "logs");
        configure(log);
        RunResult r = mda();
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, failureLine(log, c.reason)) << "once, though the run logs a line";
        EXPECT_EQ(readFile(tmp / "logs/elsewhere"), "");

        // With a reason line, the reason comes first; the code stays.
        configure(log, "nobody");
        r = mda();
        EXPECT_EQ(r.exitCode, 67) << r.err;
        EXPECT_EQ(r.err, "quillpost-mda: Unknown user \"nobody\".\n" + failureLine(log, c.reason));
    }
}

TEST_F(LogFailureE2eTest, AFolderOfRootsAsAnUnprivilegedAccount)
{
    if (::geteuid() != 0) QP_SKIP_OR_FAIL("running as another account needs root");
    const SecondAccount account;
    ASSERT_TRUE(account.ok()) << "useradd failed";
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    for (const char* d : {"etc", "mail", "spool"}) ASSERT_EQ(::chown((tmp / d).c_str(), account.uid(), account.gid()), 0);
    const std::string log = tmp / "logs/quillpost.log";
    configure(log);
    for (const char* f : {"etc/QUILLPST.CFG", "etc/QUILLPS2.CFG"}) {
        ASSERT_EQ(::chown((tmp / f).c_str(), account.uid(), account.gid()), 0);
    }
    const RunResult r = mda(account.asAccount());
    EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
    EXPECT_EQ(r.err, failureLine(log, "Access is denied."));
    EXPECT_FALSE(fileExists(log));
    EXPECT_FALSE(listDirectory(tmp / "mail").empty()) << "delivered";
}

TEST_F(LogFailureE2eTest, AFullDisk)
{
    if (::geteuid() != 0) QP_SKIP_OR_FAIL("mounting a small tmpfs needs root");
    const std::string disk = tmp / "logs";
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0) QP_SKIP_OR_FAIL("cannot mount a tmpfs here");
    // Filled to the last block.
    const std::string filler = disk + "/filler";
    (void)std::system(("dd if=/dev/zero of=" + filler + " bs=4k count=64 >/dev/null 2>&1").c_str());
    const std::string log = disk + "/quillpost.log";
    configure(log);
    const RunResult r = mda();
    (void)::umount(disk.c_str());
    EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
    EXPECT_EQ(r.err, failureLine(log, "There is not enough space on the disk."));
}

}  // namespace
}  // namespace qp::test
