// Hostile local users against the message sources, through the real binary:
// a file that differs from the caller's only in case, paths too long for a
// name, FIFOs and devices handed over as messages, private modes, and what a
// fatal end or a termination signal leaves behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

using Names = std::vector<std::string>;

const std::string kMessage = "From: joe@host1\r\nTo: anna@host2\r\nSubject: hi\r\n\r\nbody\r\n";
const std::string kBanner = bannerLines();

// An installation whose route file delivers everything to anna (OS2POPS).
class SafetySourcesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* d : {"etc", "mail", "mail/anna", "spool", "in"}) makeDirectory(tmp / d);
        writeConfig("");
        writeRoute("CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = anna\r\n");
    }

    void writeConfig(const std::string& extra)
    {
        writeFile(tmp / "etc/QUILLPST.CFG", "MAILDIR = " + tmp / "mail/" + "\r\nSPOOLDIR = " + tmp / "spool/" +
                                                 "\r\nUSERS = anna\r\nLOCALS = host2\r\nPOP3TYPE = OS2POPS" +
                                                 "\r\nERRPOSTMASTER = NONE\r\nLOGFILE = " + tmp / "quillpst.log" +
                                                 "\r\n" + extra);
    }
    void writeRoute(const std::string& text) { writeFile(tmp / "etc/QUILLPS2.CFG", text); }

    RunOptions options(const std::string& input = "") const
    {
        RunOptions o;
        o.cwd = tmp.path();
        o.input = input;
        return o;
    }

    std::vector<std::string> withConfig(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"-c", tmp / "etc/QUILLPST.CFG"});
        return args;
    }

    RunResult quillpost(const std::vector<std::string>& args, const std::string& input = "")
    {
        return test::runQuillpost(withConfig(args), options(input));
    }

    // The run under /usr/bin/timeout, so that a run that would hang fails
    // the test (exit code 124) instead of stalling the suite.
    RunResult quillpostWithin(int seconds, const std::vector<std::string>& args)
    {
        std::vector<std::string> words = {"-s", "KILL", std::to_string(seconds), QUILLPOST_BINARY};
        for (const std::string& a : withConfig(args)) words.push_back(a);
        return test::run("/usr/bin/timeout", words, options());
    }

    // The bodies delivered to anna, in name order.
    std::vector<std::string> delivered() const
    {
        std::vector<std::string> bodies;
        for (const std::string& name : listDirectory(tmp / "mail/anna")) {
            const std::string text = readFile(tmp / ("mail/anna/" + name));
            bodies.push_back(text.substr(text.find("\r\n\r\n") + 4));
        }
        return bodies;
    }

    TempDir tmp;
};

TEST_F(SafetySourcesTest, CallersSpellingWinsOverACaseTwin)
{
    // The caller's msg.txt beside a MSG.TXT of someone else, as a plain name
    // (the pattern search) and with -w (opened by name): the caller's file
    // is the one delivered, and with -k the one deleted.
    writeFile(tmp / "msg.txt", "Subject: mine\r\n\r\ncaller\r\n");
    writeFile(tmp / "MSG.TXT", "Subject: planted\r\n\r\nplanted\r\n");
    writeFile(tmp / "addr.lst", "joe@host1\r\nanna@host2\r\n");
    writeFile(tmp / "ADDR.LST", "eve@evil\r\nanna@host2\r\nanna@host2\r\n");
    const RunResult plain = quillpost({"inbound", "msg.txt"});
    EXPECT_EQ(plain.exitCode, 0) << plain.out;
    EXPECT_EQ(delivered(), (Names{"caller\r\n"}));

    const RunResult weasel = quillpost({"-k", "-w", "inbound", "msg.txt", "addr.lst"});
    EXPECT_EQ(weasel.exitCode, 0) << weasel.out;
    EXPECT_EQ(delivered(), (Names{"caller\r\n", "caller\r\n"}));   // one recipient: the caller's list
    EXPECT_FALSE(fileExists(tmp / "msg.txt"));
    EXPECT_EQ(readFile(tmp / "MSG.TXT"), "Subject: planted\r\n\r\nplanted\r\n");
    // The texts keep the upper-cased form of the name.
    EXPECT_NE(readFile(tmp / "quillpst.log").find("Cfg=inbound"), std::string::npos);
}

