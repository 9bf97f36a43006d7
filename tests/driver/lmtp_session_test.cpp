// The LMTP session against a backend that records: exact replies for whole
// conversations, fed at once, byte by byte and split at every point; the
// framing of commands and data; each limit; a client that leaves or idles.
#include "driver/lmtp_session.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qp::test {
namespace {

// The session puts this name in its LHLO, QUIT and timeout replies, so the expected texts below
// contain it.
constexpr const char* kHost = "lmtp.test";

// Accepts every recipient but those that start with "bad", and answers
// each recipient of a message "250 2.0.0 <recipient> ok".
class RecordingBackend final : public LmtpBackend {
public:
    std::vector<std::string> messages;   // the data of each message, as the backend got it
    std::vector<std::string> senders;
    // Gathers the pieces of the message in progress. It is emptied at the next startData or on
    // abandonData, not by endData, which copies it into messages.
    std::string current;
    int abandoned = 0;
    std::size_t largestPiece = 0;
    bool refuseData = false;

    // A refused recipient does not enter the transaction: after "bad" is answered with 550,
    // endData sees only the others.
    LmtpReply checkRecipient(const LmtpTransaction&, const std::string& recipient) override
    {
        if (recipient.starts_with("bad")) return {550, "5.1.1", "Unknown user \"" + recipient + "\"."};
        return {250, "2.1.5", "OK"};
    }
    LmtpReply startData(const LmtpTransaction&) override
    {
        // Any answer but 354 keeps the session out of the data phase, so the bytes that follow are
        // read as commands.
        if (refuseData) return {452, "4.3.1", "Spool full"};
        current.clear();
        // The empty status code is left out of the line together with its space, which gives "354
        // go".
        return {354, "", "go"};
    }
    void data(std::string_view piece) override
    {
        // Measured for each call, because the joined text no longer shows how large the single
        // pieces were.
        largestPiece = std::max(largestPiece, piece.size());
        current.append(piece);
    }
    std::vector<LmtpReply> endData(const LmtpTransaction& transaction) override
    {
        messages.push_back(current);
        senders.push_back(transaction.sender);
        std::vector<LmtpReply> replies;
        // LMTP answers the final dot once per accepted recipient, so the list must have one reply
        // for each, in the order the recipients were given.
        for (const std::string& recipient : transaction.recipients) replies.push_back({250, "2.0.0", recipient + " ok"});
        return replies;
    }
    void abandonData() override
    {
        ++abandoned;
        current.clear();
    }
};

struct Conversation {
    std::string replies;
    RecordingBackend backend;
    bool closed = false;
};

enum class Feed { whole, byteByByte };

void converse(Conversation& result, const std::string& input, Feed feed, LmtpLimits limits = {})
{
    // The session lives only for this call, while the backend it works on belongs to result and
    // can be examined afterwards. A second call with the same result would start a new
    // conversation, not carry on the old one.
    LmtpSession session(result.backend, kHost, limits);
    if (feed == Feed::whole) {
        session.receive(input, result.replies);
    } else {
        // The view covers a single loop variable and is good only during the call, so the session
        // has to keep its own copy of an unfinished line.
        for (char c : input) session.receive(std::string_view(&c, 1), result.replies);
    }
    result.closed = session.closed();
}

// Without a size limit, SIZE is announced with no number. A case that sets a limit has to spell
// out its own greeting, which ends in "SIZE 10".
constexpr const char* kLhloReply =
    "250-lmtp.test\r\n250-PIPELINING\r\n250-ENHANCEDSTATUSCODES\r\n250-8BITMIME\r\n250 SIZE\r\n";

struct SessionCase {
    const char* name;
    std::string input;
    std::string replies;
    std::vector<std::string> messages;
    LmtpLimits limits{};
};

// A dot ends the data only if it stands alone on a line that ends in CRLF and follows a CRLF. A
// lone dot in any other place is kept: "a", LF, ".", CRLF is all data. A leading dot with more
// behind it is removed, so "..." becomes ".." and a dot followed by CR and "x" loses the dot. In
// the command limit the CRLF counts too: 5 + 505 + 2 makes 512, and one "x" more is refused.
std::vector<SessionCase> sessionCases()
{
    const std::string hello = "LHLO client.test\r\n";
    // Everything up to and including DATA for a single recipient; accepted holds the replies to it
    // and one the reply to the final dot. A framing case then only adds its data lines.
    const std::string envelope = hello + "MAIL FROM:<joe@remote.net>\r\nRCPT TO:<anna@example.org>\r\nDATA\r\n";
    const std::string accepted = std::string(kLhloReply) + "250 2.1.0 OK\r\n250 2.1.5 OK\r\n354 go\r\n";
    const std::string one = "250 2.0.0 anna@example.org ok\r\n";
    LmtpLimits twoRecipients;
    // Refused recipients do not count towards the limit: r1 and r2 are accepted with "bad" refused
    // in between, and r3 is the one too many.
    twoRecipients.maxRecipients = 2;
    LmtpLimits small;
    // Line ends count towards the size: "0123456789" with its CRLF is 12 octets and refused,
    // "01234567" with its CRLF is exactly 10 and accepted. The refusal after the data is sent once
    // for each of the two recipients. A declared SIZE=11 is already refused at MAIL.
    small.maxMessageSize = 10;
    return {
        {"two transactions with RSET between, recipient refused and accepted",
         hello + "MAIL FROM:<joe@remote.net> SIZE=42 BODY=8BITMIME\r\nRCPT TO:<anna@example.org>\r\n"
                 "RCPT TO:<bad@example.org>\r\nRCPT TO:<bert@example.org>\r\nDATA\r\nSubject: one\r\n\r\nbody\r\n.\r\n"
                 "RSET\r\nMAIL FROM:<>\r\nRCPT TO:<bert@example.org>\r\nRSET\r\nMAIL FROM:<eve@x>\r\n"
                 "RCPT TO:<anna@example.org>\r\nDATA\r\ntwo\r\n.\r\nNOOP\r\nVRFY anna\r\nQUIT\r\n",
         std::string(kLhloReply) +
             "250 2.1.0 OK\r\n250 2.1.5 OK\r\n550 5.1.1 Unknown user \"bad@example.org\".\r\n250 2.1.5 OK\r\n"
             "354 go\r\n250 2.0.0 anna@example.org ok\r\n250 2.0.0 bert@example.org ok\r\n"
             "250 2.0.0 OK\r\n250 2.1.0 OK\r\n250 2.1.5 OK\r\n250 2.0.0 OK\r\n250 2.1.0 OK\r\n250 2.1.5 OK\r\n"
             "354 go\r\n" + one + "250 2.0.0 OK\r\n252 2.5.0 Cannot verify the user; RCPT will tell\r\n"
             "221 2.0.0 lmtp.test closing connection\r\n",
         {"Subject: one\r\n\r\nbody\r\n", "two\r\n"}},
        {"commands and data lines may end in a bare LF",
         "LHLO c\nMAIL FROM:<a@b>\nRCPT TO:<anna@example.org>\nDATA\nline\n\r\n.\r\n",
         accepted + one, {"line\n\r\n"}},
        {"dot-stuffing removed; a lone dot kept when it ends no data",
         envelope + "..leading\r\n...\r\n.\n.x\r\nend\r\n.\r\n", accepted + one,
         {".leading\r\n..\r\n.\nx\r\nend\r\n"}},
        {"a dot line after a bare LF line is data, so no command is smuggled",
         envelope + "a\n.\r\nQUIT\r\n.\r\n", accepted + one, {"a\n.\r\nQUIT\r\n"}},
        {"an empty message", envelope + ".\r\n", accepted + one, {""}},
        {"CR inside a line and a dot CR that is no line end",
         envelope + "a\rb\r\n.\rx\r\n.\r\n", accepted + one, {"a\rb\r\n\rx\r\n"}},
        {"out of order", "MAIL FROM:<a@b>\r\nRCPT TO:<x@y>\r\nDATA\r\n" + hello +
                             "RCPT TO:<x@y>\r\nDATA\r\nMAIL FROM:<a@b>\r\nMAIL FROM:<a@b>\r\nDATA\r\n"
                             "RCPT TO:<bad@y>\r\nDATA\r\n",
         "503 5.5.1 Send LHLO first\r\n503 5.5.1 Need MAIL before RCPT\r\n503 5.5.1 Need MAIL before DATA\r\n" +
             std::string(kLhloReply) +
             "503 5.5.1 Need MAIL before RCPT\r\n503 5.5.1 Need MAIL before DATA\r\n250 2.1.0 OK\r\n"
             "503 5.5.1 Nested MAIL command\r\n503 5.5.1 No valid recipients\r\n"
             "550 5.1.1 Unknown user \"bad@y\".\r\n503 5.5.1 No valid recipients\r\n",
         {}},
        {"syntax errors", hello + "LHLO\r\nHELO x\r\nEHLO x\r\nFOO\r\n\r\nMAIL FROM:a@b\r\nMAIL TO:<a@b>\r\n"
                                  "MAIL FROM:<a@b> SMTPUTF8\r\nMAIL FROM:<a b@c>\r\nMAIL FROM:<a@b>\r\n"
                                  "RCPT TO:<>\r\nRCPT TO:x@y\r\nRCPT TO:<x@y> NOTIFY=NEVER\r\nDATA x\r\n",
         std::string(kLhloReply) +
             "501 5.5.4 Syntax: LHLO hostname\r\n500 5.5.1 This is LMTP: use LHLO\r\n"
             "500 5.5.1 This is LMTP: use LHLO\r\n500 5.5.1 Command unrecognized\r\n500 5.5.2 Empty command\r\n"
             "501 5.5.4 Syntax: MAIL FROM:<address>\r\n501 5.5.4 Syntax: MAIL FROM:<address>\r\n"
             "555 5.5.4 Unsupported parameter SMTPUTF8\r\n501 5.1.7 Bad sender address syntax\r\n250 2.1.0 OK\r\n"
             "501 5.1.3 Bad recipient address syntax\r\n501 5.5.4 Syntax: RCPT TO:<address>\r\n"
             "555 5.5.4 Unsupported parameter NOTIFY=NEVER\r\n501 5.5.4 DATA takes no arguments\r\n",
         {}},
        {"a command line of 512 octets is read, one of 513 refused and the next one read",
         hello + "NOOP " + std::string(505, 'x') + "\r\n" + "NOOP " + std::string(506, 'x') + "\r\nNOOP\r\n",
         std::string(kLhloReply) + "250 2.0.0 OK\r\n500 5.5.2 Line too long\r\n250 2.0.0 OK\r\n", {}},
        {"too many recipients",
         hello + "MAIL FROM:<a@b>\r\nRCPT TO:<r1@x>\r\nRCPT TO:<bad@x>\r\nRCPT TO:<r2@x>\r\nRCPT TO:<r3@x>\r\n"
                 "DATA\r\nm\r\n.\r\n",
         std::string(kLhloReply) + "250 2.1.0 OK\r\n250 2.1.5 OK\r\n550 5.1.1 Unknown user \"bad@x\".\r\n"
                                   "250 2.1.5 OK\r\n452 4.5.3 Too many recipients\r\n354 go\r\n"
                                   "250 2.0.0 r1@x ok\r\n250 2.0.0 r2@x ok\r\n",
         {"m\r\n"}, twoRecipients},
        {"SIZE: a declared size over the limit, then data over it, then a message that fits",
         "LHLO c\r\nMAIL FROM:<a@b> SIZE=11\r\nMAIL FROM:<a@b> SIZE=10\r\nRCPT TO:<r1@x>\r\nRCPT TO:<r2@x>\r\n"
         "DATA\r\n0123456789\r\n.\r\nMAIL FROM:<a@b>\r\nRCPT TO:<r1@x>\r\nDATA\r\n01234567\r\n.\r\n",
         "250-lmtp.test\r\n250-PIPELINING\r\n250-ENHANCEDSTATUSCODES\r\n250-8BITMIME\r\n250 SIZE 10\r\n"
         "552 5.3.4 Message size exceeds fixed limit\r\n250 2.1.0 OK\r\n250 2.1.5 OK\r\n250 2.1.5 OK\r\n354 go\r\n"
         "552 5.3.4 Message size exceeds fixed limit\r\n552 5.3.4 Message size exceeds fixed limit\r\n"
         "250 2.1.0 OK\r\n250 2.1.5 OK\r\n354 go\r\n250 2.0.0 r1@x ok\r\n",
         {"01234567\r\n"}, small},
        {"nothing is read after QUIT", hello + "QUIT\r\nNOOP\r\n",
         std::string(kLhloReply) + "221 2.0.0 lmtp.test closing connection\r\n", {}},
    };
}

TEST(LmtpSessionTest, ConversationsGiveTheExactRepliesHoweverTheBytesArrive)
{
    for (const SessionCase& c : sessionCases()) {
        // Fed whole, several commands and the data arrive in one call; fed byte by byte, every
        // command, line end and closing dot is spread over several calls. Both must give the same
        // replies and messages.
        for (Feed feed : {Feed::whole, Feed::byteByByte}) {
            Conversation result;
            converse(result, c.input, feed, c.limits);
            EXPECT_EQ(result.replies, c.replies) << c.name << (feed == Feed::whole ? " (whole)" : " (byte by byte)");
            EXPECT_EQ(result.backend.messages, c.messages) << c.name;
        }
    }
}

TEST(LmtpSessionTest, EverySplitOfAPipelinedConversationReadsTheSame)
{
    const std::string input =
        "LHLO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<r@x>\r\nDATA\r\n..a\r\n.\nb\r\n\r\n.\r\nRSET\r\nQUIT\r\n";
    Conversation whole;
    converse(whole, input, Feed::whole);
    // The undivided run is checked against a written-out message first, so that the comparisons
    // below do not merely match two equally wrong results.
    ASSERT_EQ(whole.backend.messages, std::vector<std::string>{".a\r\n.\nb\r\n\r\n"});
    // From 1 to one less than the size, so neither part is empty. This also cuts inside each CRLF
    // and on both sides of the closing dot.
    for (std::size_t split = 1; split < input.size(); ++split) {
        Conversation parts;
        // converse would open a new session for each part, while here both parts must reach the
        // same one.
        LmtpSession session(parts.backend, kHost, {});
        session.receive(std::string_view(input).substr(0, split), parts.replies);
        session.receive(std::string_view(input).substr(split), parts.replies);
        EXPECT_EQ(parts.replies, whole.replies) << "split at " << split;
        EXPECT_EQ(parts.backend.messages, whole.backend.messages) << "split at " << split;
    }
}

TEST(LmtpSessionTest, LongDataLinesPassInBoundedPieces)
{
    // Longer than three full pieces, so with the bound kept it takes at least four calls, and the
    // odd 17 bytes leave a remainder that must not get lost.
    const std::string line(3 * kDataPiece + 17, 'x');
    Conversation result;
    converse(result, "LHLO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<r@x>\r\nDATA\r\n" + line + "\r\n.\r\n", Feed::whole);
    ASSERT_EQ(result.backend.messages.size(), 1U);
    EXPECT_EQ(result.backend.messages[0], line + "\r\n");
    EXPECT_LE(result.backend.largestPiece, kDataPiece);
}

TEST(LmtpSessionTest, OversizeDataIsAbandonedOnce)
{
    LmtpLimits limits;
    // The first data line alone goes over 4 octets, and another follows it. The session has to
    // read on to the closing dot without abandoning again, and without calling endData.
    limits.maxMessageSize = 4;
    Conversation result;
    converse(result, "LHLO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<r@x>\r\nDATA\r\n123456789\r\nmore\r\n.\r\n", Feed::whole,
             limits);
    EXPECT_EQ(result.backend.abandoned, 1);
    EXPECT_TRUE(result.backend.messages.empty());
}

TEST(LmtpSessionTest, RefusedDataLeavesTheFollowingBytesCommands)
{
    Conversation result;
    result.backend.refuseData = true;
    converse(result, "LHLO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<r@x>\r\nDATA\r\nNOOP\r\n", Feed::whole);
    // Had the session entered the data phase despite the refusal, NOOP would have been taken as
    // message text and left unanswered. A client that pipelines may have sent it before it saw the
    // 452.
    EXPECT_TRUE(result.replies.ends_with("452 4.3.1 Spool full\r\n250 2.0.0 OK\r\n")) << result.replies;
}

TEST(LmtpSessionTest, AClientThatLeavesOrIdlesAbandonsTheDataInProgress)
{
    for (bool idle : {false, true}) {
        RecordingBackend backend;
        LmtpSession session(backend, kHost, {});
        std::string replies;
        // The data breaks off in the middle of a line, so the session still holds an unfinished
        // message. The replies so far are cleared below, so that only what the ending itself
        // writes is compared.
        session.receive("LHLO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<r@x>\r\nDATA\r\npartial", replies);
        ASSERT_TRUE(session.inData());
        replies.clear();
        if (idle) {
            session.timedOut(replies);
            EXPECT_EQ(replies, "421 4.4.2 lmtp.test idle timeout, closing connection\r\n");
        } else {
            // Nobody is left to read an answer, so nothing is written, whereas an idle client is
            // told why with a 421. Either way the backend hears of it exactly once and gets no
            // message.
            session.clientGone();
            EXPECT_EQ(replies, "");
        }
        EXPECT_TRUE(session.closed());
        EXPECT_EQ(backend.abandoned, 1);
        EXPECT_TRUE(backend.messages.empty());
    }
}

TEST(LmtpSessionTest, ReplyTextsStayOneLineOfPrintableBytes)
{
    // CR, LF, other control bytes and bytes beyond ASCII each become one "?". Left as they were,
    // the CRLF would end the line early, and "250 b" would read as a reply of its own.
    const std::string line = LmtpSession::formatReply({550, "5.1.1", "Unknown user \"a\r\n250 b\x01\xff\"."});
    EXPECT_EQ(line, "550 5.1.1 Unknown user \"a??250 b??\".\r\n");
    // The text is cut to 400 bytes. The 10 are "250 2.0.0 " with its trailing space and the 2 are
    // the CRLF, so the line is 412 bytes long.
    EXPECT_EQ(LmtpSession::formatReply({250, "2.0.0", std::string(1000, 'y')}).size(), 10U + 400U + 2U);
}

TEST(LmtpSessionTest, TheSenderIsHandedOnWithoutBrackets)
{
    Conversation result;
    // The empty path <> arrives as an empty sender, and the relay part in front of the colon is
    // dropped from the second address. The second MAIL needs no RSET, because the closing dot has
    // ended the first transaction.
    converse(result,
             "LHLO c\r\nMAIL FROM:<> BODY=7BIT\r\nRCPT TO:<r@x>\r\nDATA\r\n.\r\n"
             "MAIL FROM:<@relay.test:joe@remote.net>\r\nRCPT TO:<r@x>\r\nDATA\r\n.\r\n",
             Feed::whole);
    EXPECT_EQ(result.backend.senders, (std::vector<std::string>{"", "joe@remote.net"}));
}

}  // namespace
}  // namespace qp::test
