// How a run opens the messages it reads: read-only with a read lock when it
// neither deletes nor changes them, so that a file the account may not
// write is still read (tests/e2e/admin_test.cpp runs that as another
// account), and a writer that wants the file for itself is still kept out.
#include "support/buffered_file.hpp"

#include <string>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "tests/common/test_util.hpp"

namespace qp {
namespace {

class MessageOpensTest : public ::testing::Test {
protected:
    void TearDown() override { setProcessDefaultReadOnly(false); }
    test::TempDir tmp;
};

TEST_F(MessageOpensTest, ReadOnlyOpensTakeTheReadLock)
{
    const std::string message = tmp / "message.txt";
    test::writeFile(message, "From: a@b\r\n\r\nbody\r\n");
    for (const bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "read-only" : "read-write");
        setProcessDefaultReadOnly(readOnly);
        BufferedTextFile file;
        ASSERT_EQ(file.openBuffered(message, BufferedMode::processDefault), platform::kNoError);

        // A writer that denies writing (a mailbox append) is kept out...
        platform::File writer;
        EXPECT_EQ(platform::openFile(message, platform::OpenAction::openExisting,
                                     {platform::Access::writeOnly, platform::Share::denyWrite}, writer),
                  platform::kSharingViolation);
        // ...another reader is not.
        BufferedTextFile reader;
        EXPECT_EQ(reader.openBuffered(message, BufferedMode::processDefault), platform::kNoError);
        (void)reader.closeBuffered();
        (void)file.closeBuffered();
    }
}

}  // namespace
}  // namespace qp
