// What an administrator meets first, through the real binaries: the Date
// line's zone, messages the running account may read but not write, the
// dry run as an ordinary user, a missing SPOOLDIR, and quillpost-mda's
// reason line for a full disk in a mailbox, in SPOOLDIR and in a spool
// target. The tests that need root (another account, a small tmpfs) say why
// and skip elsewhere (under CI=true that is a failure).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

// The unprivileged account the tests run the programs as.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

void chownTree(const std::string& path, uid_t uid, gid_t gid)
{
    ASSERT_EQ(run("/bin/chown", {"-R", std::to_string(uid) + ":" + std::to_string(gid), path}).exitCode, 0);
}

// Runs `binary` as the unprivileged account.
RunResult runAs(const std::string& binary, const std::vector<std::string>& args, const RunOptions& options)
{
    std::vector<std::string> words{"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNogroup),
                                   "--clear-groups", "--", binary};
    words.insert(words.end(), args.begin(), args.end());
    return run("/usr/bin/setpriv", words, options);
}

bool canSwitchAccounts(std::string& why)
{
    if (::geteuid() != 0) {
        why = "running a program as another account needs root";
        return false;
    }
    if (::access("/usr/bin/setpriv", X_OK) != 0) {
        why = "setpriv is missing (package util-linux)";
        return false;
    }
    return true;
}

// The Date line of the first message file below `dir` that has one.
std::string dateLineIn(const std::string& dir)
{
    for (const std::string& name : listDirectory(dir)) {
        const std::string text = readFile(dir + "/" + name);
        const std::size_t at = text.find("Date: ");
        if (at != std::string::npos) return text.substr(at, text.find("\r\n", at) - at);
    }
    return "";
}

// The zone a Date line written now in `zone` must show.
std::string expectedZone(const char* zone)
{
    const char* old = std::getenv("TZ");
    const std::string saved = old != nullptr ? old : "";
    ::setenv("TZ", zone, 1);
    ::tzset();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[8];
    std::strftime(text, sizeof text, "%z", &local);
    if (old != nullptr) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
    return text;
}

// A built message (-b) gets a Date line with the zone of the host, in the
// zone the environment names: not the fixed +0500 of the original.
TEST(AdminE2E, DateLinesCarryTheHostsOffset)
{
    for (const char* zone : {"UTC", "Asia/Kolkata", "America/St_Johns"}) {
        SCOPED_TRACE(zone);
        const TempDir dir;
        for (const char* d : {"mail", "spool"}) makeDirectory(dir / d);
        writeFile(dir / "QUILLPST.CFG", "MAILDIR = " + dir / "mail/" + "\r\nSPOOLDIR = " + dir / "spool/" +
                                            "\r\nPOP3TYPE = OS2POPS\r\nUSERS = anna\r\n");
        writeFile(dir / "QUILLPS2.CFG", "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = anna\r\n");
        writeFile(dir / "text.txt", "A built message.\r\n");
        RunOptions options = inDirectory(dir.path());
        options.env["TZ"] = zone;
        const RunResult r = runQuillpost({"-c", dir / "QUILLPST.CFG", "-b", "-s", "zone", "inbound", dir / "text.txt"},
                                         options);
        ASSERT_EQ(r.exitCode, 0) << r.out;
        const std::string date = dateLineIn(dir / "mail/ANNA");
        ASSERT_FALSE(date.empty());
        EXPECT_EQ(date.substr(date.size() - 5), expectedZone(zone)) << date;
    }
    EXPECT_EQ(expectedZone("UTC"), "+0000");
    EXPECT_EQ(expectedZone("Asia/Kolkata"), "+0530");
}

class UnprivilegedE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!canSwitchAccounts(why_)) return;
        ::chmod(tmp.path().c_str(), 0755);
        for (const char* d : {"etc", "mail", "spool", "in"}) makeDirectory(tmp / d);
        writeFile(tmp / "etc/QUILLPST.CFG", "MAILDIR = " + tmp / "mail/" + "\r\nSPOOLDIR = " + tmp / "spool/" +
                                                "\r\nPOP3TYPE = MAILDIR\r\nUSERS = anna\r\nLOGFILE = " +
                                                tmp / "quillpost.log" + "\r\n");
        writeFile(tmp / "etc/QUILLPS2.CFG", "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = anna\r\n");
        writeFile(tmp / "in/message.txt", kMessage);
    }

    const std::string kMessage = "From: joe@host1\r\nTo: anna@localhost\r\nSubject: read only\r\n\r\nbody\r\n";
    TempDir tmp;
    std::string why_;
};

