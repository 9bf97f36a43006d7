// quillpost-lmtp through the real binary on a socket, as a service manager
// hands it a connection: whole conversations with their exact replies,
// pipelined and not; each limit; a client that leaves at every stage; the
// replies per recipient after the data; and the bytes that reach the
// mailboxes.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

std::string lmtpBinary()
{
    return QUILLPOST_LMTP_BINARY;
}

std::string host()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

// The program on one end of a socket pair; the test is the client.
class LmtpProcess {
public:
    explicit LmtpProcess(const std::vector<std::string>& args, const std::string& errorFile = "/dev/null")
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
        const std::string program = lmtpBinary();
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            // A process group of its own, which its helper joins: the
            // connection's processes can be killed together.
            ::setpgid(0, 0);
            ::dup2(ends[1], 0);
            ::dup2(ends[1], 1);
            const int err = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            ::dup2(err, 2);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(ends[1]);
        fd_ = ends[0];
    }
    ~LmtpProcess()
    {
        close();
        if (pid_ > 0) (void)exitCode();
    }
    LmtpProcess(const LmtpProcess&) = delete;
    LmtpProcess& operator=(const LmtpProcess&) = delete;

    void send(const std::string& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    // What arrives until `size` bytes came, the peer closed, or 20 s passed.
    std::string read(std::size_t size = SIZE_MAX, int timeoutMs = 20000)
    {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got.size() < size) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd wanted{fd_, POLLIN, 0};
            if (::poll(&wanted, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[4096];
            const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, size - got.size()));
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    // One whole reply (its last line has a blank after the code).
    std::string reply()
    {
        std::string text;
        for (;;) {
            std::string line;
            while (!line.ends_with("\r\n")) {
                const std::string c = read(1);
                if (c.empty()) return text + line;
                line += c;
            }
            text += line;
            if (line.size() >= 4 && line[3] == ' ') return text;
        }
    }
    void close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Kills the program (with its helper, when `all`) without a chance to
    // clean up, and waits until every process of the connection has gone:
    // the caller is their subreaper, so a helper left behind becomes its
    // child.
    void kill(bool all)
    {
        const pid_t group = pid_;
        ::kill(all ? -group : group, SIGKILL);
        while (::waitpid(-group, nullptr, 0) > 0 || errno == EINTR) {
        }
        pid_ = -1;
    }
    int exitCode()
    {
        const int status = waitForChild(pid_);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

const std::string kRoute = "CONFIG = inbound\r\nFROM = *\r\nTO = LOCALS\r\nACTION = POP3\r\nTARGET = *\r\nSTOP = yes\r\n";
// The error stands before the first TARGET line, so every pass reads it.
const std::string kBroken = "CONFIG = inbound\r\nFROM = *\r\nBOGUS LINE\r\nTO = LOCALS\r\nACTION = POP3\r\nTARGET = *\r\n";

// A tree with Maildirs for anna, bert and the postmaster pm.
class LmtpTest : public ::testing::Test {
protected:
    void SetUp() override { makeTree("MAILDIR", kRoute); }

    void makeTree(const std::string& layout, const std::string& route)
    {
        for (const char* d : {"etc", "mail", "spool"}) makeDirectory(dir / d);
        if (layout == "MAILDIR") {
            for (const char* user : {"anna", "bert", "pm"}) makeDirectory(dir / "mail/" + user);
        }
        writeFile(dir / "etc/QUILLPST.CFG",
                  "MAILDIR = " + dir / "mail/" + "\r\nSPOOLDIR = " + dir / "spool/" + "\r\nLOGFILE = " + dir / "q.log" +
                      "\r\nPOP3TYPE = " + layout + "\r\nUSERS = anna bert pm\r\nLOCALS = example.org\r\n"
                      "POSTMASTERS = pm\r\nCONFIGFILE = " + dir / "etc/QUILLPS2.CFG" + "\r\n");
        writeRoute(route);
    }
    void writeRoute(const std::string& route) { writeFile(dir / "etc/QUILLPS2.CFG", route); }

    std::vector<std::string> args(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> all{"-c", dir / "etc/QUILLPST.CFG"};
        all.insert(all.end(), extra.begin(), extra.end());
        all.push_back("inbound");
        return all;
    }
    // The messages of a user's Maildir, in the order of their names.
    std::vector<std::string> delivered(const std::string& user) const
    {
        std::vector<std::string> messages;
        const std::string folder = dir / "mail/" + user + "/new";
        if (!fileExists(folder)) return messages;
        for (const std::string& name : listDirectory(folder)) messages.push_back(readFile(folder + "/" + name));
        return messages;
    }
    bool nothingLeft() const { return listDirectory(dir / "spool").empty(); }

    TempDir dir;
    const std::string h = host();
};

const std::string kHello = "LHLO client.example\r\n";

std::string lhloReply(const std::string& size = "SIZE")
{
    return "250-" + host() + "\r\n250-PIPELINING\r\n250-ENHANCEDSTATUSCODES\r\n250-8BITMIME\r\n250 " + size + "\r\n";
}

// The commands of one conversation, with the reply each one gets; "DATA"
// and the data are two steps, the data's reply being the recipients'.
struct Step {
    std::string send;
    std::string reply;
};

std::vector<Step> conversation()
{
    const std::string h = host();
    return {
        {"", "220 " + h + " LMTP quillpost-lmtp ready\r\n"},
        {kHello, lhloReply()},
        {"MAIL FROM:<joe@remote.net> SIZE=60 BODY=8BITMIME\r\n", "250 2.1.0 OK\r\n"},
        {"RCPT TO:<anna@example.org>\r\n", "250 2.1.5 OK\r\n"},
        {"RCPT TO:<bob@example.org>\r\n", "550 5.1.1 Unknown user \"bob\".\r\n"},
        {"RCPT TO:<bert+lists@example.org>\r\n", "250 2.1.5 OK\r\n"},
        {"DATA\r\n", "354 End data with <CR><LF>.<CR><LF>\r\n"},
        {"Subject: one\r\n\r\n..stuffed\r\n.\nbare\n.\r\nend\r\n.\r\n",
         "250 2.0.0 anna@example.org delivered\r\n250 2.0.0 bert+lists@example.org delivered\r\n"},
        {"MAIL FROM:<eve@remote.net>\r\n", "250 2.1.0 OK\r\n"},
        {"RSET\r\n", "250 2.0.0 OK\r\n"},
        {"VRFY anna\r\n", "252 2.5.0 Cannot verify the user; RCPT will tell\r\n"},
        {"MAIL FROM:<>\r\n", "250 2.1.0 OK\r\n"},
        {"RCPT TO:<anna@example.org>\r\n", "250 2.1.5 OK\r\n"},
        {"DATA\r\n", "354 End data with <CR><LF>.<CR><LF>\r\n"},
        {"Subject: two\r\n\r\n.\r\n", "250 2.0.0 anna@example.org delivered\r\n"},
        {"NOOP\r\n", "250 2.0.0 OK\r\n"},
        {"QUIT\r\n", "221 2.0.0 " + h + " closing connection\r\n"},
    };
}

TEST_F(LmtpTest, AConversationGivesTheSameExactRepliesPipelinedOrNot)
{
    const std::string first = "Return-Path: <joe@remote.net>\r\nSubject: one\r\n\r\n.stuffed\r\n.\nbare\n.\r\nend\r\n";
    const std::string second = "Return-Path: <>\r\nSubject: two\r\n\r\n";
    for (bool pipelined : {true, false}) {
        SCOPED_TRACE(pipelined ? "pipelined" : "one command at a time");
        LmtpProcess lmtp(args({"-d", "+"}));
        std::string all;
        std::string expected;
        for (const Step& step : conversation()) {
            all += step.send;
            expected += step.reply;
            if (pipelined) continue;
            lmtp.send(step.send);
            EXPECT_EQ(lmtp.read(step.reply.size()), step.reply) << step.send;
        }
        if (pipelined) {
            lmtp.send(all);
            EXPECT_EQ(lmtp.read(), expected);
        }
        EXPECT_EQ(lmtp.read(), "");   // closed after QUIT
        EXPECT_EQ(lmtp.exitCode(), 0);
        EXPECT_TRUE(nothingLeft());
    }
    // Two conversations, so every message twice; the null sender routed
    // as MAILER-DAEMON.
    EXPECT_EQ(delivered("bert"), (std::vector<std::string>{first, first}));
    std::vector<std::string> anna = delivered("anna");
    std::sort(anna.begin(), anna.end());
    std::vector<std::string> expected{first, first, second, second};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(anna, expected);
    const std::vector<std::string> records = logRecords(dir / "q.log");
    EXPECT_NE(std::find(records.begin(), records.end(),
                        "Cfg=inbound From=MAILER-DAEMON@example.org To=anna@example.org Size=" +
                            std::to_string(second.size()) + " Stat=Ok"),
              records.end());
    EXPECT_TRUE(delivered("pm").empty()) << "no error mail for a refused recipient";
}

TEST_F(LmtpTest, EachLimitGetsItsReplyAndLeavesNothingBehind)
{
    const std::string start = kHello + "MAIL FROM:<joe@remote.net>\r\n";
    struct Limit {
        const char* name;
        std::vector<std::string> options;
        std::string send;
        std::string replies;   // after the greeting, the LHLO and the MAIL replies
    };
    const std::vector<Limit> limits = {
        {"recipients", {"-r", "1"},
         "RCPT TO:<anna@example.org>\r\nRCPT TO:<bert@example.org>\r\nDATA\r\nx\r\n.\r\nQUIT\r\n",
         "250 2.1.5 OK\r\n452 4.5.3 Too many recipients\r\n354 End data with <CR><LF>.<CR><LF>\r\n"
         "250 2.0.0 anna@example.org delivered\r\n221 2.0.0 " + host() + " closing connection\r\n"},
        {"size", {"-z", "1K"},
         "RCPT TO:<anna@example.org>\r\nRCPT TO:<bert@example.org>\r\nDATA\r\n" + std::string(2000, 'x') +
             "\r\n.\r\nQUIT\r\n",
         "250 2.1.5 OK\r\n250 2.1.5 OK\r\n354 End data with <CR><LF>.<CR><LF>\r\n"
         "552 5.3.4 Message size exceeds fixed limit\r\n552 5.3.4 Message size exceeds fixed limit\r\n"
         "221 2.0.0 " + host() + " closing connection\r\n"},
        {"command line", {},
         "RCPT TO:<anna@example.org> " + std::string(600, 'x') + "\r\nQUIT\r\n",
         "500 5.5.2 Line too long\r\n221 2.0.0 " + host() + " closing connection\r\n"},
        {"idle time-out", {"-i", "1"}, "RCPT TO:<anna@example.org>\r\nDATA\r\nSubject: half",
         "250 2.1.5 OK\r\n354 End data with <CR><LF>.<CR><LF>\r\n421 4.4.2 " + host() +
             " idle timeout, closing connection\r\n"},
    };
    for (const Limit& limit : limits) {
        SCOPED_TRACE(limit.name);
        LmtpProcess lmtp(args(limit.options));
        lmtp.send(start + limit.send);
        const std::string size = limit.options.size() == 2 && limit.options[0] == "-z" ? "SIZE 1024" : "SIZE";
        const std::string head = "220 " + h + " LMTP quillpost-lmtp ready\r\n" + lhloReply(size) + "250 2.1.0 OK\r\n";
        EXPECT_EQ(lmtp.read(), head + limit.replies);
        EXPECT_EQ(lmtp.exitCode(), 0);
        EXPECT_TRUE(nothingLeft());
    }
    EXPECT_EQ(delivered("anna"), std::vector<std::string>{"Return-Path: <joe@remote.net>\r\nx\r\n"});
    EXPECT_TRUE(delivered("bert").empty());
}

TEST_F(LmtpTest, AClientThatLeavesBeforeTheEndOfTheDataGetsNothingDelivered)
{
    const std::vector<std::string> stages = {
        "",
        kHello,
        kHello + "MAIL FROM:<joe@remote.net>\r\n",
        kHello + "MAIL FROM:<joe@remote.net>\r\nRCPT TO:<anna@example.org>\r\n",
        kHello + "MAIL FROM:<joe@remote.net>\r\nRCPT TO:<anna@example.org>\r\nDATA\r\n",
        kHello + "MAIL FROM:<joe@remote.net>\r\nRCPT TO:<anna@example.org>\r\nDATA\r\nSubject: x\r\n\r\nhalf a li",
        kHello + "MAIL FROM:<joe@remote.net>\r\nRCPT TO:<anna@example.org>\r\nDATA\r\nSubject: x\r\n\r\n.\n",
    };
    for (const std::string& sent : stages) {
        SCOPED_TRACE(sent);
        LmtpProcess lmtp(args());
        lmtp.send(sent);
        // Every reply owed for what was sent, then the client goes.
        (void)lmtp.read(SIZE_MAX, 300);
        lmtp.close();
        EXPECT_EQ(lmtp.exitCode(), 0);
        EXPECT_TRUE(nothingLeft()) << "the capture was left behind";
    }
    EXPECT_TRUE(delivered("anna").empty());
}

// kill -9 of the program, or of it and its helper, at moments spread over
// the data of the second message of a connection (from its first byte to
// its delivery): nothing is left in the spool directory, and each message
// that reached a mailbox is whole.
TEST_F(LmtpTest, AKillAtAnyMomentOfTheDataLeavesNothingInTheSpool)
{
    std::string body = "Subject: kill\r\n\r\n";
    // Many pieces of the connection's reads, so that a kill meets the
    // store half written.
    for (int i = 0; i < 3000; ++i) body += "line " + std::to_string(i) + " of a message long enough to be read in pieces\r\n";
    const std::string first = "Subject: first\r\n\r\nwhole\r\n";
    const std::string head = "MAIL FROM:<joe@remote.net>\r\nRCPT TO:<anna@example.org>\r\nRCPT TO:<bert@example.org>\r\n"
                             "DATA\r\n";
    const std::string data = body + ".\r\n";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::mt19937 random(4711);
    for (int round = 0; round < 24; ++round) {
        const std::size_t cut = std::uniform_int_distribution<std::size_t>(0, data.size())(random);
        const int pauseUs = std::uniform_int_distribution<int>(0, 4000)(random);
        const bool all = round % 2 == 0;
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes, " + std::to_string(pauseUs) + " us later, " +
                     (all ? "both processes" : "the program"));
        LmtpProcess lmtp(args());
        lmtp.send(kHello + head + first + ".\r\n" + head);
        // The greeting, LHLO, the first message's five and the second's
        // four replies up to its 354.
        for (int reply = 0; reply < 11; ++reply) (void)lmtp.reply();
        lmtp.send(data.substr(0, cut));
        std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
        lmtp.kill(all);
        EXPECT_EQ(listDirectory(dir / "spool"), std::vector<std::string>{});
    }
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
    const std::string whole = "Return-Path: <joe@remote.net>\r\n" + body;
    for (const char* user : {"anna", "bert"}) {
        std::size_t firsts = 0;
        for (const std::string& message : delivered(user)) {
            if (message == "Return-Path: <joe@remote.net>\r\n" + first) {
                ++firsts;
            } else {
                EXPECT_EQ(message.size(), whole.size()) << user << ": a message cut short";
                EXPECT_TRUE(message == whole) << user << ": a message not as sent";
            }
        }
        EXPECT_EQ(firsts, 24U) << user;
    }
}

// A file system mounted for a test, unmounted whatever happens.
class SmallMount {
public:
    explicit SmallMount(const std::string& where) : where_(where)
    {
        if (::geteuid() != 0) {
            why_ = "mounting a tmpfs needs root";
            return;
        }
        const RunResult r = run("/bin/mount", {"-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", where});
        if (r.exitCode != 0) why_ = "mount -t tmpfs failed: " + r.out + r.err;
    }
    ~SmallMount()
    {
        if (why_.empty()) (void)run("/bin/umount", {where_});
    }
    SmallMount(const SmallMount&) = delete;
    SmallMount& operator=(const SmallMount&) = delete;
    const std::string& skipReason() const { return why_; }

private:
    std::string where_;
    std::string why_;
};

// Messages of one connection share one file, each written over the last: a
// message a full spool cannot keep (a 64 KiB tmpfs) gets 452 for every
// recipient and leaves nothing, and each message after it, shorter or longer
// than the one before, arrives byte for byte.
TEST_F(LmtpTest, AMessageTheSpoolCannotKeepLeavesTheNextOnesWhole)
{
    const SmallMount spool(dir / "spool");
    if (!spool.skipReason().empty()) QP_SKIP_OR_FAIL(spool.skipReason());
    const auto message = [](const std::string& subject, int lines) {
        std::string text = "Subject: " + subject + "\r\n\r\n";
        for (int i = 0; i < lines; ++i) text += subject + " line " + std::to_string(i) + "\r\n";
        return text;
    };
    const std::vector<std::string> sent = {message("big", 20000), message("short", 3), message("longer", 900),
                                           message("shorter", 10)};
    const std::string head = "MAIL FROM:<joe@remote.net>\r\nRCPT TO:<anna@example.org>\r\nRCPT TO:<bert@example.org>\r\n"
                             "DATA\r\n";
    LmtpProcess lmtp(args());
    std::string all = kHello;
    for (const std::string& text : sent) all += head + text + ".\r\n";
    lmtp.send(all + "QUIT\r\n");
    const std::string replies = lmtp.read();
    const std::string refused = "452 4.3.1 Cannot keep the message: ";
    const std::size_t first = replies.find(refused);
    ASSERT_NE(first, std::string::npos) << replies;
    EXPECT_NE(replies.find(refused, first + 1), std::string::npos) << "one reply per recipient: " << replies;
    EXPECT_TRUE(replies.ends_with(std::string("250 2.0.0 anna@example.org delivered\r\n250 2.0.0 bert@example.org "
                                              "delivered\r\n221 2.0.0 ") + h + " closing connection\r\n"))
        << replies;
    EXPECT_EQ(lmtp.exitCode(), 0);
    EXPECT_TRUE(nothingLeft());
    std::vector<std::string> expected;
    for (std::size_t i = 1; i < sent.size(); ++i) expected.push_back("Return-Path: <joe@remote.net>\r\n" + sent[i]);
    std::sort(expected.begin(), expected.end());
    for (const char* user : {"anna", "bert"}) {
        std::vector<std::string> got = delivered(user);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected) << user;
    }
}