TEST_F(SafetySourcesTest, PlantedUpperCaseDirectoryIsNeverProcessedOrDeleted)
{
    makeDirectory(tmp / "incoming");
    makeDirectory(tmp / "INCOMING");
    writeFile(tmp / "incoming/m.msg", "Subject: mine\r\n\r\ncaller\r\n");
    writeFile(tmp / "INCOMING/M.MSG", "Subject: planted\r\n\r\nplanted\r\n");
    writeFile(tmp / "incoming/list.lst", "incoming/m.msg\r\n");
    writeFile(tmp / "INCOMING/LIST.LST", "INCOMING/M.MSG\r\n");
    for (const std::string pattern : {"incoming/m.msg", "incoming/*.msg"}) {
        SCOPED_TRACE(pattern);
        writeFile(tmp / "incoming/m.msg", "Subject: mine\r\n\r\ncaller\r\n");
        const RunResult result = quillpost({"-k", "inbound", pattern});
        EXPECT_EQ(result.exitCode, 0) << result.out;
        EXPECT_EQ(delivered().back(), "caller\r\n");
        EXPECT_FALSE(fileExists(tmp / "incoming/m.msg"));
        EXPECT_EQ(readFile(tmp / "INCOMING/M.MSG"), "Subject: planted\r\n\r\nplanted\r\n");
    }
    // The list file named on the command line is the caller's too.
    writeFile(tmp / "incoming/m.msg", "Subject: mine\r\n\r\ncaller\r\n");
    const RunResult list = quillpost({"-k", "-l", "inbound", "incoming/list.lst"});
    EXPECT_EQ(list.exitCode, 0) << list.out;
    EXPECT_EQ(delivered(), (Names{"caller\r\n", "caller\r\n", "caller\r\n"}));
    EXPECT_FALSE(fileExists(tmp / "incoming/list.lst"));
    EXPECT_TRUE(fileExists(tmp / "INCOMING/LIST.LST"));
    EXPECT_EQ(readFile(tmp / "INCOMING/M.MSG"), "Subject: planted\r\n\r\nplanted\r\n");
}

TEST_F(SafetySourcesTest, APathLongerThanANameIsNeverCutIntoAnother)
{
    // A directory whose path plus the name found is 256 bytes, beside the
    // file its first 255 bytes would name.
    std::string dir = tmp.path() + "/";
    while (dir.size() < 200) dir += "d";
    dir += "/";
    makeDirectory(dir);
    const std::string cutName = std::string(255 - dir.size(), 'm');
    const std::string longName = cutName + "x";
    writeFile(dir + longName, kMessage);
    writeFile(dir + cutName, "Subject: cut\r\n\r\nwrong file\r\n");
    const std::string full = dir + longName;
    ASSERT_EQ(full.size(), 256u);

    // The pattern matches the long name only; the path it would make is too
    // long. The directory part is shown as the pattern gives it.
    const RunResult search = quillpost({"-k", "inbound", dir + "*x"});
    EXPECT_EQ(search.exitCode, 3);
    EXPECT_EQ(search.out, kBanner + "File or path " + (upperAscii(dir) + longName).substr(0, 255) + " not found\r\n");

    // The same path as a list line.
    writeFile(tmp / "long.lst", full + "\r\n");
    const RunResult list = quillpost({"-k", "-l", "inbound", "long.lst"});
    EXPECT_EQ(list.exitCode, 3);
    EXPECT_EQ(list.out, kBanner + "File or path " + full.substr(0, 255) + " not found\r\n");

    // The same path on the command line, as a pattern and with -w.
    const RunResult word = quillpost({"-k", "inbound", full});
    EXPECT_EQ(word.exitCode, 3);
    EXPECT_EQ(word.out, kBanner + "File or path " + upperAscii(full.substr(0, 255)) + " not found\r\n");
    writeFile(tmp / "addr.lst", "joe@host1\r\nanna@host2\r\n");
    const RunResult weasel = quillpost({"-k", "-w", "inbound", full, "addr.lst"});
    EXPECT_EQ(weasel.exitCode, 3);
    EXPECT_EQ(weasel.out.substr(0, kBanner.size() + 17 + 255 + 2),
              kBanner + "Cannot open file " + upperAscii(full.substr(0, 255)) + "\r\n")
        << weasel.out;

    EXPECT_TRUE(delivered().empty());
    EXPECT_TRUE(fileExists(full));
    EXPECT_TRUE(fileExists(dir + cutName));
}

