// Tests of mailbox delivery: the three layouts against golden mailbox bytes
// (envelope date matched by its shape), the envelope line rule, the block
// copy of large binary messages, and the open-with-retries rule (a lock
// that goes away, a lock that never does). The special target names are
// tested through real route passes in tests/route/actions_test.cpp.
#include "delivery/mailbox.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "support/str255.hpp"
#include "config/main_config.hpp"
#include "message/message_context.hpp"
#include "tests/common/held_file.hpp"
#include "tests/common/mail_text.hpp"
#include "tests/common/scoped_config.hpp"
#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

std::string golden(const std::string& name)
{
    return goldenFile("delivery", name);
}

// What maskDateLines is expected to leave of the line a delivery puts in front of a message. The
// real line carries the time of the run, so comparisons go through the mask and the rest still has
// to match byte for byte.
constexpr std::string_view kEnvelopeMask = "From Quillpost <date>\r\n";

// Puts a backslash before each regex metacharacter, so that paths and banner text match literally
// in the death tests: "a.b(c)" becomes "a\.b\(c\)". CR and LF pass through unchanged.
std::string escapeRegex(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// Pairs a layout with a text that serves both as the failure trace and as part of the user name,
// which gives each layout a user directory of its own.
struct Mailbox {
    Pop3Type type;
    const char* name;
};
constexpr Mailbox kDirectoryLayouts[] = {{Pop3Type::OS2POPS, "OS2POPS"}, {Pop3Type::WEASEL, "WEASEL"}};

// Each test works in a fresh temporary directory with its own mail directory and settings. Tests
// that leave pop3Type alone expect the layout with one file per user from setDeliveryDefaults.
class MailboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The trailing slash is needed: the tests append the user name directly to mailDir_.
        mailDir_ = dir_ / "mail/";
        makeDirectory(mailDir_);
        // Error reports are observed through errorRaised, without mail.
        setDeliveryDefaults(*config_, mailDir_);
        // The pause between open attempts is a replaceable function. Tests that watch the pauses
        // install their own after this.
        setRetryPause(noPause);
        useWorkingCopy(kMessage);
    }

    // Takes the hook out again, since a pause function left in place would run in later tests, and
    // releaseAfterThreePauses works on locals of a test that has ended by then.
    void TearDown() override { setRetryPause(nullptr); }

    // Keeps the file and the context flag in step. The search is anchored at byte 0 and includes
    // the space, so a "From: joe" header does not count as an envelope line. A test that changes
    // the message must go through here, or hasFromLine describes the previous one.
    void useWorkingCopy(const std::string& bytes)
    {
        writeFile(workingCopy_, bytes);
        context_.hasFromLine = bytes.rfind("From ", 0) == 0;
    }

    // The recipient address does not pick the mailbox; the user name given to writeToMailbox does.
    // That is why several tests deliver to other users with the default address.
    Delivery delivery(std::string_view to = "anna@host2")
    {
        return Delivery{context_, Str255(workingCopy_), Str255("joe@host1"), Str255(to)};
    }

    // The mailbox files of a user directory, read in name order.
    std::vector<std::string> messagesOf(const std::string& user)
    {
        std::vector<std::string> contents;
        for (const std::string& name : listDirectory(mailDir_ + user)) contents.push_back(readFile(mailDir_ + user + "/" + name));
        return contents;
    }

    const std::string kMessage = golden("message.in");
    // Built from kMessage, which has to stay declared above it. Its date is fixed, so results can
    // be compared exactly, without masking.
    const std::string kMessageWithEnvelope = "From joe@host1 Sun Mar  5 09:07:03 2000\r\n" + kMessage;
    // Has to stay above workingCopy_, whose initialiser uses it: members are initialised in
    // declaration order.
    TempDir dir_;
    // The settings of the test, dropped after it.
    ScopedMainConfig config_;
    std::string mailDir_;
    std::string workingCopy_ = dir_ / "working.tmp";
    MessageContext context_;
};

