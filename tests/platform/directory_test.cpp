// Directory handles: which links are followed, files made, renamed and
// removed through the descriptor, and removeDirectory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "tests/common/test_util.hpp"

namespace qp::platform {
namespace {

using test::fileExists;
using test::listDirectory;
using test::makeDirectory;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Used only once the test has found itself running as root, so a link given to this uid belongs
// neither to root nor to the running account.
constexpr uid_t kOtherUser = 4321;

TEST(DirectoryTest, LinksAreFollowedOnlyWhenRootOrTheRunningAccountMadeThem)
{
    TempDir dir;
    makeDirectory(dir / "real");
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "own").c_str()), 0);
    writeFile(dir / "file", "x");

    Directory handle;
    // Starts at a value the first open must not report, so DirectoryLink::none below proves that
    // open wrote its answer.
    DirectoryLink link = DirectoryLink::foreign;
    ASSERT_EQ(handle.open(dir / "real/", link), kNoError);
    EXPECT_EQ(link, DirectoryLink::none);
    ASSERT_EQ(handle.open(dir / "own", link), kNoError);
    EXPECT_EQ(link, DirectoryLink::trusted);
    // The handle still holds "own" from the open before; after these two failures it must be
    // closed, not left on the old directory.
    EXPECT_EQ(handle.open(dir / "missing/", link), kPathNotFound);
    EXPECT_EQ(handle.open(dir / "file", link), kPathNotFound);
    EXPECT_FALSE(handle.isOpen());

    // Only root may give a link to another account. Under CI=true a run without root fails instead
    // of skipping, so the foreign cases cannot go unrun there unnoticed.
    if (::geteuid() != 0) {
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string_view(ci) == "true") GTEST_FAIL() << "needs root to give a link away";
        GTEST_SKIP() << "needs root to give a link to another account";
    }
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "foreign").c_str()), 0);
    ASSERT_EQ(::lchown((dir / "foreign").c_str(), kOtherUser, kOtherUser), 0);
    // The trailing slash would make the kernel follow the link by itself, so the refusal shows
    // that the link is examined before any such lookup.
    EXPECT_EQ(handle.open(dir / "foreign/", link), kAccessDenied);
    EXPECT_EQ(link, DirectoryLink::foreign);
    // The same rule for an entry of an open directory.
    Directory parent;
    ASSERT_EQ(parent.open(dir.path(), link), kNoError);
    EXPECT_EQ(handle.openIn(parent, "foreign", link), kAccessDenied);
    EXPECT_EQ(link, DirectoryLink::foreign);
    ASSERT_EQ(handle.openIn(parent, "own", link), kNoError);
    EXPECT_EQ(link, DirectoryLink::trusted);
}

TEST(DirectoryTest, FilesAreMadeRenamedAndRemovedInTheDirectoryOpened)
{
    TempDir dir;
    makeDirectory(dir / "box");
    makeDirectory(dir / "elsewhere");
    Directory box;
    DirectoryLink link = DirectoryLink::none;
    ASSERT_EQ(box.open(dir / "box", link), kNoError);
    // The name now leads elsewhere; the handle still holds the directory.
    ASSERT_EQ(::rename((dir / "box").c_str(), (dir / "moved").c_str()), 0);
    // This link belongs to the running account, so an open by path would follow it. Anything that
    // went by name rather than by the handle would land in "elsewhere", which the last line
    // expects to be empty.
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "box").c_str()), 0);

    File file;
    const OpenMode made{Access::writeOnly, Share::denyWrite, false, true};
    ASSERT_EQ(box.openFileIn(".new", OpenAction::createNew, made, file), kNoError);
    ASSERT_EQ(file.writeAll("bytes", 5), kNoError);
    ASSERT_EQ(file.close(), kNoError);
    EXPECT_EQ(box.openFileIn(".new", OpenAction::createNew, made, file), kFileExists);
    writeFile(dir / "moved/taken", "old");
    // A rename does not replace an existing entry. The refused one leaves both names alone, so
    // ".new" is still there for the rename to "final".
    EXPECT_EQ(box.renameIn(".new", box, "taken"), kFileExists);
    EXPECT_EQ(readFile(dir / "moved/taken"), "old");
    ASSERT_EQ(box.renameIn(".new", box, "final"), kNoError);
    EXPECT_EQ(readFile(dir / "moved/final"), "bytes");
    EXPECT_EQ(box.sync(), kNoError);

    // A name not made up by the system finds its case twin.
    writeFile(dir / "moved/index.lst", "a\r\n");
    EXPECT_TRUE(box.hasEntry("INDEX.LST"));
    EXPECT_FALSE(box.hasEntry("OTHER"));
    // No seek comes before the write, yet the three new bytes must land behind the three already
    // there.
    ASSERT_EQ(box.openFileIn("INDEX.LST", OpenAction::openOrCreate, {Access::writeOnly, Share::denyNone, true}, file),
              kNoError);
    ASSERT_EQ(file.writeAll("b\r\n", 3), kNoError);
    ASSERT_EQ(file.close(), kNoError);
    EXPECT_EQ(readFile(dir / "moved/index.lst"), "a\r\nb\r\n");

    // A link inside is never written through.
    writeFile(dir / "precious", "keep");
    ASSERT_EQ(::symlink((dir / "precious").c_str(), (dir / "moved/trap").c_str()), 0);
    // The running account made this link, and Directory::open would follow such a one to a
    // directory; for a file opened in the directory even an own link is refused.
    EXPECT_EQ(box.openFileIn("trap", OpenAction::openOrCreate, {Access::writeOnly, Share::denyNone}, file),
              kAccessDenied);
    EXPECT_EQ(readFile(dir / "precious"), "keep");

    ASSERT_EQ(box.removeIn("final"), kNoError);
    EXPECT_EQ(box.removeIn("final"), kFileNotFound);
    EXPECT_TRUE(listDirectory(dir / "elsewhere").empty());
}

TEST(DirectoryTest, RemoveDirectoryTakesOnlyAnEmptyDirectoryNeverALink)
{
    TempDir dir;
    makeDirectory(dir / "full");
    writeFile(dir / "full/f", "x");
    makeDirectory(dir / "empty");
    ASSERT_EQ(::symlink((dir / "empty").c_str(), (dir / "link").c_str()), 0);

    // Which code comes back is left open here and for the link below; what counts is that the call
    // fails and the contents stay.
    EXPECT_NE(removeDirectory(dir / "full"), kNoError);
    EXPECT_TRUE(fileExists(dir / "full/f"));
    // The link leads to an empty directory, so following it would succeed and remove the target.
    // The next line needs "empty" to be still there.
    EXPECT_NE(removeDirectory(dir / "link"), kNoError);
    EXPECT_EQ(removeDirectory(dir / "empty/"), kNoError);
    // A missing last name gives kFileNotFound; a missing parent, as in "gone/deeper", gives
    // kPathNotFound.
    EXPECT_EQ(removeDirectory(dir / "empty"), kFileNotFound);
    EXPECT_EQ(removeDirectory(dir / "gone/deeper"), kPathNotFound);
}

}  // namespace
}  // namespace qp::platform