TEST_F(SafetySourcesTest, FifosAndDevicesAreRefusedWithoutHanging)
{
    ASSERT_EQ(::mkfifo((tmp / "in/pipe").c_str(), 0600), 0);
    writeFile(tmp / "addr.lst", "joe@host1\r\nanna@host2\r\n");
    for (const std::string& name : {tmp / "in/pipe", std::string("/dev/zero"), std::string("/dev/urandom")}) {
        SCOPED_TRACE(name);
        const RunResult message = quillpostWithin(20, {"-w", "inbound", name, "addr.lst"});
        EXPECT_EQ(message.exitCode, 3) << message.out;   // 124 would be the time-out
        EXPECT_EQ(message.out.substr(0, kBanner.size() + 17 + name.size()), kBanner + "Cannot open file " + upperAscii(name));
        EXPECT_TRUE(listDirectory(tmp / "spool").empty());
        EXPECT_TRUE(delivered().empty());

        // As the -w address file, the -l list, a -t list and a pattern.
        writeFile(tmp / "in/m.msg", kMessage);
        const RunResult address = quillpostWithin(20, {"-w", "inbound", "in/m.msg", name});
        EXPECT_EQ(address.exitCode, 3) << address.out;
        EXPECT_NE(address.out.find("Cannot open file " + upperAscii(name)), std::string::npos) << address.out;
        const RunResult list = quillpostWithin(20, {"-l", "inbound", name});
        EXPECT_EQ(list.exitCode, 3) << list.out;
        EXPECT_NE(list.out.find("Cannot open file " + upperAscii(name)), std::string::npos) << list.out;
        const RunResult to = quillpostWithin(20, {"-t", "%" + name, "inbound", "in/m.msg"});
        EXPECT_EQ(to.exitCode, 3) << to.out;
        EXPECT_NE(to.out.find("Cannot open file " + name), std::string::npos) << to.out;
        const RunResult pattern = quillpostWithin(20, {"inbound", name});
        EXPECT_EQ(pattern.exitCode, 3) << pattern.out;
        EXPECT_NE(pattern.out.find("File or path " + upperAscii(name) + " not found"), std::string::npos) << pattern.out;
        EXPECT_TRUE(listDirectory(tmp / "spool").empty());
        EXPECT_TRUE(delivered().empty());

        // As a list file of the main configuration.
        writeFile(tmp / "etc/LISTS.CFG", "MAILDIR = " + tmp / "mail/" + "\r\nSPOOLDIR = " + tmp / "spool/" +
                                              "\r\nUSERS = anna\r\nLOCALS = %" + name + "\r\n");
        const RunResult configured = test::run("/usr/bin/timeout", {"-s", "KILL", "20", QUILLPOST_BINARY, "-c",
                                                                    tmp / "etc/LISTS.CFG", "inbound", "in/m.msg"},
                                               options());
        EXPECT_EQ(configured.exitCode, 3) << configured.out;
        EXPECT_NE(configured.out.find("Cannot open file " + name), std::string::npos) << configured.out;
        EXPECT_TRUE(delivered().empty());
    }
}

TEST_F(SafetySourcesTest, LinkOrFifoPlantedAtTheLogNameChangesNothingAndMailIsDelivered)
{
    TempDir outside;
    writeFile(outside / "precious", "root's own file\n");
    ASSERT_EQ(::symlink((outside / "precious").c_str(), (tmp / "quillpst.log").c_str()), 0);
    writeFile(tmp / "in/m.msg", kMessage);
    const RunResult linked = quillpostWithin(20, {"inbound", "in/m.msg"});
    EXPECT_EQ(linked.exitCode, 0) << linked.out;
    EXPECT_EQ(readFile(outside / "precious"), "root's own file\n");
    EXPECT_EQ(delivered(), (Names{"body\r\n"}));

    ::unlink((tmp / "quillpst.log").c_str());
    ASSERT_EQ(::mkfifo((tmp / "quillpst.log").c_str(), 0600), 0);
    const RunResult fifo = quillpostWithin(20, {"inbound", "in/m.msg"});
    EXPECT_EQ(fifo.exitCode, 0) << fifo.out;
    EXPECT_EQ(delivered(), (Names{"body\r\n", "body\r\n"}));
}

// Restores the umask of the test process.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
    ~UmaskScope() { ::umask(saved_); }

private:
    mode_t saved_;
};

std::string modeOf(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return "missing";
    char text[8];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(info.st_mode & 07777));
    return text;
}

