// Tests of delivery-error messages: direct messages in postmaster mailboxes
// against golden bytes (date lines matched by their shape), routed messages
// through a recording router, who gets a message under which settings, the
// saved copies of FILE mode and the shared text that names them, and the
// quoting rules (spool envelope, header end, line ends, raw body).
#include "delivery/error_mail.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "support/str255.hpp"
#include "config/main_config.hpp"
#include "message/address.hpp"
#include "message/message_context.hpp"
#include "delivery/mailbox.hpp"
#include "tests/common/mail_text.hpp"
#include "tests/common/scoped_config.hpp"
#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

// Fixes the group to "delivery", so the tests below pass just the file name.
std::string golden(const std::string& name)
{
    return goldenFile("delivery", name);
}


// What the processing cycle was handed for one routed error message.
struct RoutedCall {
    std::string config;
    std::vector<std::string> senders;
    std::vector<std::string> recipients;
    std::string fileName;
    // Read while the router runs, because the router unlinks the file before it returns and a test
    // could no longer open it.
    std::string content;
};

// The router is a plain function without state of its own, so it and the tests meet in this static
// list. The list outlives a test, which is why SetUp clears it.
std::vector<RoutedCall>& routedCalls()
{
    static std::vector<RoutedCall> calls;
    return calls;
}

// Copies the bare addresses in list order into strings, so a recorded call stays valid after the
// caller's lists are gone.
std::vector<std::string> addressesOf(const AddressList& list)
{
    std::vector<std::string> out;
    for (const AddressRecord& record : list) out.push_back(record.address.str());
    return out;
}

// Stands in for processMessage: records the call and, as the cycle does
// with killMessages, deletes the file.
void recordingRouter(const Str255& config, const AddressList& senders, const AddressList& recipients,
                     const Str255& messageFile)
{
    // The content has to be read before the unlink below; the other way round there would be
    // nothing left to record.
    routedCalls().push_back({config.str(), addressesOf(senders), addressesOf(recipients), messageFile.str(),
                             readFile(messageFile.str())});
    (void)::unlink(messageFile.str().c_str());
}

// An empty name needs the test of its own: find_first_not_of finds nothing in it either and would
// let it pass as digits.
bool isDigitsOnly(std::string_view name)
{
    return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// Has both a header and a body, so that BODY and HEADER mode give different quotes of it.
const std::string kFailedMessage = crlf({"From: joe@host1", "To: jon@localhost", "", "Hello jon."});
const Str255 kUnknownJon = "Unknown user \"jon\".";

// SetUp gives the plain case: single-file mailboxes, one postmaster, BODY mode and no ERRCFG,
// hence direct messages. A test changes what it needs through mainConfig(), calls
// reportDeliveryError and then compares the mailboxes, the spool directory and the recorded router
// calls.
class ErrorMailTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both directory names keep their final slash, since the tests append file names to them
        // directly.
        mailDir_ = dir_ / "mail/";
        spoolDir_ = dir_ / "spool/";
        makeDirectory(mailDir_);
        makeDirectory(spoolDir_);
        MainConfig& config = *config_;
        config.mailDir = Str255(mailDir_);
        config.spoolDir = Str255(spoolDir_);
        config.pop3Type = Pop3Type::POP3D;
        setList(config.locals, {"localhost"});
        setList(config.postmasters, {"postmaster"});
        // With an empty ERRCFG the postmaster's message is written straight to the mailbox; a test
        // that wants routed messages sets it to "errors".
        config.errCfg.clear();
        config.errUser = ErrorReport::NONE;
        config.errPostmaster = ErrorReport::BODY;
        setRetryPause(noPause);
        setErrorMailRouter(recordingRouter);
        routedCalls().clear();
        useMessage(kFailedMessage);
    }

    // The pause and the router are set for the whole process, so without the reset they would stay
    // in force after this test.
    void TearDown() override
    {
        setRetryPause(nullptr);
        setErrorMailRouter(nullptr);
        listClear(senders_);
    }

    // Replaces the old entries instead of adding to them. The order given matters for postmasters
    // and locals: messages go out in the order of the former, and the first of the latter becomes
    // the domain of the sender address.
    static void setList(TextList& list, std::initializer_list<const char*> entries)
    {
        list.clear();
        for (const char* entry : entries) list.add(entry);
    }

    // Writes the bytes to the same file each time and points the context at it, so a table test
    // can call it once per row.
    void useMessage(const std::string& bytes)
    {
        writeFile(messageFile_, bytes);
        context_.messageFile = Str255(messageFile_);
    }

    // The context gets a pointer to the fixture's list, not a list of its own. That is why the
    // list is a member: a local one would be gone by the time reportDeliveryError looks at it.
    void giveSender(std::string_view address)
    {
        parseAddressList(senders_, address);
        context_.givenSenders = &senders_;
    }

    // The bytes a writer is given, kept in memory.
    struct TextSink final : MessageSink {
        std::string bytes;
        void put(std::string_view more) override { bytes.append(more); }
        // Declared noreturn, so it must not come back to the caller. Ending the process keeps a
        // reported failure from passing as a short quote.
        [[noreturn]] void fail(std::string_view, ErrorCode) override { std::abort(); }
    };

    // The quoting part alone.
    std::string quoted(ErrorReport mode)
    {
        // Goes round reportDeliveryError, so the result has no message header and no error text,
        // just the quote and what the quoting itself adds.
        TextSink sink;
        quoteFailedMessage(sink, context_.messageFile, mode);
        return sink.bytes;
    }

    // Gives full paths rather than bare names, because that is the form in which the error text
    // names the copies.
    std::vector<std::string> badCopies()
    {
        std::vector<std::string> names;
        for (const std::string& name : listDirectory(spoolDir_ + "BAD")) names.push_back(spoolDir_ + "BAD/" + name);
        return names;
    }

    TempDir dir_;
    // The settings of the test, dropped after it.
    ScopedMainConfig config_;
    std::string mailDir_;
    std::string spoolDir_;
    // Initialised from dir_, which therefore has to be declared before it.
    std::string messageFile_ = dir_ / "failed.msg";
    // Declared before context_ and so destroyed after it, which keeps the pointer set by
    // giveSender valid for as long as the context lives.
    AddressList senders_;
    MessageContext context_;
};

