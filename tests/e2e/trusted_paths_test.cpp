// A second local account (made and removed by the test) owns a directory
// on the way to MAILDIR, SPOOLDIR, a spool target or the log's folder, and
// swaps what lies below it for a link to a directory of root's: a root-run
// delivery through quillpost-mda changes nothing there, for every layout,
// and says which path it refused and why. The stale-file sweep of a Maildir
// leaves a planted link, hard link, directory, FIFO and another account's
// file under temporary names alone. Needs root; elsewhere the tests say why
// and skip (under CI=true that is a failure).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"
#include "tests/e2e/trusted_account.hpp"

namespace qp::test {
namespace {

const std::string kMessage = "From: joe@host1\r\nTo: bob@localhost\r\nSubject: t\r\n\r\nHello.\r\n";
const char* const kLayouts[] = {"POP3D", "MBOX", "OS2POPS", "WEASEL", "MAILDIR"};

bool isDirectoryLayout(const std::string& layout)
{
    return layout != "POP3D" && layout != "MBOX";
}

class TrustedPathsE2eTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) QP_SKIP_OR_FAIL("another account's directories need root");
        account_ = std::make_unique<SecondAccount>();
        if (!account_->ok()) GTEST_FAIL() << "useradd failed";
        for (const char* d : {"etc", "mail", "spool", "logs", "home", "vault"}) makeDirectory(tmp / d);
        ASSERT_EQ(::chown((tmp / "home").c_str(), account_->uid(), account_->gid()), 0);
        writeFile(tmp / "vault/precious", "root's file\n");
    }

    // What the other account can do in her own directory: make an entry of
    // hers that leads into root's vault.
    void plantLinkAsAccount(const std::string& target, const std::string& at)
    {
        ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
        ASSERT_EQ(::lchown(at.c_str(), account_->uid(), account_->gid()), 0) << at;
    }

    // The root-owned mailbox of bob in the vault, in the layout's form, as
    // the target the link leads to.
    void makeVaultMailbox(const std::string& layout)
    {
        makeDirectory(tmp / "vault/mail");
        if (!isDirectoryLayout(layout)) {
            writeFile(tmp / "vault/mail/bob", "root's mailbox\n");
            return;
        }
        makeDirectory(tmp / "vault/mail/bob");
        writeFile(tmp / "vault/mail/bob/1.MSG", "root's message\n");
        for (const char* sub : {"tmp", "new", "cur"}) makeDirectory(tmp / "vault/mail/bob/" + sub);
        // Named as a Maildir temporary and old: what the sweep took before.
        const std::string planted = tmp / "vault/mail/bob/tmp/1000000000.M1P1Q1.host";
        writeFile(planted, "root's file named as a temporary\n");
        const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, planted.c_str(), old, 0), 0);
    }

    void configure(const std::string& layout, const std::string& mailDir, const std::string& spoolDir,
                   const std::string& logFile, const std::string& route)
    {
        writeFile(tmp / "etc/QUILLPST.CFG", "MAILDIR = " + mailDir + "\r\nSPOOLDIR = " + spoolDir +
                                                "\r\nLOGFILE = " + logFile +
                                                "\r\nUSERS = bob postmaster\r\nLOCALS = localhost\r\nPOP3TYPE = " +
                                                layout + "\r\n");
        writeFile(tmp / "etc/QUILLPS2.CFG", "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\n" + route);
    }

    RunResult mda()
    {
        return run(QUILLPOST_MDA_BINARY, {"-c", tmp / "etc/QUILLPST.CFG", "-t", "bob@localhost", "inbound"},
                   inDirectory(tmp.path(), kMessage));
    }

    TempDir tmp;
    std::unique_ptr<SecondAccount> account_;
};

TEST_F(TrustedPathsE2eTest, AnOwnedDirectoryAboveMailDirRedirectsNothing)
{
    for (const std::string layout : kLayouts) {
        SCOPED_TRACE(layout);
        // MAILDIR = home/mail/, and home is hers: she has made "mail" a link
        // to root's directory holding a mailbox named bob.
        (void)std::system(("rm -rf " + tmp / "vault/mail " + tmp / "home/mail").c_str());
        makeVaultMailbox(layout);
        plantLinkAsAccount(tmp / "vault/mail", tmp / "home/mail");
        configure(layout, tmp / "home/mail/", tmp / "spool/", tmp / "logs/quillpost.log",
                  "ACTION = POP3\r\nTARGET = bob\r\n");
        const auto before = treeSnapshot(tmp / "vault");
        const RunResult r = mda();
        EXPECT_EQ(r.exitCode, 75) << r.err << r.out;
        EXPECT_EQ(treeSnapshot(tmp / "vault"), before) << "nothing outside changes";
        // The layouts that lower-case names show bob so, the others as
        // upper-cased.
        const bool lower = layout == "MBOX" || layout == "MAILDIR";
        const std::string mailbox = tmp / "home/mail/" + (lower ? "bob" : "BOB") + (isDirectoryLayout(layout) ? "/" : "");
        // The text names the mailbox, and where the walk stopped and why.
        EXPECT_EQ(r.err, "quillpost-mda: Refused destination (" + tmp / "home" +
                             ": a directory owned by another account): \"" + mailbox + "\".\n");
        EXPECT_TRUE(listDirectory(tmp / "spool").empty());
    }
}