TEST_F(LmtpTest, EachRecipientGetsTheReplyOfItsOwnPassAfterTheData)
{
    // The route file changes between RCPT and the end of the data, as an
    // administrator's edit may: the replies follow what the passes did.
    struct After {
        const char* name;
        std::string route;
        std::string replies;
        bool errorMail;
    };
    const std::vector<After> cases = {
        {"a broken route file defers every recipient", kBroken,
         "451 4.3.5 Config file " + dir / "etc/QUILLPS2.CFG" + " - error in line 3: no \"=\" in \"BOGUS LINE\"\r\n"
         "451 4.3.5 Config file " + dir / "etc/QUILLPS2.CFG" + " - error in line 3: no \"=\" in \"BOGUS LINE\"\r\n", false},
        {"a recipient that became unknown",
         "CONFIG = inbound\r\nFROM = *\r\nTO = anna@*\r\nACTION = POP3\r\nTARGET = anna\r\n"
         "FROM = *\r\nTO = bert@*\r\nACTION = POP3\r\nTARGET = nobody\r\n",
         "250 2.0.0 anna@example.org delivered\r\n550 5.1.1 Unknown user \"nobody\".\r\n", false},
        {"a pass that delivered somewhere is answered delivered; error mail reports the rest",
         "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = anna nobody\r\n",
         "250 2.0.0 anna@example.org delivered\r\n250 2.0.0 bert@example.org delivered\r\n", true},
        {"a failed program", "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = EXEC\r\nTARGET = /bin/false\r\n",
         "451 4.3.0 External program \"/bin/false\" error. Rc = 1\r\n"
         "451 4.3.0 External program \"/bin/false\" error. Rc = 1\r\n", false},
        {"a program's output never reaches the client",
         "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = EXEC\r\nTARGET = /bin/sh -c \"echo 500 oops; cat\"\r\n",
         "250 2.0.0 anna@example.org delivered\r\n250 2.0.0 bert@example.org delivered\r\n", false},
    };
    for (const After& c : cases) {
        SCOPED_TRACE(c.name);
        writeRoute(kRoute);
        LmtpProcess lmtp(args());
        (void)lmtp.reply();
        lmtp.send(kHello + "MAIL FROM:<joe@remote.net>\r\nRCPT TO:<anna@example.org>\r\nRCPT TO:<bert@example.org>\r\n"
                           "DATA\r\n");
        const std::string accepted = lhloReply() + "250 2.1.0 OK\r\n250 2.1.5 OK\r\n250 2.1.5 OK\r\n" +
                                     "354 End data with <CR><LF>.<CR><LF>\r\n";
        ASSERT_EQ(lmtp.read(accepted.size()), accepted);
        writeRoute(c.route);
        lmtp.send("Subject: t\r\n\r\nbody\r\n.\r\nQUIT\r\n");
        EXPECT_EQ(lmtp.read(), c.replies + "221 2.0.0 " + h + " closing connection\r\n");
        EXPECT_EQ(lmtp.exitCode(), 0);
        EXPECT_TRUE(nothingLeft());
        EXPECT_EQ(!delivered("pm").empty(), c.errorMail);
        for (const char* user : {"anna", "bert", "pm"}) {
            if (!fileExists(dir / "mail/" + user + "/new")) continue;
            for (const std::string& name : listDirectory(dir / "mail/" + user + "/new")) {
                (void)::unlink((dir / "mail/" + user + "/new/" + name).c_str());
            }
        }
    }
}