TEST_F(SafetySourcesTest, FilesArePrivateUnderEveryUmask)
{
    // The EXEC target sees the working copy (%F) and the copy of standard
    // input in SPOOLDIR while the run goes on; the mailbox, the saved copy
    // (SPOOL) and the log stay.
    writeFile(tmp / "modes.sh", "#!/bin/sh\nfor f in \"$1\" " + tmp / "spool/" + "*; do stat -c %a \"$f\"; done > " +
                                    tmp / "seen" + "\n");
    ASSERT_EQ(::chmod((tmp / "modes.sh").c_str(), 0755), 0);
    makeDirectory(tmp / "saved");
    writeRoute("CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = EXEC\r\nTARGET = " + tmp / "modes.sh" +
               " %F\r\nACTION = SPOOL\r\nTARGET = " + tmp / "saved" + "\r\nACTION = POP3\r\nTARGET = anna\r\n");
    for (const mode_t mask : {mode_t{000}, mode_t{022}}) {
        SCOPED_TRACE(mask);
        ::unlink((tmp / "quillpst.log").c_str());
        RunResult result;
        {
            const UmaskScope scope(mask);
            result = quillpost({"inbound"}, kMessage);
        }
        EXPECT_EQ(result.exitCode, 0) << result.out;
        // The working copy, then the one file in SPOOLDIR: the working copy
        // again (the copy of standard input has no name).
        EXPECT_EQ(readFile(tmp / "seen"), "600\n600\n");
        for (const std::string& name : listDirectory(tmp / "mail/anna")) EXPECT_EQ(modeOf(tmp / ("mail/anna/" + name)), "600");
        for (const std::string& name : listDirectory(tmp / "saved")) EXPECT_EQ(modeOf(tmp / ("saved/" + name)), "600");
        EXPECT_EQ(listDirectory(tmp / "saved").size(), 1u);
        EXPECT_EQ(modeOf(tmp / "quillpst.log"), "600");
        EXPECT_TRUE(listDirectory(tmp / "spool").empty());
        for (const std::string& name : listDirectory(tmp / "saved")) ::unlink((tmp / ("saved/" + name)).c_str());
    }
}

TEST_F(SafetySourcesTest, FatalEndLeavesNoWorkingCopyNorStandardInputCopy)
{
    // The rule applies (a working copy is written and delivered), then the
    // route file turns out to be bad: a fatal configuration error in the
    // middle of the run.
    writeRoute("CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = anna\r\nnot a setting\r\n");
    const RunResult fromInput = quillpost({"inbound"}, kMessage);
    EXPECT_EQ(fromInput.exitCode, 3) << fromInput.out;
    EXPECT_NE(fromInput.out.find(" - error in line 6"), std::string::npos) << fromInput.out;
    EXPECT_EQ(delivered().size(), 1u);
    EXPECT_TRUE(listDirectory(tmp / "spool").empty());

    // A message file named on the command line stays, -k or not.
    writeFile(tmp / "in/m.msg", kMessage);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-k", "inbound", "in/m.msg"},
                                                 std::vector<std::string>{"-k", "-w", "inbound", "in/m.msg", "addr.lst"},
                                                 std::vector<std::string>{"inbound", "in/*.msg"}}) {
        writeFile(tmp / "addr.lst", "joe@host1\r\nanna@host2\r\n");
        const RunResult fromFile = quillpost(args);
        EXPECT_EQ(fromFile.exitCode, 3) << fromFile.out;
        EXPECT_EQ(readFile(tmp / "in/m.msg"), kMessage);
        EXPECT_TRUE(listDirectory(tmp / "spool").empty());
    }
}

// A large message from standard input, killed with SIGTERM after a delay.
struct KilledRun {
    int status = 0;
};

KilledRun runAndTerminate(const std::vector<std::string>& args, const std::string& cwd, const std::string& input,
                          std::chrono::microseconds delay)
{
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed";
        return {};
    }
    StartOptions options;
    options.cwd = cwd;
    options.input = in[0];
    const pid_t pid = startQuillpost(args, options);
    ::close(in[0]);
    if (pid < 0) {
        ::close(in[1]);
        ADD_FAILURE() << "fork failed";
        return {};
    }
    std::thread feeder(feedAndClose, in[1], std::cref(input));
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGTERM);
    const KilledRun run{waitForChild(pid)};
    feeder.join();
    return run;
}

TEST_F(SafetySourcesTest, TerminationAtAnyMomentLeavesNoCopies)
{
    std::signal(SIGPIPE, SIG_IGN);
    std::string big = kMessage;
    while (big.size() < 4 * 1024 * 1024) big += "a line of the body of a large message, to take a while\r\n";
    writeRoute("CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = anna\r\n"
               "FROM = *\r\nTO = *\r\nXLAT = koi\r\nTARGET = anna\r\n");
    std::mt19937 random(20261222);   // a fixed seed: the same moments on every run
    std::uniform_int_distribution<int> moment(0, 12000);
    int killed = 0;
    for (int round = 0; round < 60; ++round) {
        const int micros = round < 4 ? round * 250 : moment(random);
        SCOPED_TRACE(micros);
        const KilledRun run = runAndTerminate(withConfig({"inbound"}), tmp.path(), big, std::chrono::microseconds(micros));
        if (WIFSIGNALED(run.status)) {
            ++killed;
            EXPECT_EQ(WTERMSIG(run.status), SIGTERM);
        } else {
            EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
        }
        EXPECT_TRUE(listDirectory(tmp / "spool").empty()) << ::testing::PrintToString(listDirectory(tmp / "spool"));
    }
    // Most moments fall inside the run; otherwise the test shows nothing.
    EXPECT_GT(killed, 20);
}

}  // namespace
}  // namespace qp::test
