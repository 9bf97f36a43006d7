// Tests of the identity checks behind a message that is its own mailbox:
// which files count as the mailbox of a user (the same inode, whatever the
// name; never a copy with the same bytes; never for the directory
// layouts), and which mailboxes the run remembers as written, so that -k
// keeps them.
#include "delivery/same_file.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "config/main_config.hpp"
#include "message/message_context.hpp"
#include "delivery/mailbox.hpp"
#include "tests/common/scoped_config.hpp"
#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

const std::string kMessage = "From: joe@host1\r\nTo: anna@host2\r\n\r\nbody\r\n";

class SameFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mailDir_ = dir_ / "mail/";
        makeDirectory(mailDir_);
        setDeliveryDefaults(*config_, mailDir_);
    }

    TempDir dir_;
    ScopedMainConfig config_;
    std::string mailDir_;
};

TEST_F(SameFileTest, TheMailboxIsToldByItsInodeNotByItsName)
{
    struct Case {
        Pop3Type type;
        const char* mailbox;   // the mailbox file of ANNA in that layout
    } cases[] = {{Pop3Type::POP3D, "ANNA"}, {Pop3Type::MBOX, "anna"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mailbox);
        config_->pop3Type = c.type;
        const std::string mailbox = mailDir_ + c.mailbox;
        const std::string hardLink = dir_ / "hard-link";
        const std::string copy = dir_ / "copy";
        writeFile(copy, kMessage);
        EXPECT_FALSE(sourceIsMailboxOf(Str255("ANNA"), Str255(copy))) << "no mailbox yet";
        writeFile(mailbox, kMessage);
        ASSERT_EQ(::link(mailbox.c_str(), hardLink.c_str()), 0);
        EXPECT_TRUE(sourceIsMailboxOf(Str255("ANNA"), Str255(mailbox)));
        EXPECT_TRUE(sourceIsMailboxOf(Str255("ANNA"), Str255(dir_ / "mail/./" + c.mailbox)));
        EXPECT_TRUE(sourceIsMailboxOf(Str255("ANNA"), Str255(hardLink)));
        EXPECT_FALSE(sourceIsMailboxOf(Str255("ANNA"), Str255(copy))) << "the same bytes are another file";
        EXPECT_FALSE(sourceIsMailboxOf(Str255("BOB"), Str255(mailbox)));
        EXPECT_FALSE(sourceIsMailboxOf(Str255("ANNA"), Str255(dir_ / "missing")));
        ::unlink(hardLink.c_str());
        ::unlink(mailbox.c_str());
    }
    // A mailbox that is a directory never shares the message's lock.
    config_->pop3Type = Pop3Type::OS2POPS;
    makeDirectory(mailDir_ + "ANNA");
    writeFile(mailDir_ + "ANNA/1.MSG", kMessage);
    EXPECT_FALSE(sourceIsMailboxOf(Str255("ANNA"), Str255(mailDir_ + "ANNA/1.MSG")));
}

TEST_F(SameFileTest, AMailboxWrittenInTheRunIsRememberedWhileItIsStillThatMailbox)
{
    const std::string copy = dir_ / "working";
    writeFile(copy, kMessage);
    MessageContext context;
    writeToMailbox(Str255("ANNA"), Delivery{context, Str255(copy), Str255("joe@host1"), Str255("anna@host2")});
    const std::string mailbox = mailDir_ + "ANNA";
    ASSERT_TRUE(fileExists(mailbox));
    const std::string hardLink = dir_ / "hard-link";
    ASSERT_EQ(::link(mailbox.c_str(), hardLink.c_str()), 0);
    EXPECT_TRUE(isMailboxWrittenInRun(mailbox));
    EXPECT_TRUE(isMailboxWrittenInRun(hardLink));
    EXPECT_FALSE(isMailboxWrittenInRun(copy));
    // Once the mailbox is gone from its name, its inode is no mailbox.
    ::unlink(mailbox.c_str());
    EXPECT_FALSE(isMailboxWrittenInRun(hardLink));
}

}  // namespace
}  // namespace qp::test