TEST_F(LmtpTest, AConfigurationBrokenAtRcptDefersThatRecipient)
{
    writeRoute(kBroken);
    LmtpProcess lmtp(args());
    lmtp.send(kHello + "MAIL FROM:<joe@remote.net>\r\nRCPT TO:<anna@example.org>\r\nDATA\r\nQUIT\r\n");
    EXPECT_EQ(lmtp.read(), "220 " + h + " LMTP quillpost-lmtp ready\r\n" + lhloReply() + "250 2.1.0 OK\r\n" +
                               "451 4.3.5 Config file " + dir / "etc/QUILLPS2.CFG" + " - error in line 3: no \"=\" in \"BOGUS LINE\"\r\n" +
                               "503 5.5.1 No valid recipients\r\n221 2.0.0 " + h + " closing connection\r\n");
    EXPECT_EQ(lmtp.exitCode(), 0);
}

TEST_F(LmtpTest, ABrokenMainConfigurationClosesTheConnectionWithTheReason)
{
    writeFile(dir / "etc/QUILLPST.CFG", "BOGUS LINE\r\n");
    LmtpProcess lmtp(args());
    EXPECT_EQ(lmtp.read(), "421 4.3.5 Config file " + dir / "etc/QUILLPST.CFG" +
                               " - error in line 1: no \"=\" in \"BOGUS LINE\"; closing connection\r\n");
    EXPECT_EQ(lmtp.exitCode(), 75);
}