TEST_F(TrustedPathsE2eTest, AnOwnedDirectoryAboveSpoolDirEndsTheRun)
{
    makeDirectory(tmp / "vault/spool");
    plantLinkAsAccount(tmp / "vault/spool", tmp / "home/spool");
    for (const std::string layout : kLayouts) {
        SCOPED_TRACE(layout);
        configure(layout, tmp / "mail/", tmp / "home/spool/", tmp / "logs/quillpost.log",
                  "ACTION = POP3\r\nTARGET = bob\r\n");
        const auto before = treeSnapshot(tmp / "vault");
        const RunResult r = mda();
        EXPECT_EQ(r.exitCode, 75) << r.err << r.out;
        EXPECT_EQ(treeSnapshot(tmp / "vault"), before);
        EXPECT_EQ(r.err, "quillpost-mda: Untrusted path: " + tmp / "home/spool/" + " (" + tmp / "home" +
                             ": a directory owned by another account)\n");
        EXPECT_TRUE(listDirectory(tmp / "mail").empty());
    }
}

TEST_F(TrustedPathsE2eTest, AnOwnedDirectoryAboveASpoolTargetReceivesNothing)
{
    makeDirectory(tmp / "vault/drop");
    plantLinkAsAccount(tmp / "vault/drop", tmp / "home/drop");
    for (const std::string layout : kLayouts) {
        SCOPED_TRACE(layout);
        for (const char* action : {"SPOOL", "SPOOL2", "SPOOL3"}) {
            SCOPED_TRACE(action);
            configure(layout, tmp / "mail/", tmp / "spool/", tmp / "logs/quillpost.log",
                      std::string("ACTION = ") + action + "\r\nTARGET = " + tmp / "home/drop/" + "\r\n");
            const auto before = treeSnapshot(tmp / "vault");
            const RunResult r = mda();
            EXPECT_EQ(r.exitCode, 75) << r.err << r.out;
            EXPECT_EQ(treeSnapshot(tmp / "vault"), before);
            EXPECT_EQ(r.err, "quillpost-mda: Refused destination (" + tmp / "home" +
                                 ": a directory owned by another account): \"" + tmp / "home/drop/" + "\".\n");
            EXPECT_TRUE(listDirectory(tmp / "spool").empty());
        }
    }
}

TEST_F(TrustedPathsE2eTest, AnOwnedDirectoryAboveTheLogsFolderGetsNoLine)
{
    makeDirectory(tmp / "vault/logs");
    plantLinkAsAccount(tmp / "vault/logs", tmp / "home/logs");
    for (const std::string layout : kLayouts) {
        SCOPED_TRACE(layout);
        (void)std::system(("rm -rf " + tmp / "mail/*").c_str());
        configure(layout, tmp / "mail/", tmp / "spool/", tmp / "home/logs/quillpost.log",
                  "ACTION = POP3\r\nTARGET = bob\r\n");
        const auto before = treeSnapshot(tmp / "vault");
        const RunResult r = mda();
        EXPECT_EQ(r.exitCode, 0) << "the log changes nothing else: " << r.err << r.out;
        EXPECT_EQ(treeSnapshot(tmp / "vault"), before);
        EXPECT_EQ(r.err, "quillpost-mda: cannot write the log file " + tmp / "home/logs/quillpost.log" + ": " +
                             tmp / "home" + ": a directory owned by another account\n");
        EXPECT_FALSE(listDirectory(tmp / "mail").empty()) << "delivered";
    }
}

TEST_F(TrustedPathsE2eTest, TheSweepLeavesEverythingButItsOwnFilesAlone)
{
    const std::string box = tmp / "mail/bob/";
    for (const char* d : {"", "tmp", "new", "cur"}) makeDirectory(box + d);
    const std::string tmpDir = box + "tmp/";
    const auto temporary = [&](int n) { return tmpDir + std::to_string(1000000000 + n) + ".M1P1Q" + std::to_string(n) + ".host"; };
    ASSERT_EQ(::symlink((tmp / "vault/precious").c_str(), temporary(1).c_str()), 0);
    ASSERT_EQ(::link((tmp / "vault/precious").c_str(), temporary(2).c_str()), 0);
    makeDirectory(temporary(3));
    ASSERT_EQ(::mkfifo(temporary(4).c_str(), 0600), 0);
    writeFile(temporary(5), "the other account's\n");
    ASSERT_EQ(::chown(temporary(5).c_str(), account_->uid(), account_->gid()), 0);
    writeFile(temporary(6), "left by a delivery of ours that was killed\n");
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    for (int n = 1; n <= 6; ++n) ASSERT_EQ(::utimensat(AT_FDCWD, temporary(n).c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << n;
    configure("MAILDIR", tmp / "mail/", tmp / "spool/", tmp / "logs/quillpost.log", "ACTION = POP3\r\nTARGET = bob\r\n");
    const auto vault = treeSnapshot(tmp / "vault");
    const RunResult r = mda();
    EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
    std::vector<std::string> left;
    for (int n = 1; n <= 5; ++n) left.push_back(temporary(n).substr(tmpDir.size()));
    EXPECT_EQ(listDirectory(tmpDir), left) << "only the system's own stale file went";
    EXPECT_EQ(treeSnapshot(tmp / "vault"), vault);
    EXPECT_EQ(listDirectory(box + "new").size(), 1u);
}

}  // namespace
}  // namespace qp::test