TEST_F(ErrorMailTest, DefaultsWriteOneDirectMessagePerPostmaster)
{
    // The part before "@" of an entry names the mailbox.
    setList(config_->postmasters, {"postmaster", "admin@host1"});
    reportDeliveryError(context_, kUnknownJon);

    EXPECT_TRUE(context_.errorRaised);
    EXPECT_TRUE(routedCalls().empty());
    EXPECT_EQ(listDirectory(mailDir_), (std::vector<std::string>{"admin", "postmaster"}));
    EXPECT_EQ(maskDateLines(readFile(mailDir_ + "postmaster")), golden("error_body.mbx"));
    EXPECT_EQ(maskDateLines(readFile(mailDir_ + "admin")), golden("error_body.mbx"));
    EXPECT_TRUE(listDirectory(spoolDir_).empty());
}

TEST_F(ErrorMailTest, EmptyLocalsGiveLocalhost)
{
    config_->locals.clear();
    reportDeliveryError(context_, kUnknownJon);
    EXPECT_EQ(maskDateLines(readFile(mailDir_ + "postmaster")), golden("error_body.mbx"));
}

TEST_F(ErrorMailTest, DirectMessagesFollowTheMailboxLayout)
{
    writeFile(mailDir_ + "postmaster", "older message");
    reportDeliveryError(context_, kUnknownJon);
    EXPECT_EQ(maskDateLines(readFile(mailDir_ + "postmaster")), "older message\r\n\r\n" + golden("error_body.mbx"));

    for (Pop3Type layout : {Pop3Type::OS2POPS, Pop3Type::WEASEL}) {
        config_->pop3Type = layout;
        setList(config_->postmasters, {"boss@host1"});
        reportDeliveryError(context_, kUnknownJon);
    }
    const std::vector<std::string> names = listDirectory(mailDir_ + "boss");
    ASSERT_EQ(names.size(), 2u);
    for (const std::string& name : names) {
        EXPECT_TRUE(name.size() > 4 && name.substr(name.size() - 4) == ".MSG") << name;
        EXPECT_EQ(maskDateLines(readFile(mailDir_ + "boss/" + name)), golden("error_body.mbx"));
    }
}

TEST_F(ErrorMailTest, HeaderModeStopsBeforeTheEmptyLine)
{
    config_->errPostmaster = ErrorReport::HEADER;
    reportDeliveryError(context_, kUnknownJon);
    EXPECT_EQ(maskDateLines(readFile(mailDir_ + "postmaster")), golden("error_header.mbx"));
}