// A message the running account owns but may not write (0444) is read
// read-only, and delivered, when the run neither deletes nor changes it;
// with -k, which would delete it, it is opened for writing as before and
// refused. Root would open it for writing anyway, so the run is another
// account's.
TEST_F(UnprivilegedE2E, AReadOnlyMessageOfTheRunningAccount)
{
    if (!why_.empty()) QP_SKIP_OR_FAIL(why_);
    chownTree(tmp.path(), kNobody, kNogroup);
    ::chmod((tmp / "in/message.txt").c_str(), 0444);
    const RunOptions options = inDirectory(tmp.path());

    for (const std::string binary : {QUILLPOST_BINARY, QUILLPOST_MDA_BINARY}) {
        SCOPED_TRACE(binary);
        const RunResult r = runAs(binary, {"-c", tmp / "etc/QUILLPST.CFG", "inbound", tmp / "in/message.txt"}, options);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(listDirectory(tmp / "mail/anna/new").size(), 2u);
    EXPECT_EQ(readFile(tmp / "in/message.txt"), kMessage);

    const RunResult killed =
        runAs(QUILLPOST_BINARY, {"-c", tmp / "etc/QUILLPST.CFG", "-k", "inbound", tmp / "in/message.txt"}, options);
    EXPECT_EQ(killed.exitCode, 3);
    EXPECT_NE(killed.out.find("Cannot open file "), std::string::npos) << killed.out;
    EXPECT_NE(killed.out.find("Access is denied."), std::string::npos) << killed.out;
    EXPECT_TRUE(fileExists(tmp / "in/message.txt"));
    struct stat info {};
    ASSERT_EQ(::stat((tmp / "in/message.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0444u);
}

// The dry run in a folder of samples that an ordinary user may read but
// not write: every message is opened read-only.
TEST_F(UnprivilegedE2E, TheDryRunAsAnOrdinaryUser)
{
    if (!why_.empty()) QP_SKIP_OR_FAIL(why_);
    const std::string examples = tmp / "examples";
    makeDirectory(examples);
    makeDirectory(examples + "/messages");
    makeDirectory(examples + "/spool");
    makeDirectory(examples + "/mail");
    for (const char* f : {"QUILLPST.CFG", "QUILLPS2.CFG"}) {
        writeFile(examples + "/" + f, readFile(std::string(QUILLPOST_SOURCE_DIR) + "/samples/" + f));
    }
    writeFile(examples + "/messages/1001.msg", readFile(std::string(QUILLPOST_SOURCE_DIR) + "/samples/messages/1001.msg"));
    ASSERT_EQ(run("/bin/chmod", {"-R", "u=rwX,go=rX", examples}).exitCode, 0);
    const auto before = treeSnapshot(examples);

    const RunResult r = runAs(QUILLPOST_TRACE_BINARY, {"-c", "QUILLPST.CFG", "inbound", "messages/1001.msg"},
                              inDirectory(examples));
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("pop3 word=* user=ANNA"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Stat=Ok"), std::string::npos) << r.out;
    EXPECT_EQ(treeSnapshot(examples), before);
}

// A SPOOLDIR that does not exist is found when the configuration is
// loaded, before any message, even one that would need no copy in it.
TEST(AdminE2E, AMissingSpoolDirIsFoundAtLoad)
{
    const TempDir dir;
    makeDirectory(dir / "mail");
    const std::string spool = dir / "absent/";
    writeFile(dir / "QUILLPST.CFG", "MAILDIR = " + dir / "mail/" + "\r\nSPOOLDIR = " + spool +
                                        "\r\nPOP3TYPE = MAILDIR\r\nUSERS = anna\r\nLOGFILE = " + dir / "q.log" + "\r\n");
    writeFile(dir / "QUILLPS2.CFG", "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = anna\r\n");
    writeFile(dir / "message.txt", "From: joe@host1\r\nTo: anna@localhost\r\n\r\nbody\r\n");
    const std::vector<std::string> args{"-c", dir / "QUILLPST.CFG", "inbound", dir / "message.txt"};

    const RunResult plain = runQuillpost(args, inDirectory(dir.path()));
    EXPECT_EQ(plain.exitCode, 3);
    EXPECT_EQ(plain.out, bannerLines() + "Invalid path: " + spool + "\r\n");
    EXPECT_EQ(logRecords(dir / "q.log"), std::vector<std::string>{"FATAL ERROR: Invalid path: " + spool + " Stat=Bad"});

    const RunResult mda = run(QUILLPOST_MDA_BINARY, args, inDirectory(dir.path()));
    EXPECT_EQ(mda.exitCode, 75);
    EXPECT_EQ(mda.err, "quillpost-mda: configuration error: Invalid path: " + spool + "\n");
    EXPECT_EQ(mda.out, "");

    const RunResult check = run(QUILLPOST_TRACE_BINARY, {"--check", "-c", dir / "QUILLPST.CFG"}, inDirectory(dir.path()));
    EXPECT_EQ(check.exitCode, 3);
    EXPECT_EQ(check.out, bannerLines() + "Invalid path: " + spool + "\r\n");
    EXPECT_FALSE(fileExists(dir / "mail/anna")) << "nothing delivered";
}

// Whether `text` has the shape `shape`: "#" stands for one or more digits,
// "*" for one or more bytes other than "/", anything else for itself.
bool hasShape(std::string_view text, std::string_view shape)
{
    if (shape.empty()) return text.empty();
    const char mark = shape.front();
    if (mark != '#' && mark != '*') return !text.empty() && text.front() == mark && hasShape(text.substr(1), shape.substr(1));
    const auto fits = [mark](char c) { return mark == '#' ? c >= '0' && c <= '9' : c != '/'; };
    for (std::size_t n = 1; n <= text.size() && fits(text[n - 1]); ++n) {
        if (hasShape(text.substr(n), shape.substr(1))) return true;
    }
    return false;
}

// A full disk, under quillpost-mda: the reason line names what was being
// written and says why, on standard error only; the run defers (75).
class MdaFullDiskE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* d : {"etc", "mail", "spool", "in", "small", "out"}) makeDirectory(tmp / d);
        if (::geteuid() != 0) {
            why_ = "mounting a tmpfs needs root";
            return;
        }
        const RunResult r = run("/bin/mount", {"-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", tmp / "small"});
        if (r.exitCode != 0) {
            why_ = "mount -t tmpfs failed: " + r.out + r.err;
            return;
        }
        mounted_ = true;
    }
    void TearDown() override
    {
        if (mounted_) (void)run("/bin/umount", {tmp / "small"});
    }

    void configure(const std::string& mailDir, const std::string& spoolDir, const std::string& action,
                   const std::string& layout = "MAILDIR", const std::string& more = "")
    {
        writeFile(tmp / "etc/QUILLPST.CFG", "MAILDIR = " + mailDir + "\r\nSPOOLDIR = " + spoolDir +
                                                "\r\nPOP3TYPE = " + layout + "\r\nUSERS = anna\r\n" + more);
        writeFile(tmp / "etc/QUILLPS2.CFG", "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = " + action + "\r\n");
    }

    static std::string bigMessage(const std::string& moreHeader = "")
    {
        std::string text = "From: joe@host1\r\nTo: anna@localhost\r\nSubject: big\r\n" + moreHeader + "\r\n";
        while (text.size() < 200000) text += "a line that fills the small disk " + std::to_string(text.size()) + "\r\n";
        return text;
    }

    TempDir tmp;
    bool mounted_ = false;
    std::string why_;
};

// A kind that makes a file of its own names that file (under the name it
// is written with, gone again once the delivery is rolled back); an append
// kind names its mailbox file, and the copy of standard input, which has no
// name, the folder it is made in; a working copy in SPOOLDIR is named too.
TEST_F(MdaFullDiskE2E, TheReasonNamesWhatWasBeingWritten)
{
    if (!mounted_) QP_SKIP_OR_FAIL(why_);
    const std::string big = bigMessage();
    writeFile(tmp / "in/big.txt", big);
    // A page the main XLAT translates: the pass writes a working copy.
    const std::string translated = bigMessage("Content-Type: text/plain; charset=windows-1251\r\n");
    writeFile(tmp / "in/translated.txt", translated);
    const std::string small = tmp / "small/";
    struct Case {
        const char* label;
        std::string mailDir;
        std::string spoolDir;
        std::string action;
        std::string layout;
        bool fromStandardInput;
        std::string where;
        const char* leaf;  // the shape of the file's name in `where` (see hasShape), if one is named
        const char* message = "big.txt";
        const char* more = "";  // main configuration lines
    } cases[] = {
        {"a Maildir file", small, tmp / "spool/", "POP3\r\nTARGET = anna", "MAILDIR", false, small + "anna/tmp/",
         "#.*"},
        {"an MBOX mailbox", small, tmp / "spool/", "POP3\r\nTARGET = anna", "MBOX", false, small + "anna", ""},
        {"SPOOLDIR", tmp / "mail/", small, "POP3\r\nTARGET = anna", "MAILDIR", true, small, ""},
        {"a spool target's file", tmp / "mail/", tmp / "spool/", "SPOOL\r\nTARGET = " + small, "MAILDIR", false,
         small, ".qp#-#.MSG.tmp"},
        {"a working copy", tmp / "mail/", small, "POP3\r\nTARGET = anna", "MAILDIR", false, small, "#",
         "translated.txt", "XLAT = KOI\r\n"},
    };
    const std::string head = "quillpost-mda: cannot write ";
    const std::string tail = ": no space left on device\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        (void)::system(("rm -rf " + small + "* " + small + ".[!.]*").c_str());
        configure(c.mailDir, c.spoolDir, c.action, c.layout, c.more);
        std::vector<std::string> args{"-c", tmp / "etc/QUILLPST.CFG", "inbound"};
        if (!c.fromStandardInput) args.push_back(tmp / ("in/" + std::string(c.message)));
        const RunResult r = run(QUILLPOST_MDA_BINARY, args, inDirectory(tmp.path(), c.fromStandardInput ? big : ""));
        EXPECT_EQ(r.exitCode, 75);
        const std::string prefix = head + c.where;
        ASSERT_TRUE(r.err.starts_with(prefix) && r.err.ends_with(tail)) << r.err;
        const std::string leaf = r.err.substr(prefix.size(), r.err.size() - prefix.size() - tail.size());
        EXPECT_TRUE(hasShape(leaf, c.leaf)) << leaf;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(readFile(tmp / "in/big.txt"), big);
        EXPECT_EQ(readFile(tmp / "in/translated.txt"), translated);
    }
}

}  // namespace
}  // namespace qp::test