TEST_F(MailboxTest, Pop3dCreatesTheMailboxThenAppendsWithASeparator)
{
    writeToMailbox("anna", delivery());
    const std::string first = readFile(mailDir_ + "anna");
    EXPECT_EQ(first.rfind("From Quillpost ", 0), 0u) << "the message starts at byte 0 with its envelope line";
    EXPECT_EQ(maskDateLines(first), golden("one_message.mbx"));

    writeToMailbox("anna", delivery());
    EXPECT_EQ(maskDateLines(readFile(mailDir_ + "anna")), golden("pop3d_two.mbx"));
    // The listing also shows that no lock or temporary file stays beside the mailbox.
    EXPECT_EQ(listDirectory(mailDir_), std::vector<std::string>{"anna"});
}

TEST_F(MailboxTest, Pop3dKeepsForeignBytesOfAnExistingMailbox)
{
    // A mailbox whose last message ends without a line end still gets the
    // separator, and nothing of it is overwritten.
    writeFile(mailDir_ + "anna", "older message");
    writeToMailbox("anna", delivery());
    // The 13 old bytes are followed by the four separator bytes, so the new envelope line starts
    // at byte 17.
    EXPECT_EQ(maskDateLines(readFile(mailDir_ + "anna")),
              "older message\r\n\r\n" + std::string(kEnvelopeMask) + kMessage);
}

TEST_F(MailboxTest, DirectoryLayoutsAddOneFilePerMessage)
{
    for (const Mailbox& layout : kDirectoryLayouts) {
        SCOPED_TRACE(layout.name);
        config_->pop3Type = layout.type;
        const std::string user = std::string("user_") + layout.name;

        // The user directory does not exist yet; the first delivery has to create it.
        writeToMailbox(Str255(user), delivery());
        std::vector<std::string> names = listDirectory(mailDir_ + user);
        ASSERT_EQ(names.size(), 1u);
        const std::string firstName = names[0];

        writeToMailbox(Str255(user), delivery());
        names = listDirectory(mailDir_ + user);
        ASSERT_EQ(names.size(), 2u);
        for (const std::string& name : names) {
            // Taken before the length is checked, which is harmless: for a name shorter than four
            // bytes the count wraps to a huge value and substr returns the whole name. The next
            // expectation then reports it.
            const std::string number = name.substr(0, name.size() - 4);
            EXPECT_TRUE(name.size() > 4 && name.ends_with(".MSG")) << name;
            // One to eight decimal digits without a leading zero: "0" and "4711" pass, "007" and
            // "123456789" fail.
            EXPECT_TRUE(!number.empty() && number.size() <= 8 && number.find_first_not_of("0123456789") == std::string::npos &&
                        (number == "0" || number[0] != '0'))
                << name;
        }
        for (const std::string& content : messagesOf(user)) {
            EXPECT_EQ(maskDateLines(content), golden("one_message.mbx"));
        }
    }
}

TEST_F(MailboxTest, DirectoryLayoutsFindAnExistingUserDirectoryInAnyCase)
{
    config_->pop3Type = Pop3Type::WEASEL;
    config_->users.add("anna");
    makeDirectory(mailDir_ + "anna");
    writeToMailbox("ANNA", delivery());
    // On a case-sensitive file system a lookup by the exact name would leave a second directory
    // "ANNA" here.
    EXPECT_EQ(listDirectory(mailDir_), std::vector<std::string>{"anna"});
    EXPECT_EQ(messagesOf("anna").size(), 1u);
}

TEST_F(MailboxTest, MessageWithItsOwnEnvelopeLineGetsNoSecond)
{
    useWorkingCopy(kMessageWithEnvelope);
    ASSERT_TRUE(context_.hasFromLine);
    writeToMailbox("anna", delivery());
    EXPECT_EQ(readFile(mailDir_ + "anna"), kMessageWithEnvelope);
    writeToMailbox("anna", delivery());
    // The separator still goes between the two messages; only the added envelope line is left out.
    EXPECT_EQ(readFile(mailDir_ + "anna"), kMessageWithEnvelope + "\r\n\r\n" + kMessageWithEnvelope);

    for (const Mailbox& layout : kDirectoryLayouts) {
        SCOPED_TRACE(layout.name);
        config_->pop3Type = layout.type;
        writeToMailbox(layout.name, delivery());
        EXPECT_EQ(messagesOf(layout.name), std::vector<std::string>{kMessageWithEnvelope});
    }
}

