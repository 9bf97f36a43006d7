// A real full file system: a 64 KiB tmpfs holds the mailboxes (POP3D,
// OS2POPS, MBOX, MAILDIR) or the spool target (SPOOL2), and a message that
// does not fit is delivered from a file, from standard input and with -k.
// The mailbox or directory stays byte for byte as it was, no temporary file
// is left, the message file stays, and the run ends with exit code 3 and
// the disk-full text. Needs root to mount; elsewhere it says why and skips
// (under CI=true that is a failure).
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/system.hpp"
#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

std::string bigMessage()
{
    std::string text = "From: joe@host1\r\nTo: anna@host2\r\nSubject: big\r\n\r\n";
    while (text.size() < 200000) text += "From a line that fills the small disk " + std::to_string(text.size()) + "\r\n";
    return text;
}

const std::string kSmall = "From: joe@host1\r\nTo: anna@host2\r\nSubject: small\r\n\r\nfits\r\n";

class FullDiskE2eTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* d : {"etc", "spool", "in", "small"}) makeDirectory(tmp / d);
        if (::geteuid() != 0) {
            skipReason_ = "mounting a tmpfs needs root";
            return;
        }
        const RunResult r = run("/bin/mount", {"-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", tmp / "small"});
        if (r.exitCode != 0) {
            skipReason_ = "mount -t tmpfs failed: " + r.out + r.err;
            return;
        }
        mounted_ = true;
    }

    void TearDown() override
    {
        if (mounted_) (void)run("/bin/umount", {tmp / "small"});
    }

    void configure(const std::string& type, const std::string& target)
    {
        const std::string mailDir = type == "SPOOL2" ? tmp / "mail/" : tmp / "small/";
        makeDirectory(tmp / "mail");
        writeFile(tmp / "etc/QUILLPST.CFG", "MAILDIR = " + mailDir + "\r\nSPOOLDIR = " + (tmp / "spool/") +
                                                "\r\nUSERS = anna\r\nPOP3TYPE = " +
                                                (type == "SPOOL2" ? std::string("POP3D") : type) + "\r\n");
        const std::string action = type == "SPOOL2" ? "SPOOL2\r\nTARGET = " + target : "POP3\r\nTARGET = anna";
        writeFile(tmp / "etc/QUILLPS2.CFG", "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = " + action + "\r\n");
    }

    RunResult quillpost(const std::vector<std::string>& words, const std::string& input = "")
    {
        std::vector<std::string> args{"-c", tmp / "etc/QUILLPST.CFG"};
        args.insert(args.end(), words.begin(), words.end());
        const RunOptions options = inDirectory(tmp.path(), input);
        return runQuillpost(args, options);
    }

    TempDir tmp;
    bool mounted_ = false;
    std::string skipReason_;
};

TEST_F(FullDiskE2eTest, AMessageThatDoesNotFitLeavesEverythingAsItWas)
{
    if (!mounted_) QP_SKIP_OR_FAIL(skipReason_);
    const std::string big = bigMessage();
    const std::string diskFull = "File error:\r\n" + systemMessageText(platform::kDiskFull).str();
    for (const char* type : {"POP3D", "OS2POPS", "SPOOL2", "MBOX", "MAILDIR"}) {
        (void)::system(("rm -rf " + tmp / "small" + "/* " + tmp / "small" + "/.[!.]*").c_str());
        const std::string target = tmp / "small/";
        configure(type, target);
        // One message that fits is there before.
        writeFile(tmp / "in/small.txt", kSmall);
        RunResult r = quillpost({"inbound", tmp / "in/small.txt"});
        ASSERT_EQ(r.exitCode, 0) << type << ": " << r.out;
        const auto before = treeSnapshot(tmp / "small");
        ASSERT_FALSE(before.empty()) << type;

        struct Source {
            const char* name;
            bool file;
            bool kill;
        };
        for (const Source source : {Source{"file", true, false}, Source{"stdin", false, false}, Source{"-k", true, true}}) {
            SCOPED_TRACE(std::string(type) + " from " + source.name);
            writeFile(tmp / "in/big.txt", big);
            std::vector<std::string> words;
            if (source.kill) words.push_back("-k");
            words.push_back("inbound");
            if (source.file) words.push_back(tmp / "in/big.txt");
            r = quillpost(words, source.file ? "" : big);
            EXPECT_EQ(r.exitCode, 3) << r.out;
            EXPECT_NE(r.out.find(diskFull), std::string::npos) << r.out;
            EXPECT_EQ(treeSnapshot(tmp / "small"), before);
            EXPECT_EQ(readFile(tmp / "in/big.txt"), big) << "the message stays where it was";
            EXPECT_TRUE(listDirectory(tmp / "spool").empty()) << "no working copy or standard-input copy";
        }
    }
}

}  // namespace
}  // namespace qp::test
