// A batch into Maildir flushes its deliveries in groups, and still never
// deletes a message before what was delivered for it is on the disk. Under
// strace, every message's file is flushed, moved into new/ and new/ flushed
// before the message file given with -k is unlinked; a run of one message
// keeps its own flushes. A batch killed (kill -9, or a termination signal)
// at many moments, fixed seed, loses no message, and new/ never holds
// anything but whole messages.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

// More than one group's worth (32), so that a group is flushed inside the
// batch and the rest at its end.
constexpr int kMessages = 45;

std::string messageText(int n)
{
    std::string text = "From: joe@host1\r\nTo: anna@host2\r\nSubject: message " + std::to_string(n) + "\r\n\r\n";
    for (int i = 0; i < 20; ++i) text += "line " + std::to_string(i) + " of message " + std::to_string(n) + "\r\n";
    return text;
}

std::string sourceName(int n)
{
    return "m" + std::to_string(1000 + n) + ".msg";
}

// The number in the subject of a message of the batch; -1 when none.
int subjectNumber(const std::string& bytes)
{
    const std::string tag = "Subject: message ";
    const std::size_t at = bytes.find(tag);
    if (at == std::string::npos) return -1;
    const std::size_t end = bytes.find("\r\n", at);
    if (end == std::string::npos || end == at + tag.size()) return -1;
    int n = 0;
    for (std::size_t i = at + tag.size(); i < end; ++i) {
        if (bytes[i] < '0' || bytes[i] > '9') return -1;
        n = n * 10 + (bytes[i] - '0');
    }
    return n;
}

void sleepMicroseconds(std::int64_t us)
{
    timespec pause{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
    ::nanosleep(&pause, nullptr);
}

class BatchGroupFlushE2eTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* d : {"etc", "mail", "spool", "in"}) makeDirectory(tmp / d);
        writeFile(tmp / "etc/QUILLPST.CFG", "MAILDIR = " + tmp / "mail/" + "\r\nSPOOLDIR = " + tmp / "spool/" +
                                                "\r\nLOGFILE = " + tmp / "quillpst.log" +
                                                "\r\nUSERS = anna\r\nLOCALS = host2\r\nPOP3TYPE = MAILDIR\r\n");
        writeFile(tmp / "etc/QUILLPS2.CFG", "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = anna\r\n");
    }

    void writeMessages(int count)
    {
        for (int n = 0; n < count; ++n) writeFile(tmp / "in" + "/" + sourceName(n), messageText(n));
    }

    std::vector<std::string> batchArgs() const { return {"-c", tmp / "etc/QUILLPST.CFG", "-k", "inbound", tmp / "in/*"}; }

    // The messages in new/, by the number in their subject; a file that is
    // no whole message of the batch counts as -1.
    std::map<int, int> published(std::vector<std::string>& broken) const
    {
        std::map<int, int> seen;
        const std::string dir = tmp / "mail/anna/new";
        if (!fileExists(dir)) return seen;
        for (const std::string& name : listDirectory(dir)) {
            const std::string bytes = readFile(dir + "/" + name);
            const int n = subjectNumber(bytes);
            if (n >= 0 && bytes == messageText(n)) {
                ++seen[n];
            } else {
                broken.push_back(name);
            }
        }
        return seen;
    }

    TempDir tmp;
};

struct TraceLine {
    std::string call;
    std::string text;
};

std::vector<TraceLine> readTrace(const std::string& path)
{
    std::vector<TraceLine> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // "PID call(...": the process id first, as strace -f -o writes it.
        std::size_t at = 0;
        while (at < line.size() && ((line[at] >= '0' && line[at] <= '9') || line[at] == ' ')) ++at;
        const std::size_t open = line.find('(', at);
        if (open == std::string::npos || open == at) continue;
        lines.push_back({line.substr(at, open - at), line});
    }
    return lines;
}

// The index of the first line at or after `from` of one of `calls` whose
// text holds `needle`; -1 when none.
long findCall(const std::vector<TraceLine>& trace, long from, std::initializer_list<const char*> calls,
              const std::string& needle)
{
    for (long i = from < 0 ? 0 : from; i < static_cast<long>(trace.size()); ++i) {
        bool wanted = false;
        for (const char* c : calls) wanted = wanted || trace[i].call == c;
        if (wanted && trace[i].text.find(needle) != std::string::npos) return i;
    }
    return -1;
}

// For every message: the flush of its file in tmp/, its move into new/, a
// flush of new/ after that move, and only then the unlink of its source.
void expectFlushedBeforeUnlinked(const std::vector<TraceLine>& trace, const std::string& root, int count)
{
    const std::string newDir = root + "mail/anna/new";
    const std::string tmpDir = root + "mail/anna/tmp/";
    // Which file in new/ holds which message.
    std::map<int, std::string> fileOf;
    for (const std::string& name : listDirectory(newDir)) {
        const int n = subjectNumber(readFile(newDir + "/" + name));
        if (n >= 0) fileOf[n] = name;
    }
    ASSERT_EQ(fileOf.size(), static_cast<std::size_t>(count));
    for (int n = 0; n < count; ++n) {
        SCOPED_TRACE("message " + std::to_string(n));
        const std::string& name = fileOf[n];
        const long synced = findCall(trace, 0, {"fsync", "fdatasync"}, "<" + tmpDir + name + ">");
        const long moved = findCall(trace, 0, {"rename", "renameat", "renameat2"}, "\"" + name + "\"");
        const long dirSynced = findCall(trace, moved, {"fsync", "fdatasync"}, "<" + newDir + ">");
        const long unlinked = findCall(trace, 0, {"unlink", "unlinkat"}, sourceName(n));
        ASSERT_GE(synced, 0) << "the file is flushed";
        ASSERT_GE(moved, 0) << "the file is moved into new/";
        ASSERT_GE(dirSynced, 0) << "new/ is flushed after the move";
        ASSERT_GE(unlinked, 0) << "the source is deleted";
        EXPECT_LT(synced, moved);
        EXPECT_LT(dirSynced, unlinked);
    }
}

