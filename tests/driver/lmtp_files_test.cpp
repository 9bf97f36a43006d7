// The named files quillpost-lmtp falls back to where a file system has no
// unnamed ones: a later connection sweeps those that no live connection
// holds, and nothing else.
#include "platform/connection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

TEST(LmtpFilesTest, ASweepRemovesOnlyTheUnheldFilesOfTheForm)
{
    TempDir dir;
    const std::string spool = dir / "";
    for (const char* name : {".lmtp-1", ".lmtp-2.message", ".lmtp-held", "12345678", ".other", "lmtp-1"}) {
        writeFile(spool + name, "bytes");
    }
    ASSERT_EQ(::mkdir((spool + ".lmtp-dir").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((spool + "12345678").c_str(), (spool + ".lmtp-link").c_str()), 0);
    // A live connection holds its file open with a read lock, as the
    // helpers that read it do.
    platform::File held;
    ASSERT_EQ(platform::openFile(spool + ".lmtp-held", platform::OpenAction::openExisting,
                                 platform::OpenMode{platform::Access::readWrite, platform::Share::denyNone}, held),
              platform::kNoError);

    ASSERT_EQ(platform::sweepUnheldFiles(spool, ".lmtp-"), platform::kNoError);

    EXPECT_EQ(listDirectory(dir.path()),
              (std::vector<std::string>{".lmtp-dir", ".lmtp-held", ".lmtp-link", ".other", "12345678", "lmtp-1"}));
    EXPECT_EQ(readFile(spool + "12345678"), "bytes") << "the link was followed";
    // Once let go, the file is swept like the others.
    ASSERT_EQ(held.close(), platform::kNoError);
    ASSERT_EQ(platform::sweepUnheldFiles(spool, ".lmtp-"), platform::kNoError);
    EXPECT_EQ(listDirectory(dir.path()),
              (std::vector<std::string>{".lmtp-dir", ".lmtp-link", ".other", "12345678", "lmtp-1"}));
}

}  // namespace
}  // namespace qp::test