TEST_F(MailboxTest, LargeBinaryMessageIsCopiedByteForByte)
{
    // Several 64 KiB blocks and a partial one, with every byte value (NUL,
    // lone CR and LF, "From " at line starts) inside.
    std::string bytes = "From: joe@host1\r\n\r\n";
    // The loop stops at 200929 bytes or just above, which is three full blocks and a part of a
    // fourth. As 7 and 256 have no common factor, i * 7 % 256 runs through all 256 values before
    // it repeats.
    for (std::size_t i = 0; bytes.size() < 3 * 65536 + 4321; ++i) {
        bytes += static_cast<char>(i * 7 % 256);
        if (i % 1000 == 0) bytes += "\nFrom Quillpost x\r";
    }
    useWorkingCopy(bytes);
    writeToMailbox("anna", delivery());
    const std::string mailbox = readFile(mailDir_ + "anna");
    // Stops the test before the subtraction below could wrap around.
    ASSERT_GT(mailbox.size(), bytes.size());
    EXPECT_EQ(maskDateLines(mailbox.substr(0, mailbox.size() - bytes.size())), kEnvelopeMask);
    // Compared inside EXPECT_TRUE so that a failure does not print some 200 KB of binary data.
    EXPECT_TRUE(mailbox.substr(mailbox.size() - bytes.size()) == bytes);
}

TEST_F(MailboxTest, OpenWithRetryCreatesOrOpensWithoutTruncating)
{
    const std::string path = dir_ / "target";
    {
        platform::File file;
        bool created = false;
        openWithRetry(file, OpenTarget::path(Str255(path)), created);
        std::size_t written = 0;
        ASSERT_EQ(file.write("abcdef", 6, written), platform::kNoError);
        ASSERT_EQ(file.close(), platform::kNoError);
    }
    {
        platform::File file;
        bool created = false;
        openWithRetry(file, OpenTarget::path(Str255(path)), created);
        std::size_t written = 0;
        ASSERT_EQ(file.write("XY", 2, written), platform::kNoError) << "opened at its start";
        ASSERT_EQ(file.close(), platform::kNoError);
    }
    // Truncation would have left "XY", and opening at the end "abcdefXY".
    EXPECT_EQ(readFile(path), "XYcdef");
}

// The lock of another writer that goes away after the third pause.
platform::File* heldMailbox = nullptr;
// A pause function receives only the milliseconds, so the test hands it its file and its list
// through these two pointers. They must be set before the hook is installed.
std::vector<std::uint32_t>* pausesSeen = nullptr;

// Records each pause and closes the other writer's file during the third one, so the next attempt
// can succeed. The test for exactly 3 keeps it from closing again on a later pause.
void releaseAfterThreePauses(std::uint32_t ms)
{
    pausesSeen->push_back(ms);
    if (pausesSeen->size() == 3) (void)heldMailbox->close();
}

TEST_F(MailboxTest, MailboxHeldByAnotherWriterIsRetried)
{
    platform::File other;
    ASSERT_EQ(holdAsWriter(mailDir_ + "anna", other), platform::kNoError);
    std::vector<std::uint32_t> pauses;
    heldMailbox = &other;
    pausesSeen = &pauses;
    setRetryPause(releaseAfterThreePauses);

    writeToMailbox("anna", delivery());

    EXPECT_EQ(pauses.size(), 3u);
    for (std::uint32_t ms : pauses) {
        EXPECT_GE(ms, 500u);
        EXPECT_LE(ms, 1499u);
    }
    // The held file existed but was empty, so no separator comes before the envelope line.
    EXPECT_EQ(maskDateLines(readFile(mailDir_ + "anna")), std::string(kEnvelopeMask) + kMessage);
}