// A section the route file does not have is a configuration error named
// at once, never "Destination unknown." for every recipient.
TEST_F(LmtpTest, ASectionTheRouteFileDoesNotHaveClosesTheConnectionNamingIt)
{
    std::vector<std::string> words{"-c", dir / "etc/QUILLPST.CFG", "inbund"};
    LmtpProcess lmtp(words);
    EXPECT_EQ(lmtp.read(), "421 4.3.5 No section inbund in route file " + dir / "etc/QUILLPS2.CFG" +
                               "; closing connection\r\n");
    EXPECT_EQ(lmtp.exitCode(), 75);
    EXPECT_TRUE(nothingLeft());
    EXPECT_TRUE(delivered("anna").empty());
}

TEST_F(LmtpTest, AMailboxHeldPastTheRetriesDefersOnlyItsRecipient)
{
    // POP3D: one file per user, which another program can hold locked.
    std::filesystem::remove_all(dir / "mail");
    makeTree("POP3D", kRoute);
    writeFile(dir / "mail/anna", "");
    writeFile(dir / "mail/bert", "");
    const int held = ::open((dir / "mail/anna").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(held, F_SETLK, &lock), 0);

    LmtpProcess lmtp(args());
    (void)lmtp.reply();
    lmtp.send(kHello + "MAIL FROM:<joe@remote.net>\r\nRCPT TO:<anna@example.org>\r\nRCPT TO:<bert@example.org>\r\n"
                       "DATA\r\nSubject: t\r\n\r\nbody\r\n.\r\nQUIT\r\n");
    const std::string replies = lmtp.read(SIZE_MAX, 60000);
    ::close(held);
    EXPECT_TRUE(replies.ends_with("451 4.2.0 Cannot open file " + dir / "mail/ANNA" +
                                  ": The file is in use by another process.\r\n250 2.0.0 bert@example.org delivered\r\n"
                                  "221 2.0.0 " + h + " closing connection\r\n"))
        << replies;
    EXPECT_EQ(lmtp.exitCode(), 0);
    EXPECT_EQ(readFile(dir / "mail/anna"), "");
    EXPECT_NE(readFile(dir / "mail/bert").find("Return-Path: <joe@remote.net>\r\n"), std::string::npos);
    EXPECT_TRUE(nothingLeft());
}

