/*
 * Checks what the logging code sends to syslog by playing the daemon: a test binds a datagram
 * socket in a temporary directory, logs something and reads back what arrives. The fixture points
 * the logger at that socket and at a log file, and resets both settings and the facility
 * afterwards, because they live outside the fixture. Syslog stays off until a test sets a
 * facility, and clearing the log file name switches it off again, so the order of those two calls
 * matters. The line formatter and the facility lookup are tested directly, without a socket.
 */
#include "log/log.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/syslog.hpp"
#include "tests/common/syslog_text.hpp"
#include "tests/common/test_util.hpp"

namespace qp {
namespace {

using test::TempDir;
using test::readFile;
using test::afterSyslogHeader;

// A log daemon of our own: a datagram socket at a private path.
class Listener {
public:
    explicit Listener(const std::string& path, int receiveBuffer = 0) : path_(path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    // Closing a Unix socket leaves its file behind, and a later bind to the same path would fail,
    // so the file is removed too.
    ~Listener()
    {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    bool bound() const { return bound_; }
    // The next datagram, or "<none>" when none comes within `ms`.
    std::string next(int ms = 2000)
    {
        pollfd p {fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return "<none>";
        char buffer[4096];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        return got < 0 ? "<none>" : std::string(buffer, static_cast<std::size_t>(got));
    }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

constexpr std::uint8_t kMail = 2;

class SyslogTest : public ::testing::Test {
protected:
    // The facility is left unset here, so a test that wants syslog has to turn it on itself.
    void SetUp() override
    {
        setSyslogSocketForTests(socketPath());
        setLogFileName(Str255(dir / "quillpost.log"));
    }
    void TearDown() override
    {
        setSyslogFacility(std::nullopt);
        setSyslogSocketForTests(platform::kSyslogSocket);
        setLogFileName(Str255());
    }
    std::string socketPath() const { return dir / "log.sock"; }

    // The text of a line from this process at `severity` of MAIL.
    static std::string textOf(const std::string& line, int severity)
    {
        // A syslog priority is facility times 8 plus severity: MAIL at severity 6 is 2 * 8 + 6 =
        // 22.
        return afterSyslogHeader(line, kMail * 8 + severity, std::to_string(::getpid()));
    }

    TempDir dir;
};

TEST(SyslogLine, FormAndSanitising)
{
    platform::DateTime at;
    at.month = 1;
    at.day = 3;
    at.hours = 7;
    at.minutes = 5;
    at.seconds = 9;
    // Priority 2 * 8 + 6 = 22; a one-digit day is padded with a blank, the time with zeros.
    EXPECT_EQ(platform::syslogLine(2, platform::SyslogSeverity::info, at, "quillpost", 42, "Cfg=inbound Stat=Ok"),
              "<22>Jan  3 07:05:09 quillpost[42]: Cfg=inbound Stat=Ok");
    at.month = 12;
    at.day = 31;
    at.hours = 23;
    // Priority 23 * 8 + 3 = 187. CR, LF and tab each turn into a blank; the escape byte, both
    // bytes of the UTF-8 letter and DEL each turn into a question mark. Minutes and seconds are
    // still those set above.
    EXPECT_EQ(platform::syslogLine(23, platform::SyslogSeverity::error, at, "quillpost", 7,
                                   "a\r\nb\tc\x1b[31m\xc3\xa9\x7f"),
              "<187>Dec 31 23:05:09 quillpost[7]: a  b c?[31m???");
    const std::string longLine =
        platform::syslogLine(2, platform::SyslogSeverity::info, at, "quillpost", 7, std::string(5000, 'x'));
    EXPECT_EQ(longLine.size(), platform::kSyslogLineLimit);
}

TEST(SyslogFacility, NamesInAnyLetterCase)
{
    struct Case {
        const char* name;
        std::optional<std::uint8_t> code;
    } cases[] = {
        {"MAIL", 2}, {"mail", 2}, {"User", 1}, {"DAEMON", 3}, {"LOCAL0", 16}, {"local7", 23},
        {"LOCAL8", std::nullopt}, {"MALE", std::nullopt}, {"", std::nullopt}, {"KERN", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::syslogFacilityNamed(c.name), c.code);
    }
}

TEST_F(SyslogTest, RecordsGoToTheSocketWithTheirSeverity)
{
    Listener listener(socketPath());
    ASSERT_TRUE(listener.bound());
    setSyslogFacility(kMail);

    logLine("Cfg=inbound From=a@b To=anna@localhost Size=215 Stat=Ok");
    EXPECT_EQ(textOf(listener.next(), 6), "Cfg=inbound From=a@b To=anna@localhost Size=215 Stat=Ok");

    PassRecord failed;
    failed.section = "inbound";
    failed.from = "eve@x\r\nforged: yes";
    failed.to = "anna@localhost";
    failed.destination = "/var/mail/anna/";
    failed.size = 99;
    failed.ok = false;
    failed.reason = "There is not enough space on the disk.";
    logPassRecord(failed);
    // A failed pass goes out at severity 4. The CR LF inside the sender becomes two blanks, so the
    // forged text cannot begin a line of its own.
    EXPECT_EQ(textOf(listener.next(), 4), "Cfg=inbound From=eve@x  forged: yes To=anna@localhost Size=99 Stat=Bad "
                                          "Dest=/var/mail/anna/ Reason=There is not enough space on the disk.");
    // The log file keeps its own record, without the additions.
    const std::string logged = readFile(dir / "quillpost.log");
    // The CR LF directly after Stat=Bad in the search text shows that no Dest or Reason follows in
    // the file.
    EXPECT_NE(logged.find(" Cfg=inbound From=eve@x  forged: yes To=anna@localhost Size=99 Stat=Bad\r\n"),
              std::string::npos)
        << logged;

    PassRecord nowhere;
    nowhere.from = "a@b";
    nowhere.to = "c@d";
    // ok keeps its default, which gives Stat=Ok, and the reason is then left out; the unset
    // section shows as a question mark.
    nowhere.reason = "ignored when it went well";
    EXPECT_EQ(passRecordText(nowhere).str(), "Cfg=? From=a@b To=c@d Size=0 Stat=Ok");
    logPassRecord(nowhere);
    EXPECT_EQ(textOf(listener.next(), 6), "Cfg=? From=a@b To=c@d Size=0 Stat=Ok");

    // A fatal error is an error, with or without a log file.
    setLogFileName(Str255());
    // Clearing the log file name also switched syslog off, so the facility has to be set again
    // after it.
    setSyslogFacility(kMail);
    // fatalError ends the process, so it runs in a child; the datagram waits in the parent's
    // socket and bears the child's process id.
    const pid_t child = fork();
    if (child == 0) {
        fatalError("File or path *.MSG not found");
    }
    (void)test::waitForChild(child);
    EXPECT_EQ(afterSyslogHeader(listener.next(), kMail * 8 + 3, std::to_string(child)),
              "FATAL ERROR: File or path *.MSG not found Stat=Bad");
}

TEST_F(SyslogTest, OffByDefaultAndSilentWithoutASocket)
{
    {
        Listener listener(socketPath());
        ASSERT_TRUE(listener.bound());
        logLine("not for syslog");
        EXPECT_EQ(listener.next(200), "<none>");
    }
    {
        // Turning the log off (as the dry run does) silences syslog too.
        Listener listener(socketPath());
        ASSERT_TRUE(listener.bound());
        setSyslogFacility(kMail);
        setLogFileName(Str255());
        logLine("dry run");
        EXPECT_EQ(listener.next(200), "<none>");
        EXPECT_EQ(syslogFacility(), std::nullopt);
        setLogFileName(Str255(dir / "quillpost.log"));
    }
    // Nobody listens: the line still reaches the log file.
    setSyslogFacility(kMail);
    logLine("no daemon");
    EXPECT_NE(readFile(dir / "quillpost.log").find(" no daemon\r\n"), std::string::npos);
}

TEST_F(SyslogTest, AFullSocketNeverHoldsTheRunUp)
{
    // A daemon that reads nothing: its buffer fills, and every further line
    // is dropped at once instead of waiting for room.
    Listener listener(socketPath(), 4096);
    ASSERT_TRUE(listener.bound());
    // Cleared before the facility is set, since the reverse order would leave syslog off and the
    // loop would send nothing.
    setLogFileName(Str255());
    setSyslogFacility(kMail);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i) logLine("Cfg=inbound From=a@b To=anna@localhost Size=215 Stat=Ok");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // At least one line got through, so the loop was not quick merely because syslog was off.
    EXPECT_NE(listener.next(), "<none>");
}

}  // namespace
}  // namespace qp