TEST_F(BatchGroupFlushE2eTest, StraceShowsEveryMessageFlushedBeforeItsSourceIsUnlinked)
{
    if (::access("/usr/bin/strace", X_OK) != 0) QP_SKIP_OR_FAIL("strace is not installed");
    const std::string trace = tmp / "trace";
    const auto traced = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all = {"-f", "-y", "-o", trace,
                                        "-e", "trace=fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat",
                                        QUILLPOST_BINARY};
        all.insert(all.end(), args.begin(), args.end());
        RunOptions options = inDirectory(tmp.path());
        // The leak checker of a sanitizer build cannot run under ptrace.
        options.env["ASAN_OPTIONS"] = "detect_leaks=0";
        return run("/usr/bin/strace", all, options);
    };

    // One message: flushed on its own, as every single delivery.
    writeMessages(1);
    RunResult r = traced(batchArgs());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    expectFlushedBeforeUnlinked(readTrace(trace), tmp / "", 1);
    (void)std::system(("rm -rf " + tmp / "mail/anna").c_str());

    writeMessages(kMessages);
    r = traced(batchArgs());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(listDirectory(tmp / "in").empty());
    const std::vector<TraceLine> lines = readTrace(trace);
    expectFlushedBeforeUnlinked(lines, tmp / "", kMessages);
    // Grouped: new/ is flushed far less often than once a message.
    long newFlushes = 0;
    for (const TraceLine& line : lines) {
        if ((line.call == "fsync" || line.call == "fdatasync") && line.text.find("<" + tmp / "mail/anna/new>") != std::string::npos) {
            ++newFlushes;
        }
    }
    EXPECT_LE(newFlushes, 4) << "one flush of new/ for each group";
}

TEST_F(BatchGroupFlushE2eTest, APatternOfAListThatFindsNothingEndsTheRunAfterTheMessagesBefore)
{
    writeMessages(kMessages);
    writeFile(tmp / "list", tmp / "in/*" + "\r\n" + tmp / "in/none*" + "\r\n");
    const RunResult r =
        runQuillpost({"-c", tmp / "etc/QUILLPST.CFG", "-k", "-l", "inbound", tmp / "list"}, inDirectory(tmp.path()));
    EXPECT_EQ(r.exitCode, 3) << r.out;
    EXPECT_NE(r.out.find("not found"), std::string::npos) << r.out;
    // Every message before it was delivered, logged and deleted, as
    // without grouping.
    std::vector<std::string> broken;
    EXPECT_EQ(published(broken).size(), static_cast<std::size_t>(kMessages));
    EXPECT_TRUE(broken.empty());
    EXPECT_TRUE(listDirectory(tmp / "in").empty());
    EXPECT_TRUE(listDirectory(tmp / "mail/anna/tmp").empty());
}

TEST_F(BatchGroupFlushE2eTest, ABatchKilledAtAnyMomentLosesNoMessage)
{
    // How long a whole batch takes here, to spread the moments over it.
    writeMessages(kMessages);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(runQuillpost(batchArgs(), inDirectory(tmp.path())).exitCode, 0);
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin);
    const std::int64_t span = std::max<std::int64_t>(whole.count(), 2000);

    std::mt19937 random(20270103);
    for (int round = 0; round < 40; ++round) {
        const int signal = round % 2 == 0 ? SIGKILL : SIGTERM;
        const std::int64_t at = std::uniform_int_distribution<std::int64_t>(0, span)(random);
        SCOPED_TRACE("round " + std::to_string(round) + (signal == SIGKILL ? ", kill -9" : ", SIGTERM") + " after " +
                     std::to_string(at) + " us");
        (void)std::system(("rm -rf " + tmp / "mail/anna " + tmp / "in/*").c_str());
        writeMessages(kMessages);
        StartOptions options;
        options.cwd = tmp.path();
        const pid_t pid = startQuillpost(batchArgs(), options);
        ASSERT_GT(pid, 0);
        sleepMicroseconds(at);
        ::kill(pid, signal);
        (void)waitForChild(pid);

        std::vector<std::string> broken;
        const std::map<int, int> seen = published(broken);
        std::string names;
        for (const std::string& name : broken) names += " " + name;
        EXPECT_TRUE(broken.empty()) << "nothing half-written in new/:" << names;
        for (int n = 0; n < kMessages; ++n) {
            const bool kept = fileExists(tmp / "in" + "/" + sourceName(n));
            EXPECT_TRUE(kept || seen.count(n) == 1) << "message " << n << " is lost";
        }
        if (signal == SIGTERM && fileExists(tmp / "mail/anna/tmp")) {
            EXPECT_TRUE(listDirectory(tmp / "mail/anna/tmp").empty()) << "a handled signal leaves no temporary";
        }
    }
}

}  // namespace
}  // namespace qp::test