TEST_F(LmtpTest, ARecipientThatIsNotOneAddressIsRefused)
{
    // "a,bert@..." would be two recipients to the engine, and the replies
    // after the data would no longer line up with the recipients.
    LmtpProcess lmtp(args());
    lmtp.send(kHello + "MAIL FROM:<joe@remote.net>\r\nRCPT TO:<anna,bert@example.org>\r\nQUIT\r\n");
    EXPECT_EQ(lmtp.read(), "220 " + h + " LMTP quillpost-lmtp ready\r\n" + lhloReply() + "250 2.1.0 OK\r\n" +
                               "501 5.1.3 Bad recipient address syntax\r\n221 2.0.0 " + h + " closing connection\r\n");
    EXPECT_EQ(lmtp.exitCode(), 0);
}

TEST(LmtpCommandLineTest, AnUnusableCommandLineShowsTheUsageOnStandardError)
{
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{}, {"-r", "0", "inbound"}, {"-z", "big", "inbound"}, {"-x", "1", "inbound"},
          {"a", "b"}, {"-i"}}) {
        const RunResult result = run(lmtpBinary(), words);
        EXPECT_EQ(result.exitCode, 64);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("Usage:    quillpost-lmtp"), std::string::npos) << result.err;
    }
}

// --version, --help and -h: the answer on standard output, exit code 0,
// and nothing read, wherever the word stands among the options (not as an
// option's value), in any letter case. The configuration is broken, and
// standard input is no connection: either would show in the result.
TEST(LmtpCommandLineTest, VersionAndHelpReadNothing)
{
    TempDir dir;
    writeFile(dir / "QUILLPST.CFG", "NOSUCHKEY = 1\r\n");
    const std::string cfg = dir / "QUILLPST.CFG";
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"--version"}, {"--VERSION"}, {"-c", cfg, "--version"}, {"inbound", "--version"}}) {
        const RunResult result = run(lmtpBinary(), words, inDirectory(dir.path()));
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out, std::string(kVersionBanner) + "\n");
        EXPECT_EQ(result.err, "");
    }
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"--help"}, {"-h"}, {"-H", "inbound"}, {"-c", cfg, "-i", "30", "--help"}}) {
        const RunResult result = run(lmtpBinary(), words, inDirectory(dir.path()));
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_TRUE(result.out.starts_with("Usage:    quillpost-lmtp [-c cfgname]")) << result.out;
        EXPECT_NE(result.out.find("--version"), std::string::npos) << result.out;
        EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"QUILLPST.CFG"});
    // As an option's value the word is that value: the configuration file
    // named "--help" is looked for, and the client is told it is missing.
    const RunResult value = run(lmtpBinary(), {"-c", "--help", "inbound"}, inDirectory(dir.path()));
    EXPECT_EQ(value.exitCode, 75);
    EXPECT_TRUE(value.out.starts_with("421 4.3.5 Error opening config file --help")) << value.out;
}

}  // namespace
}  // namespace qp::test
