// Temporary files left by a writer killed with SIGKILL: Maildir's tmp/ is
// cleared of this writer's own names once they are older than 36 hours;
// anything else (fresh files, other names, links) stays.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "support/str255.hpp"
#include "config/main_config.hpp"
#include "delivery/mailbox.hpp"
#include "delivery/outcome.hpp"
#include "message/message_context.hpp"
#include "tests/common/scoped_config.hpp"
#include "tests/common/test_util.hpp"

namespace qp {
namespace {

using test::fileExists;
using test::listDirectory;
using test::makeDirectory;
using test::TempDir;
using test::writeFile;

// Sets access and modification time to the given number of hours ago. lutimes changes a symbolic
// link itself, where utimes would age its target. The ASSERT only leaves this helper; the calling
// test is marked failed but runs on.
void ageBy(const std::string& path, long hours)
{
    const std::time_t then = std::time(nullptr) - hours * 3600;
    const struct timeval times[2] = {{then, 0}, {then, 0}};
    ASSERT_EQ(::lutimes(path.c_str(), times), 0);
}

TEST(StaleTempTest, AMaildirDeliveryClearsItsOwnOldTemporaryFilesOnly)
{
    TempDir dir;
    const std::string box = dir / "mail/dora/";
    makeDirectory(dir / "mail");
    // The Maildir has to exist before the delivery, since the leftovers must already lie in its
    // tmp/.
    makeDirectory(box);
    for (const char* sub : {"tmp", "new", "cur"}) makeDirectory(box + sub);
    // Four candidates, each differing in one respect: an old file with a name of the writer's
    // scheme, one that is too young, one with a foreign name, and a symbolic link whose name fits.
    // Only the first may go.
    const std::string old = box + "tmp/1700000000.M12P345Q6.host";
    const std::string fresh = box + "tmp/1800000000.M12P345Q7.host";
    const std::string foreign = box + "tmp/1700000000.12345_1.otherwriter";
    const std::string link = box + "tmp/1700000000.M1P2Q3.link";
    writeFile(old, "half");
    writeFile(fresh, "half");
    writeFile(foreign, "half");
    writeFile(dir / "target", "keep");
    ASSERT_EQ(::symlink((dir / "target").c_str(), link.c_str()), 0);
    // 37 and 35 hours lie on either side of the 36-hour limit. Files are aged after they are
    // written, because writing would set the time to now again.
    ageBy(old, 37);
    ageBy(foreign, 37);
    ageBy(link, 37);
    ageBy(fresh, 35);

    const test::ScopedMainConfig scoped;
    MainConfig& config = *scoped;
    config.mailDir = Str255(dir / "mail/");
    config.pop3Type = Pop3Type::MAILDIR;
    const std::string copy = dir / "working.tmp";
    writeFile(copy, "Subject: x\r\n\r\nbody\r\n");
    MessageContext context;
    writeToMailbox(Str255("dora"), Delivery{context, Str255(copy), Str255("a@b"), Str255("c@d")});

    EXPECT_FALSE(fileExists(old));
    EXPECT_TRUE(fileExists(fresh));
    EXPECT_TRUE(fileExists(foreign));
    // lstat asks about the link itself, whatever its target is.
    struct stat st {};
    EXPECT_EQ(::lstat(link.c_str(), &st), 0);
    // The sweep must not get in the way of the delivery that triggers it.
    EXPECT_EQ(listDirectory(box + "new").size(), 1u);
}

// The sweep is made at the first delivery of a run into each mailbox,
// whichever mailbox came first.
TEST(StaleTempTest, EachMaildirOfARunIsSweptAtItsFirstDelivery)
{
    TempDir dir;
    makeDirectory(dir / "mail");
    const test::ScopedMainConfig scoped;
    MainConfig& config = *scoped;
    config.mailDir = Str255(dir / "mail/");
    config.pop3Type = Pop3Type::MAILDIR;
    const std::string copy = dir / "working.tmp";
    writeFile(copy, "Subject: x\r\n\r\nbody\r\n");
    // Both mailboxes get their leftover before the first delivery, so a sweep remembered once for
    // the whole run would leave gina's in place.
    for (const char* user : {"fred", "gina"}) {
        const std::string box = dir / "mail/" + user + "/";
        makeDirectory(box);
        for (const char* sub : {"tmp", "new", "cur"}) makeDirectory(box + sub);
        writeFile(box + "tmp/1700000000.M1P2Q3.host", "half");
        ageBy(box + "tmp/1700000000.M1P2Q3.host", 40);
    }
    MessageContext context;
    // The third round delivers to fred a second time, after another mailbox came between, and has
    // to work with a tmp/ that was already swept.
    for (const char* user : {"fred", "gina", "fred"}) {
        SCOPED_TRACE(user);
        writeToMailbox(Str255(user), Delivery{context, Str255(copy), Str255("a@b"), Str255("c@d")});
        EXPECT_FALSE(fileExists(dir / "mail/" + user + "/tmp/1700000000.M1P2Q3.host"));
    }
    EXPECT_EQ(listDirectory(dir / "mail/fred/new").size(), 2u);
    EXPECT_EQ(listDirectory(dir / "mail/gina/new").size(), 1u);
}

// The name rule handed to removeStaleFiles. It also accepts ".qpdir", so that directory can be
// spared only because of its type.
bool ownHidden(std::string_view name)
{
    return name.starts_with(".qp");
}

TEST(StaleTempTest, RemoveStaleFilesTakesOldRegularFilesOfTheSchemeOnly)
{
    TempDir dir;
    const std::string box = dir / "box/";
    makeDirectory(box);
    writeFile(box + ".qp1-1.MSG.tmp", "x");
    writeFile(box + ".qp1-2.MSG.tmp", "x");
    writeFile(box + "12345678.MSG", "x");
    makeDirectory(box + ".qpdir");
    ageBy(box + ".qp1-1.MSG.tmp", 40);
    ageBy(box + "12345678.MSG", 40);
    ageBy(box + ".qpdir", 40);
    platform::Directory handle;
    platform::DirectoryLink link = platform::DirectoryLink::none;
    ASSERT_EQ(handle.open(box, link), platform::kNoError);
    // The limit is 129600 seconds and the aged entries are 144000 seconds old. Just
    // ".qp1-1.MSG.tmp" meets all three conditions: name, age and regular file. ".qp1-2.MSG.tmp" is
    // too young, "12345678.MSG" fails the name rule and ".qpdir" is a directory.
    EXPECT_EQ(handle.removeStaleFiles(ownHidden, 36 * 3600), 1u);
    EXPECT_EQ(listDirectory(box), (std::vector<std::string>{".qp1-2.MSG.tmp", ".qpdir", "12345678.MSG"}));

    // A later sweep through the same handle, or a copy of it, reads the
    // directory from its beginning again; so does one through a handle
    // opened in its parent (which lists through its own descriptor).
    platform::Directory parent;
    platform::Directory inParent;
    ASSERT_EQ(parent.open(dir.path(), link), platform::kNoError);
    ASSERT_EQ(inParent.openIn(parent, "box", link), platform::kNoError);
    platform::Directory copy;
    ASSERT_EQ(inParent.duplicate(copy), platform::kNoError);
    // Duplicated POSIX descriptors share one read position, so a sweep that did not rewind would
    // start at the end left by the one before and find nothing. inParent comes twice to test the
    // same handle in a row, and handle has already made the sweep above.
    for (const platform::Directory* through : {&copy, &inParent, &inParent, &handle}) {
        writeFile(box + ".qp1-3.MSG.tmp", "x");
        ageBy(box + ".qp1-3.MSG.tmp", 40);
        // The count is 1 in every round: the file just written and aged goes, while the young file
        // and the directory stay.
        EXPECT_EQ(through->removeStaleFiles(ownHidden, 36 * 3600), 1u);
        EXPECT_FALSE(fileExists(box + ".qp1-3.MSG.tmp"));
    }
}

}  // namespace
}  // namespace qp
