// SYSLOG = MAIL: the real binary, run in a mount namespace of its own in
// which a socket of the test stands at /dev/log, sends one line per route
// pass to it; without a /dev/log it delivers just the same.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/syslog_text.hpp"
#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

// The log daemon: a datagram socket in the test's folder.
class Listener {
public:
    explicit Listener(const std::string& path) : path_(path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound_ = path.size() < sizeof address.sun_path &&
                 ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Listener() { ::close(fd_); }
    bool bound() const { return bound_; }
    // Every datagram that has arrived.
    std::vector<std::string> received()
    {
        std::vector<std::string> lines;
        char buffer[4096];
        pollfd p {fd_, POLLIN, 0};
        while (::poll(&p, 1, 100) == 1) {
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got < 0) break;
            lines.emplace_back(buffer, static_cast<std::size_t>(got));
        }
        return lines;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

class SyslogE2eTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) QP_SKIP_OR_FAIL("a private /dev/log needs a mount namespace, which needs root");
        if (!fileExists("/usr/bin/unshare")) QP_SKIP_OR_FAIL("unshare (util-linux) is not installed");
        for (const char* d : {"etc", "mail", "spool", "dev"}) makeDirectory(tmp / d);
        writeFile(tmp / "etc/QUILLPST.CFG", "MAILDIR = " + (tmp / "mail/") + "\nSPOOLDIR = " + (tmp / "spool/") +
                                                "\nUSERS = anna\nLOGFILE = " + (tmp / "quillpost.log") +
                                                "\nPOP3TYPE = MAILDIR\nSYSLOG = mail\n");
        writeFile(tmp / "etc/QUILLPS2.CFG", "CONFIG = inbound\nFROM = *\nTO = *\nACTION = POP3\nTARGET = anna\n");
        writeFile(tmp / "1.msg", "From: joe@host1\r\nTo: anna@localhost\r\nSubject: s\r\n\r\nbody\r\n");
    }

    // Runs quillpost with `args` in a new mount namespace whose /dev is a
    // fresh tmpfs holding null, zero and, when `withSocket`, the test's
    // socket bound over /dev/log. The shell writes its pid (which exec
    // hands to quillpost) to a file first.
    RunResult runInNamespace(const std::vector<std::string>& args, bool withSocket,
                             const std::string& binary = QUILLPOST_BINARY)
    {
        std::string script = "set -e\nmount --make-rprivate /\nmount --rbind /dev " + (tmp / "dev") +
                             "\nmount -t tmpfs tmpfs /dev\n"
                             "for n in null zero urandom; do touch /dev/$n; mount --bind " +
                             (tmp / "dev") + "/$n /dev/$n; done\n";
        if (withSocket) script += "touch /dev/log\nmount --bind " + (tmp / "log.sock") + " /dev/log\n";
        script += "echo $$ > " + (tmp / "pid") + "\nexec " + binary;
        for (const std::string& arg : args) script += " '" + arg + "'";
        script += "\n";
        writeFile(tmp / "run.sh", script);
        return run("/usr/bin/unshare", {"-m", "/bin/sh", tmp / "run.sh"});
    }

    std::string pid() const
    {
        std::string text = readFile(tmp / "pid");
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    TempDir tmp;
};

TEST_F(SyslogE2eTest, EachPassSendsOneLineLikeItsLogRecord)
{
    Listener listener(tmp / "log.sock");
    ASSERT_TRUE(listener.bound());
    writeFile(tmp / "2.msg", "From: eve@host3\r\nTo: bert@localhost\r\nSubject: t\r\n\r\nbody\r\n");

    const RunResult delivered = runInNamespace({"-c", tmp / "etc/QUILLPST.CFG", "inbound", tmp / "1.msg"}, true);
    ASSERT_EQ(delivered.exitCode, 0) << delivered.out << delivered.err;
    const std::string first = pid();
    const RunResult unknown = runInNamespace({"-c", tmp / "etc/QUILLPST.CFG", "outbound", tmp / "2.msg"}, true);
    EXPECT_EQ(unknown.exitCode, 0) << unknown.out << unknown.err;
    const std::string second = pid();

    const std::vector<std::string> lines = listener.received();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    // <22>: MAIL (2) at severity info (6), <20> at severity warning (4) for
    // a failure; the BSD timestamp, the tag and pid; the log record with the
    // destination and the reason added.
    const std::string size1 = std::to_string(readFile(tmp / "1.msg").size());
    const std::string size2 = std::to_string(readFile(tmp / "2.msg").size());
    const std::string record1 = "Cfg=inbound From=joe@host1 To=anna@localhost Size=" + size1 + " Stat=Ok";
    const std::string record2 = "Cfg=? From=eve@host3 To=bert@localhost Size=" + size2 + " Stat=Bad";
    EXPECT_EQ(afterSyslogHeader(lines[0], 22, first), record1 + " Dest=anna");
    EXPECT_EQ(afterSyslogHeader(lines[1], 20, second), record2 + " Reason=Destination unknown.");
    // The log file keeps its own format: the record without the additions.
    const std::string logged = readFile(tmp / "quillpost.log");
    for (const std::string& record : {record1, record2}) {
        EXPECT_NE(logged.find(" " + record + "\r\n"), std::string::npos) << logged;
    }
    EXPECT_EQ(listDirectory(tmp / "mail/anna/new").size(), 1u);
}

TEST_F(SyslogE2eTest, WithoutADevLogTheMailIsStillDelivered)
{
    const RunResult r = runInNamespace({"-c", tmp / "etc/QUILLPST.CFG", "inbound", tmp / "1.msg"}, false);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(listDirectory(tmp / "mail/anna/new").size(), 1u);
    EXPECT_NE(readFile(tmp / "quillpost.log").find(" Cfg=inbound From=joe@host1 To=anna@localhost"),
              std::string::npos);
}

TEST_F(SyslogE2eTest, TheDryRunSendsNothing)
{
    Listener listener(tmp / "log.sock");
    ASSERT_TRUE(listener.bound());
    const RunResult r = runInNamespace({"-c", tmp / "etc/QUILLPST.CFG", "inbound", tmp / "1.msg"}, true,
                                       QUILLPOST_TRACE_BINARY);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(listener.received().empty());
    EXPECT_FALSE(fileExists(tmp / "quillpost.log"));
}

TEST_F(SyslogE2eTest, AConfigurationErrorGoesToSyslogAsAnError)
{
    Listener listener(tmp / "log.sock");
    ASSERT_TRUE(listener.bound());
    writeFile(tmp / "etc/QUILLPST.CFG", readFile(tmp / "etc/QUILLPST.CFG") + "MAILDRI = /var/mail\n");
    const RunResult r = runInNamespace({"-c", tmp / "etc/QUILLPST.CFG", "inbound", tmp / "1.msg"}, true);
    EXPECT_EQ(r.exitCode, 3);
    const std::vector<std::string> lines = listener.received();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    // <19>: MAIL at severity error.
    EXPECT_EQ(afterSyslogHeader(lines[0], 19, pid()), "FATAL ERROR: Config file " + (tmp / "etc/QUILLPST.CFG") +
                                                          " - error in line 7: unknown key \"MAILDRI\" Stat=Bad");
}

}  // namespace
}  // namespace qp::test