TEST_F(ErrorMailTest, WhoGetsAnErrorMessage)
{
    struct Case {
        const char* name;
        ErrorReport errPostmaster;
        ErrorReport errUser;
        const char* errCfg;
        bool givenSender;
        std::vector<std::string> routedTo;  // recipients of the routed messages, in order
        bool directToPostmaster;
    };
    const Case cases[] = {
        {"routed postmaster, no sender message by default", ErrorReport::BODY, ErrorReport::NONE, "errors", true,
         {"postmaster"}, false},
        {"routed postmaster and sender", ErrorReport::BODY, ErrorReport::HEADER, "errors", true,
         {"postmaster", "joe@host1"}, false},
        {"no given sender, nothing to the sender", ErrorReport::BODY, ErrorReport::BODY, "errors", false,
         {"postmaster"}, false},
        {"sender message needs ERRCFG", ErrorReport::BODY, ErrorReport::HEADER, "", true, {}, true},
        {"postmasters switched off", ErrorReport::NONE, ErrorReport::BODY, "errors", true, {"joe@host1"}, false},
        {"nobody", ErrorReport::NONE, ErrorReport::BODY, "", true, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MainConfig& config = *config_;
        config.errPostmaster = c.errPostmaster;
        config.errUser = c.errUser;
        config.errCfg = c.errCfg;
        listClear(senders_);
        context_.givenSenders = nullptr;
        if (c.givenSender) giveSender("Joe <joe@host1>, ann@host2");
        context_.errorRaised = false;
        routedCalls().clear();
        ::unlink((mailDir_ + "postmaster").c_str());

        reportDeliveryError(context_, kUnknownJon);

        EXPECT_TRUE(context_.errorRaised);
        std::vector<std::string> routedTo;
        for (const RoutedCall& call : routedCalls()) {
            routedTo.insert(routedTo.end(), call.recipients.begin(), call.recipients.end());
            EXPECT_EQ(call.config, "errors");
            EXPECT_EQ(call.senders, std::vector<std::string>{"Quillpost@localhost"});
        }
        EXPECT_EQ(routedTo, c.routedTo);
        EXPECT_EQ(fileExists(mailDir_ + "postmaster"), c.directToPostmaster);
        EXPECT_TRUE(listDirectory(spoolDir_).empty()) << "routed spool files are gone after routing";
    }
}

TEST_F(ErrorMailTest, RoutedMessagesAreDigitsOnlySpoolFilesWithoutEnvelope)
{
    MainConfig& config = *config_;
    setList(config.locals, {"example.org", "localhost"});
    config.errCfg = "errors";
    config.errUser = ErrorReport::HEADER;
    giveSender("joe@host1");

    reportDeliveryError(context_, kUnknownJon);

    ASSERT_EQ(routedCalls().size(), 2u);
    for (const RoutedCall& call : routedCalls()) {
        EXPECT_EQ(call.fileName.rfind(spoolDir_, 0), 0u) << call.fileName;
        EXPECT_TRUE(isDigitsOnly(call.fileName.substr(spoolDir_.size()))) << call.fileName;
        EXPECT_EQ(call.senders, std::vector<std::string>{"Quillpost@example.org"});
    }
    const RoutedCall& toPostmaster = routedCalls()[0];
    EXPECT_EQ(toPostmaster.recipients, std::vector<std::string>{"postmaster"});
    EXPECT_EQ(toPostmaster.content.rfind("Date: ", 0), 0u) << "no envelope line in a routed message";
    EXPECT_NE(toPostmaster.content.find("\r\nTo: Postmaster@example.org\r\n"), std::string::npos);
    EXPECT_EQ(maskDateLines(routedCalls()[1].content), golden("error_routed_sender.msg"));
    EXPECT_TRUE(listDirectory(mailDir_).empty());
}

TEST_F(ErrorMailTest, RoutedMessageWithoutARouterIsNotLeftBehind)
{
    setErrorMailRouter(nullptr);
    config_->errCfg = "errors";
    reportDeliveryError(context_, kUnknownJon);
    EXPECT_TRUE(listDirectory(spoolDir_).empty());
}

TEST_F(ErrorMailTest, FileModeSavesCopiesAndNamesThemInTheSharedText)
{
    MainConfig& config = *config_;
    config.errPostmaster = ErrorReport::FILE;
    setList(config.postmasters, {"postmaster", "admin"});
    // A spool envelope, LF header lines, and a body with LF, CR and a long line.
    const std::string body = "line one\nline two\r" + std::string(300, 'x') + "\r\nlast";
    useMessage("RMAIL.EXE\r\n-f joe\r\nhost1\r\n-t jon\r\nx\r\nFrom: joe@host1\nTo: jon@localhost\n\n" + body);

    reportDeliveryError(context_, kUnknownJon);

    const std::vector<std::string> copies = badCopies();
    ASSERT_EQ(copies.size(), 2u);
    for (const std::string& copy : copies) {
        EXPECT_EQ(readFile(copy), "From: joe@host1\r\nTo: jon@localhost\r\n\r\n" + body);
    }
    // The first postmaster's copy is named in both messages, the second's
    // only in the second; each extension starts on a line of its own.
    std::string first = copies[0];
    std::string second = copies[1];
    if (readFile(mailDir_ + "postmaster").find(first) == std::string::npos) std::swap(first, second);
    const std::string head = crlf({"From Quillpost <date>", "Date: <date>", "Message-ID: <id>",
                                   "From: Quillpost@localhost", "To: Postmaster@localhost", "Subject: Mail delivering error", "", "",
                                   "Unknown user \"jon\"."});
    const std::string tail = crlf({"", " * " + std::string(kVersionBanner)});
    EXPECT_EQ(maskDateLines(readFile(mailDir_ + "postmaster")), head + crlf({"Message file: " + first}) + tail);
    EXPECT_EQ(maskDateLines(readFile(mailDir_ + "admin")),
              head + crlf({"Message file: " + first, "", "Message file: " + second}) + tail);
}

TEST_F(ErrorMailTest, FileModeTextReachesTheSenderAndIsNeverCut)
{
    MainConfig& config = *config_;
    config.errPostmaster = ErrorReport::FILE;
    config.errUser = ErrorReport::BODY;
    config.errCfg = "errors";
    setList(config.postmasters, {"postmaster", "admin"});
    giveSender("joe@host1");
    // A text of 255 bytes leaves no room for the lines FILE mode adds.
    const Str255 longText(std::string(255, 'e'));

    reportDeliveryError(context_, longText);

    ASSERT_EQ(routedCalls().size(), 3u);
    const std::vector<std::string> copies = badCopies();
    ASSERT_EQ(copies.size(), 2u);
    const std::string& toSender = routedCalls()[2].content;
    EXPECT_EQ(routedCalls()[2].recipients, std::vector<std::string>{"joe@host1"});
    const std::size_t textAt = toSender.find(longText.str() + "\r\nMessage file: ");
    ASSERT_NE(textAt, std::string::npos);
    for (const std::string& copy : copies) {
        EXPECT_NE(toSender.find("\r\nMessage file: " + copy + "\r\n", textAt), std::string::npos) << copy;
    }
    EXPECT_NE(toSender.find("\r\nOriginal message:\r\n"), std::string::npos) << "the sender's own mode applies";
}

// Compares the whole output of quoteFailedMessage for each row, so a byte too many in the
// introduction, the quote or the trailer fails as well.
TEST_F(ErrorMailTest, QuotingRules)
{
    const std::string hyphens = "------------------------";
    const std::string trailer = hyphens + "\r\n\r\n * " + std::string(kVersionBanner) + "\r\n";
    const std::string bodyIntro = "\r\nOriginal message:\r\n" + hyphens + "\r\n";
    const std::string headerIntro = "\r\nOriginal message header:\r\n" + hyphens + "\r\n";
    // With the 8 bytes of "X-Long: " in front the line has 263 bytes. The quote keeps the first
    // 255, so 247 of these letters, and adds the CR LF.
    const std::string line255(255, 'h');
    struct Case {
        const char* name;
        std::string message;
        ErrorReport mode;
        std::string expected;
    };
    // In "To: c@d\r\r\nx" the first CR ends the header line and the CR LF after it is the empty
    // line, so the body starts at x. An empty message still gives one empty line between
    // introduction and trailer.
    const Case cases[] = {
        {"spool envelope dropped in any case of its first line",
         "rmail.exe\r\n1\r\n2\r\n3\r\n4\r\nFrom: a@b\r\n\r\nbody\r\n", ErrorReport::BODY,
         bodyIntro + "From: a@b\r\n\r\nbody\r\n" + trailer},
        {"spool envelope dropped from the header quote", "RMAIL.EXE\r\n1\r\n2\r\n3\r\n4\r\nFrom: a@b\r\n\r\nbody\r\n",
         ErrorReport::HEADER, headerIntro + "From: a@b\r\n" + trailer},
        {"a first line with more than the word is no envelope", "RMAIL.EXE -f\r\nFrom: a@b\r\n\r\nbody",
         ErrorReport::HEADER, headerIntro + "RMAIL.EXE -f\r\nFrom: a@b\r\n" + trailer},
        {"header line ends become CR LF, the body keeps its own", "From: a@b\nTo: c@d\r\r\nx\ny", ErrorReport::BODY,
         bodyIntro + "From: a@b\r\nTo: c@d\r\n\r\nx\ny" + trailer},
        {"hyphens follow a body without a final line end", "From: a@b\r\n\r\nno end", ErrorReport::BODY,
         bodyIntro + "From: a@b\r\n\r\nno end" + trailer},
        {"a header without an end is quoted whole", "From: a@b\r\nTo: c@d", ErrorReport::HEADER,
         headerIntro + "From: a@b\r\nTo: c@d\r\n" + trailer},
        {"a 255-byte header line still ends in CR LF", "X-Long: " + line255 + "\r\n\r\nbody\r\n",
         ErrorReport::HEADER, headerIntro + ("X-Long: " + line255).substr(0, 255) + "\r\n" + trailer},
        {"a lone FROM first line is marked", "from\r\nTo: c@d\r\n\r\nFrom\r\n", ErrorReport::BODY,
         bodyIntro + ">from\r\nTo: c@d\r\n\r\nFrom\r\n" + trailer},
        {"an envelope first line is left alone", "From joe Sun Mar  5 09:07:03 2000\r\n\r\nb\r\n", ErrorReport::HEADER,
         headerIntro + "From joe Sun Mar  5 09:07:03 2000\r\n" + trailer},
        {"the saved copy has no mark and no trailer", "from\r\n\r\nbody\r\n", ErrorReport::FILE,
         "from\r\n\r\nbody\r\n"},
        {"no header: the body is copied as it is", "\r\nbody line\n" + std::string(300, 'b') + "\r\n\r\nmore",
         ErrorReport::FILE, "\r\nbody line\n" + std::string(300, 'b') + "\r\n\r\nmore"},
        {"an empty message", "", ErrorReport::BODY, bodyIntro + "\r\n" + trailer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useMessage(c.message);
        EXPECT_EQ(quoted(c.mode), c.expected);
    }
}

TEST_F(ErrorMailTest, LargeBodiesAreCopiedByteForByte)
{
    std::string body;
    // Grows to at least 196625 bytes. Lines whose number divides by three end in CR LF and the
    // others in LF, so a copy that evened out line ends would show.
    for (int i = 0; body.size() < 3 * 65536 + 17; ++i) body += "line " + std::to_string(i) + (i % 3 ? "\n" : "\r\n");
    // The length is given because the bytes start with a NUL, at which a plain C string would end,
    // leaving nothing to append.
    body += std::string("\0\x1a\xff", 3);
    useMessage("From: a@b\r\n\r\n" + body);
    EXPECT_EQ(quoted(ErrorReport::FILE), "From: a@b\r\n\r\n" + body);
}

TEST_F(ErrorMailTest, MissingFailedMessageEndsTheRun)
{
    ::unlink(messageFile_.c_str());
    // The report runs in a child process, and EXPECT_EXIT looks at its exit code and its standard
    // error; output elsewhere would not be matched.
    EXPECT_EXIT(
        {
            withOutputOnStderr();
            reportDeliveryError(context_, kUnknownJon);
        },
        ::testing::ExitedWithCode(3), "Cannot open file " + messageFile_);
}


TEST_F(ErrorMailTest, EveryErrorMessageHasAMessageIdOfItsOwn)
{
    // <seconds.pid.n@domain>, the domain the one error mail names itself by.
    setList(config_->postmasters, {"postmaster", "admin"});
    reportDeliveryError(context_, kUnknownJon);
    std::vector<std::string> ids;
    for (const char* box : {"postmaster", "admin"}) {
        const std::string mail = readFile(mailDir_ + box);
        const std::size_t at = mail.find("\r\nMessage-ID: <");
        ASSERT_NE(at, std::string::npos) << box;
        const std::size_t end = mail.find("\r\n", at + 2);
        ids.push_back(mail.substr(at + 2, end - at - 2));
        EXPECT_LT(mail.find("\r\nDate: "), at) << "after the Date line";
        EXPECT_GT(mail.find("\r\nFrom: Quillpost@localhost\r\n"), at) << "before the From line";
    }
    const std::string pid = std::to_string(::getpid());
    for (const std::string& id : ids) {
        EXPECT_TRUE(id.ends_with("@localhost>")) << id;
        const std::size_t dot = id.find('.');
        EXPECT_EQ(id.substr(dot + 1, pid.size() + 1), pid + ".") << id;
        EXPECT_EQ(id.find_first_not_of("0123456789", std::string("Message-ID: <").size()), dot) << id;
    }
    EXPECT_NE(ids[0], ids[1]);
}

}  // namespace
}  // namespace qp::test
