// The group flush of a batch's Maildir deliveries: held deliveries stay in
// tmp/ until the group is flushed, then appear in new/ together and only
// then is a deferred message deleted; a paused group (error messages)
// publishes at once; a flush that fails publishes nothing, deletes nothing
// and leaves nothing in tmp/; a fatal error publishes what is held first.
#include "delivery/group_flush.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "support/str255.hpp"
#include "config/main_config.hpp"
#include "delivery/mailbox.hpp"
#include "delivery/outcome.hpp"
#include "log/log.hpp"
#include "message/message_context.hpp"
#include "tests/common/scoped_config.hpp"
#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

// The sync hook is a free function with no state of its own, so it reaches the running test's
// vector through this pointer. Null means nothing is recorded.
std::vector<std::string>* syncedPaths = nullptr;
void recordSync(const std::string& hostPath)
{
    if (syncedPaths != nullptr) syncedPaths->push_back(hostPath);
}

// dir_ is declared before workingCopy_ and source_ because their initialisers build paths from it;
// moving it below them would use it before it is constructed.
class GroupFlushTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mailDir_ = dir_ / "mail/";
        makeDirectory(mailDir_);
        makeDirectory(dir_ / "spool");
        setDeliveryDefaults(*config_, mailDir_);
        config_->pop3Type = Pop3Type::MAILDIR;
        writeFile(workingCopy_, "Subject: hello\r\n\r\nbody line\r\n");
        writeFile(source_, "the message given\r\n");
        context_.killMessages = true;
    }

    void TearDown() override
    {
        // The group is opened through free functions and not held by the fixture, so one left open
        // by a test would hold back the deliveries of the next.
        closeDeliveryGroup();
        platform::setIoFaults(nullptr);
        syncedPaths = nullptr;
    }

    Delivery delivery() { return Delivery{context_, Str255(workingCopy_), Str255("joe@host1"), Str255("anna@host2")}; }
    std::vector<std::string> inNew() { return listDirectory(mailDir_ + "anna/new"); }
    std::vector<std::string> inTmp() { return listDirectory(mailDir_ + "anna/tmp"); }

    TempDir dir_;
    ScopedMainConfig config_;
    std::string mailDir_;
    std::string workingCopy_ = dir_ / "spool/copy";
    std::string source_ = dir_ / "spool/source";
    MessageContext context_;
};

TEST_F(GroupFlushTest, HeldDeliveriesAppearTogetherAndOnlyThenIsTheMessageDeleted)
{
    // The first delivery makes the Maildir, outside any group.
    writeToMailbox(Str255("anna"), delivery());
    ASSERT_EQ(inNew().size(), 1u);

    // The group opens after the delivery that made the folders, so the three held ones find a
    // complete Maildir.
    openDeliveryGroup();
    for (int i = 0; i < 3; ++i) writeToMailbox(Str255("anna"), delivery());
    deleteWhenFlushed(source_);
    EXPECT_EQ(inNew().size(), 1u) << "nothing published before the flush";
    EXPECT_EQ(inTmp().size(), 3u);
    EXPECT_TRUE(fileExists(source_)) << "nothing deleted before the flush";

    std::vector<std::string> synced;
    syncedPaths = &synced;
    platform::IoFaults faults;
    // Recording starts just before the flush, so the list holds the flush's own syncs and none
    // from writing the files.
    faults.onSync = recordSync;
    platform::setIoFaults(&faults);
    flushDeliveryGroup();
    // One message from before the group plus the three held ones.
    EXPECT_EQ(inNew().size(), 4u);
    EXPECT_TRUE(inTmp().empty());
    EXPECT_FALSE(fileExists(source_));
    // Each file once, new/ once.
    ASSERT_EQ(synced.size(), 4u);
    // The directory comes last: the contents must be on the disk before the names in new/ are made
    // durable. Four syncs are three files and one directory.
    EXPECT_EQ(synced.back(), mailDir_ + "anna/new");
    for (int i = 0; i < 3; ++i) EXPECT_NE(synced[i].find("/anna/tmp/"), std::string::npos) << synced[i];
    for (const std::string& name : inNew()) EXPECT_EQ(readFile(mailDir_ + "anna/new/" + name), "Subject: hello\r\n\r\nbody line\r\n");
}

TEST_F(GroupFlushTest, APausedGroupOrAFullOnePublishesAtOnce)
{
    openDeliveryGroup();
    {
        // The pause lasts as long as this object, so the inner braces end it and the deliveries
        // after them are held again.
        const DeliveryGroupPause pause(true);
        writeToMailbox(Str255("anna"), delivery());
        EXPECT_EQ(inNew().size(), 1u);
        deleteWhenFlushed(source_);
    }
    EXPECT_EQ(inNew().size(), 1u);
    // No flush is called here: the delivery that brings the group to kGroupDeliveries has to
    // trigger it. The extra 1 is the message published during the pause.
    for (std::size_t i = 0; i < kGroupDeliveries; ++i) writeToMailbox(Str255("anna"), delivery());
    EXPECT_EQ(inNew().size(), 1u + kGroupDeliveries) << "a full group is flushed";
    EXPECT_TRUE(inTmp().empty());
}

TEST_F(GroupFlushTest, AFailedFlushPublishesNothingAndDeletesNothing)
{
    writeToMailbox(Str255("anna"), delivery());
    const auto before = treeSnapshot(mailDir_);
    // The statement runs in a child process, so the open group and the faults end with it, while
    // its file changes remain for the parent to check. Standard output is joined to standard error
    // because the death test matches its pattern against the latter.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            openDeliveryGroup();
            for (int i = 0; i < 3; ++i) writeToMailbox(Str255("anna"), delivery());
            deleteWhenFlushed(source_);
            platform::IoFaults faults;
            faults.syncError = platform::kDiskFull;
            platform::setIoFaults(&faults);
            flushDeliveryGroup();
        },
        ::testing::ExitedWithCode(3), "File error:");
    // The snapshot was taken with one message in new/ and nothing held, so equality also rules out
    // leftovers in tmp/.
    EXPECT_EQ(treeSnapshot(mailDir_), before);
    EXPECT_TRUE(fileExists(source_));
}

TEST_F(GroupFlushTest, AFatalErrorPublishesWhatIsHeldBeforeTheRunEnds)
{
    // The deliveries held are logged as made: a later message's fatal error
    // must not take them back.
    writeToMailbox(Str255("anna"), delivery());
    // The child never flushes by itself; fatalError has to publish the three held files before it
    // exits with code 3.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            openDeliveryGroup();
            for (int i = 0; i < 3; ++i) writeToMailbox(Str255("anna"), delivery());
            deleteWhenFlushed(source_);
            fatalError("Stopped by the next message");
        },
        ::testing::ExitedWithCode(3), "Stopped by the next message");
    EXPECT_EQ(inNew().size(), 4u);
    EXPECT_TRUE(inTmp().empty());
    EXPECT_FALSE(fileExists(source_)) << "its deliveries are on the disk, so the message goes";
    // The contents are compared too, since a name in new/ alone would not show that the held file
    // was written in full.
    for (const std::string& name : inNew()) EXPECT_EQ(readFile(mailDir_ + "anna/new/" + name), "Subject: hello\r\n\r\nbody line\r\n");
}

}  // namespace
}  // namespace qp::test