// Runs in the child process of a death test, where a list filled in memory would be lost to the
// parent. It therefore writes one unbuffered letter per pause to stderr, "P" for a length within
// 500 to 1499 ms and "X" otherwise, and an "X" breaks the expected pattern.
void markPause(std::uint32_t ms)
{
    [[maybe_unused]] const ssize_t n = ::write(2, ms >= 500 && ms <= 1499 ? "P" : "X", 1);
}

TEST_F(MailboxTest, MailboxHeldThroughAllAttemptsIsFatal)
{
    const std::string path = mailDir_ + "anna";
    platform::File other;
    ASSERT_EQ(holdAsWriter(path, other), platform::kNoError);
    setRetryPause(markPause);
    // Twenty pauses, then the report with the sharing-violation text.
    const std::string expected = "^P{20}" + escapeRegex(bannerLines()) +
                                 escapeRegex("Cannot open file " + path + "\r\n") +
                                 escapeRegex(platform::errorText(platform::kSharingViolation)) + "$";
    // The block runs in a child process, so the fatal exit does not end the test run and the
    // parent can look at the mailbox afterwards. Death tests match stderr only, hence the
    // redirection.
    EXPECT_EXIT(
        {
            withOutputOnStderr();
            writeToMailbox("anna", delivery());
        },
        ::testing::ExitedWithCode(3), expected);
    EXPECT_EQ(readFile(path), "") << "nothing written by the failed writer";
}

TEST_F(MailboxTest, MissingWorkingCopyIsAFileErrorBeforeAnyMailboxIsTouched)
{
    ::unlink(workingCopy_.c_str());
    writeFile(mailDir_ + "anna", "older message\r\n");
    makeDirectory(mailDir_ + "bob");
    struct Case {
        const char* name;
        Pop3Type type;
        const char* user;
        std::string workingCopy;   // empty: no copy was written at all
    };
    // Covers both ways of lacking a copy, for the single-file layout and for directory layouts.
    // Both mailboxes exist beforehand, so any change to them would show.
    const Case cases[] = {
        {"POP3D, copy gone", Pop3Type::POP3D, "anna", workingCopy_},
        {"POP3D, no copy", Pop3Type::POP3D, "anna", ""},
        {"OS2POPS, copy gone", Pop3Type::OS2POPS, "bob", workingCopy_},
        {"WEASEL, no copy", Pop3Type::WEASEL, "bob", ""},
    };
    for (const Case& c : cases) {
        config_->pop3Type = c.type;
        const Delivery noCopy{context_, Str255(c.workingCopy), Str255("joe@host1"), Str255("anna@host2")};
        EXPECT_EXIT(
            {
                withOutputOnStderr();
                writeToMailbox(c.user, noCopy);
            },
            ::testing::ExitedWithCode(3), "File error:\r\n")
            << c.name;
        // Not even a separator may have been appended, and no empty message file may be left in
        // bob's directory. This holds only if the working copy is opened before the mailbox.
        EXPECT_EQ(readFile(mailDir_ + "anna"), "older message\r\n") << c.name;
        EXPECT_TRUE(listDirectory(mailDir_ + "bob").empty()) << c.name;
    }
}

TEST_F(MailboxTest, MissingMailDirIsAnInvalidPathForDirectoryLayouts)
{
    config_->pop3Type = Pop3Type::OS2POPS;
    // The mail directory itself is missing here, yet the path reported is that of the user
    // directory below it, with its trailing slash.
    config_->mailDir = Str255(dir_ / "nowhere/");
    EXPECT_EXIT(
        {
            withOutputOnStderr();
            writeToMailbox("anna", delivery());
        },
        ::testing::ExitedWithCode(3), escapeRegex("Invalid path: " + (dir_ / "nowhere/anna/")));
}

}  // namespace
}  // namespace qp::test
