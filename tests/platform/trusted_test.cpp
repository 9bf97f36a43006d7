// The trusted walk, the directories it holds, the opens beneath them, the
// sweep's rules, message pins and the removal registered with a create.
// Other accounts' entries are made with chown, which needs root; elsewhere
// those tests say why and skip (under CI=true that is a failure).
#include "platform/trusted.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/internal.hpp"
#include "platform/ownership.hpp"
#include "platform/platform.hpp"
#include "tests/common/test_util.hpp"

namespace qp::platform {
namespace {

using test::TempDir;
using test::fileExists;
using test::makeDirectory;
using test::readFile;
using test::writeFile;

// The number only has to differ from root's and needs no real account behind it, since lchown
// takes bare ids. A process run as root can give entries away to it and still reach them.
constexpr uid_t kOther = 4321;
// The group-writable case holds while the process is not a member of this group; the companion
// case uses getegid() instead.
constexpr gid_t kOtherGroup = 4321;
// Used for creates: the file is written and then closed, and other writers are shut out while it
// is open.
constexpr OpenMode kWriter{Access::writeOnly, Share::denyWrite};
// Despite its name this asks for read and write access, so an open with it counts as one that may
// write and is refused beyond a link. kReadOnly below is the mode for opens that cannot change
// anything.
constexpr OpenMode kReader{Access::readWrite, Share::denyNone};
constexpr OpenMode kReadOnly{Access::readOnly, Share::denyNone};

// The helpers are public because the lambdas in the case table call them through a TrustedTest
// reference. TEST_F puts each test body in a derived class, and C++ does not let a derived class
// reach protected members through a reference to its base.
class TrustedTest : public ::testing::Test {
public:
    // lchown changes a symbolic link itself and not what it points to, which the case with another
    // account's link depends on. The default group of 0 means that a call with just a uid also
    // sets the group to root's. A failed ASSERT returns from this helper, not from the test that
    // called it.
    void own(const std::string& path, uid_t uid, gid_t gid = 0) { ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path; }
    void mode(const std::string& path, mode_t bits) { ASSERT_EQ(::chmod(path.c_str(), bits), 0) << path; }

protected:
    // Registered and held directories belong to the process, not to the fixture object, so they
    // are cleared before a test as well as after it. Otherwise a walk could begin from what an
    // earlier test left behind.
    void SetUp() override { clearTrustedDirectories(); }
    void TearDown() override
    {
        clearTrustedDirectories();
        // The test that goes through both ways of opening ends with openat2 switched off, and a
        // failed ASSERT can leave a test early, so the switch is put back here for the tests that
        // follow.
        detail::setOpenat2ForTests(true);
    }

    // Destroyed with the fixture, so after TearDown has cleared the directories held beneath it.
    TempDir tmp;
};

// Each case builds `a/b/c` (c is the directory walked to) and changes one
// thing on the way; the walk passes or names the place and the reason.
TEST_F(TrustedTest, TheWalkRefusesWhatAnotherAccountCouldChange)
{
    if (::geteuid() != 0) QP_SKIP_OR_FAIL("entries of another account need root");
    struct Case {
        const char* label;
        // A plain function pointer, so the lambdas can capture nothing. They get the fixture and
        // the root of their case as arguments.
        void (*change)(TrustedTest& t, const std::string& root);
        const char* refusedAt;   // relative to the case's root; nullptr: passes
        const char* reason;
    };
    // An entry without a refusal is as important as one with a reason: it shows that the
    // neighbouring refusal comes from the one detail that differs. Compare the two group-writable
    // entries, the two sticky ones and the two links.
    const Case cases[] = {
        {"all root's", [](TrustedTest&, const std::string&) {}, nullptr, ""},
        {"a directory on the way owned by another account",
         [](TrustedTest& t, const std::string& r) { t.own(r + "/a", kOther); }, "a",
         "a directory owned by another account"},
        {"the directory itself owned by another account",
         [](TrustedTest& t, const std::string& r) { t.own(r + "/a/b/c", kOther); }, "a/b/c",
         "a directory owned by another account"},
        {"a directory every account can write", [](TrustedTest& t, const std::string& r) { t.mode(r + "/a", 0777); },
         "a", "a directory that every account can write"},
        {"group-writable by a group the process is not in",
         [](TrustedTest& t, const std::string& r) {
             // With mode 0775 the owner is root and others cannot write, so the outcome hangs on
             // the group alone: kOtherGroup is refused here, and the process's own group passes in
             // the next case.
             t.own(r + "/a/b", 0, kOtherGroup);
             t.mode(r + "/a/b", 0775);
         },
         "a/b", "a directory that a group this process is not in can write"},
        {"group-writable by the process's own group (Debian's /var/mail)",
         [](TrustedTest& t, const std::string& r) {
             // The effective group id is taken at run time, so the case holds whichever group the
             // tests run under.
             t.own(r + "/a/b", 0, ::getegid());
             t.mode(r + "/a/b", 02775);
         },
         nullptr, ""},
        {"sticky and writable by all, the next entry root's",
         [](TrustedTest& t, const std::string& r) { t.mode(r + "/a", 01777); }, nullptr, ""},
        {"sticky and writable by all, the next entry another account's",
         [](TrustedTest& t, const std::string& r) {
             // In a sticky directory, an entry can be renamed or removed by its own owner, the
             // directory's owner or root. Being writable by all is therefore accepted for `a`, and
             // the question moves on to who owns `a/b`, which is why the refusal names `a/b` and
             // has its own reason text.
             t.mode(r + "/a", 01777);
             t.own(r + "/a/b", kOther);
         },
         "a/b", "owned by another account in a directory that others can write"},
        {"a link of root's on the way (/var/spool/mail -> ../mail)",
         [](TrustedTest&, const std::string& r) {
             // The real directory is moved aside first to free the name `b` for the link. The
             // link's target is relative, so it is looked up in `a`, and `a/b/c` is then reached
             // as `a/real/c`.
             ASSERT_EQ(::rename((r + "/a/b").c_str(), (r + "/a/real").c_str()), 0);
             ASSERT_EQ(::symlink("real", (r + "/a/b").c_str()), 0);
         },
         nullptr, ""},
        {"a link of another account's on the way",
         [](TrustedTest& t, const std::string& r) {
             ASSERT_EQ(::rename((r + "/a/b").c_str(), (r + "/a/real").c_str()), 0);
             ASSERT_EQ(::symlink("real", (r + "/a/b").c_str()), 0);
             // The link alone changes hands. `a/real` stays root's, so the refusal can come from
             // nothing but the owner of the link.
             t.own(r + "/a/b", kOther);
         },
         "a/b", "a symbolic link owned by another account"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The position in the table gives each case a tree of its own, for example `0` for the
        // first. A shared tree would carry changed owners and modes into the next case, along with
        // what earlier walks remembered. The subtraction works because `c` is a reference into the
        // array, not a copy.
        const std::string root = tmp / std::to_string(&c - cases);
        makeDirectory(root);
        makeDirectory(root + "/a");
        makeDirectory(root + "/a/b");
        makeDirectory(root + "/a/b/c");
        // Done once the whole tree exists, because the changes rename entries and alter ones that
        // are already there.
        c.change(*this, root);
        TrustRefusal refusal;
        // The walk judges the way down to the temporary directory too, so the first case, with
        // nothing changed, also shows that the surroundings pass and cannot be what the other
        // cases are refused for.
        const ErrorCode rc = checkTrustedDirectory(root + "/a/b/c/", refusal);
        if (c.refusedAt == nullptr) {
            EXPECT_EQ(rc, kNoError) << refusal.path << ": " << refusal.reason;
            continue;
        }
        EXPECT_EQ(rc, kAccessDenied);
        // The refusal names the place on the way and not the directory asked for, without a
        // trailing slash. A refused link appears under its own name: `a/b`, not `a/real`.
        EXPECT_EQ(refusal.path, root + "/" + c.refusedAt);
        EXPECT_EQ(refusal.reason, c.reason);
        EXPECT_EQ(refusalDescription(refusal), refusal.path + ": " + c.reason);
    }
}

// A walk starts where an earlier walk of the run already was: what that
// walk judged must hold for the later one too, and what it did not judge
// (the owner of a spool target, which its caller checks) must not let the
// later one through.
TEST_F(TrustedTest, AWalkThatStartsWhereAnEarlierOneWasKeepsItsRules)
{
    if (::geteuid() != 0) QP_SKIP_OR_FAIL("entries of another account need root");
    makeDirectory(tmp / "target");
    makeDirectory(tmp / "target/below");
    // The directory below it stays root's, so a later walk to `target/below/` can be refused for
    // `target` alone.
    own(tmp / "target", kOther);
    makeDirectory(tmp / "sticky");
    mode(tmp / "sticky", 01777);
    makeDirectory(tmp / "sticky/mine");
    makeDirectory(tmp / "sticky/theirs");
    own(tmp / "sticky/theirs", kOther);

    // The spool target is walked without judging its owner, as before.
    Directory target;
    DirectoryLink link = DirectoryLink::none;
    // This open succeeds although the owner is another account, and it leaves `target` among the
    // directories already walked. The first case below starts from that state.
    ASSERT_EQ(target.open(tmp / "target/", link), kNoError);
    TrustRefusal refusal;
    // A successful walk through the sticky directory, so that the later walks to `theirs` can
    // start from `sticky` and must still apply its rule to the next entry.
    ASSERT_EQ(checkTrustedDirectory(tmp / "sticky/mine/", refusal), kNoError);

    // The third path goes through `..`: the refusal must name `sticky/theirs`, the place actually
    // reached, and not the spelling that was passed in.
    struct Case {
        const char* path;
        const char* refusedAt;
        std::string_view reason;
    } cases[] = {
        {"target/below/", "target", "a directory owned by another account"},
        {"sticky/theirs/", "sticky/theirs", "owned by another account in a directory that others can write"},
        {"sticky/mine/../theirs/", "sticky/theirs", "owned by another account in a directory that others can write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The same refusal object is filled again for each path, so the path and reason checked
        // below have to come from this call.
        EXPECT_EQ(checkTrustedDirectory(tmp / c.path, refusal), kAccessDenied);
        EXPECT_EQ(refusal.path, tmp / c.refusedAt);
        EXPECT_EQ(refusal.reason, c.reason);
    }
}

// A held directory stays open after it is removed, but it is then no longer the one its path
// names. The test shows that the path is walked again in that case, for a registered directory and
// for an unregistered one.
TEST_F(TrustedTest, ADirectoryRemovedAndMadeAgainWithinTheRunIsWalkedAgain)
{
    makeDirectory(tmp / "base");
    makeDirectory(tmp / "base/mail");
    addTrustedDirectory(tmp / "base/mail/");
    File file;
    // The first use opens and holds the registered directory; without it there would be nothing
    // outdated to notice after the removal.
    ASSERT_EQ(openFile(tmp / "base/mail/one", OpenAction::createNew, kWriter, file), kNoError);
    (void)file.close();
    // The whole way below the temporary directory goes, and comes back; a
    // held directory is looked at again once a tenth of a second has passed
    // since it was last found there.
    std::filesystem::remove_all(tmp / "base");
    makeDirectory(tmp / "base");
    makeDirectory(tmp / "base/mail");
    // Twice the tenth of a second named above, so the next open has to look at the directory
    // again.
    const timespec pause{0, 200'000'000};
    ::nanosleep(&pause, nullptr);
    // Nothing can be created in a directory that has been removed, so success here means the new
    // one was found. The name differs from the first file's so that the check below cannot be met
    // by the earlier create.
    ASSERT_EQ(openFile(tmp / "base/mail/two", OpenAction::createNew, kWriter, file), kNoError);
    (void)file.close();
    EXPECT_TRUE(fileExists(tmp / "base/mail/two"));
    // A walk to a directory no one registered, from one that went since.
    std::filesystem::remove_all(tmp / "base");
    makeDirectory(tmp / "base");
    // There is no pause this time: the check has to cope at once with a starting point that has
    // just been replaced.
    makeDirectory(tmp / "base/other");
    TrustRefusal refusal;
    EXPECT_EQ(checkTrustedDirectory(tmp / "base/other/", refusal), kNoError);
}

// Deeper than the directories a run keeps for later walks: the rest of the
// way is walked and judged all the same, and what it reaches is held.
TEST_F(TrustedTest, AWalkDeeperThanTheKeptDirectoriesIsJudgedAllTheSame)
{
    std::string deep = tmp.path();
    std::string open;
    // The levels run from `d0` to `d47`, each made inside the one before it.
    for (int level = 0; level < 48; ++level) {
        deep += "/d" + std::to_string(level);
        makeDirectory(deep);
        // `d44` has three levels below it. It lies on the way both to the deepest directory and to
        // the sibling made later in `d46`.
        if (level == 44) open = deep;
    }
    TrustRefusal refusal;
    // This walk must pass while everything is still in order; it also leaves behind the kept
    // directories that the first round of the loop below starts from.
    ASSERT_EQ(checkTrustedDirectory(deep + "/", refusal), kNoError) << refusalDescription(refusal);
    addTrustedDirectory(deep + "/");
    File file;
    ASSERT_EQ(openFile(deep + "/box", OpenAction::createNew, kWriter, file), kNoError);
    (void)file.close();
    EXPECT_TRUE(fileExists(deep + "/box"));

    // A way through a directory that became writable by all since: from the
    // directories kept (a sibling of the held one) and from the root.
    const std::string sibling = deep.substr(0, deep.rfind('/')) + "/sibling";
    // Cutting the path at its last slash gives `d46`, so the sibling shares the whole way down to
    // there with the directory already held.
    makeDirectory(sibling);
    // The mode changes after `d44` has been judged once, so a verdict remembered from that walk
    // would be out of date.
    mode(open, 0777);
    // The order matters: the round without clearing needs the directories kept from the walks
    // above, and clearing first would throw them away.
    for (const bool fresh : {false, true}) {
        SCOPED_TRACE(fresh ? "from the root" : "from the directories kept");
        if (fresh) clearTrustedDirectories();
        EXPECT_EQ(checkTrustedDirectory(sibling + "/", refusal), kAccessDenied);
        EXPECT_EQ(refusal.path, open);
        EXPECT_EQ(refusal.reason, "a directory that every account can write");
    }
}

// The write, create and delete calls take the same paths as ordinary ones; what changes their
// result is that `mail/` is registered. Both ways of opening have to return the same codes.
TEST_F(TrustedTest, ARegisteredDirectoryIsHeldAndNothingBelowItIsReachedThroughALink)
{
    makeDirectory(tmp / "mail");
    makeDirectory(tmp / "mail/anna");
    makeDirectory(tmp / "elsewhere");
    writeFile(tmp / "elsewhere/bob", "not a mailbox\n");
    ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (tmp / "mail/sub").c_str()), 0);
    addTrustedDirectory(tmp / "mail/");
    // Both rounds run on the same tree, so a round has to leave it as it found it. That is why
    // `box` is deleted at the end: createNew would fail on it in the second round.
    for (const bool openat2 : {true, false}) {
        SCOPED_TRACE(openat2 ? "openat2" : "the walk in its place");
        detail::setOpenat2ForTests(openat2);
        File file;
        EXPECT_EQ(openFile(tmp / "mail/anna/box", OpenAction::createNew, kWriter, file), kNoError);
        (void)file.close();
        EXPECT_EQ(openFile(tmp / "mail/sub/bob", OpenAction::openExisting, kReader, file), kAccessDenied)
            << "a link on the way, for an open that may write";
        EXPECT_EQ(openFile(tmp / "mail/sub/bob", OpenAction::openExisting, kReadOnly, file), kNoError)
            << "a read-only open writes nothing and is made by path";
        (void)file.close();
        // Creating a file, making a directory and deleting are refused just like the open for
        // writing, and the checks after the loop confirm that nothing in `elsewhere` was touched.
        EXPECT_EQ(openFile(tmp / "mail/sub/new", OpenAction::createNew, kWriter, file), kAccessDenied);
        EXPECT_EQ(createDirectory(tmp / "mail/sub/dir"), kAccessDenied);
        EXPECT_EQ(deleteFile(tmp / "mail/sub/bob"), kAccessDenied);
        // The two codes tell apart where the name is missing: a directory on the way gives
        // kPathNotFound, and the last component gives kFileNotFound.
        EXPECT_EQ(openFile(tmp / "mail/missing/x", OpenAction::openExisting, kReader, file), kPathNotFound);
        EXPECT_EQ(openFile(tmp / "mail/anna/missing", OpenAction::openExisting, kReader, file), kFileNotFound);
        EXPECT_EQ(deleteFile(tmp / "mail/anna/box"), kNoError);
    }
    EXPECT_EQ(readFile(tmp / "elsewhere/bob"), "not a mailbox\n");
    EXPECT_FALSE(fileExists(tmp / "elsewhere/new"));
    EXPECT_FALSE(fileExists(tmp / "elsewhere/dir"));

    // Held: swapping the directory's name for a link after its first use
    // changes nothing.
    File file;
    ASSERT_EQ(openFile(tmp / "mail/anna/box", OpenAction::createNew, kWriter, file), kNoError);
    (void)file.close();
    // A rename moves the name and not the directory, so the held directory is now the one called
    // `mail.held`. The link put in its place leads to `elsewhere`.
    ASSERT_EQ(::rename((tmp / "mail").c_str(), (tmp / "mail.held").c_str()), 0);
    ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (tmp / "mail").c_str()), 0);
    ASSERT_EQ(openFile(tmp / "mail/late", OpenAction::createNew, kWriter, file), kNoError);
    (void)file.close();
    // The file was asked for as `mail/late` and landed in the held directory under its new name,
    // which shows that the path was not followed again through the link.
    EXPECT_TRUE(fileExists(tmp / "mail.held/late"));
    EXPECT_FALSE(fileExists(tmp / "elsewhere/late"));
}

TEST_F(TrustedTest, AMailboxDirectoryMayBeALinkOfRootsThatIsItselfWalked)
{
    if (::geteuid() != 0) QP_SKIP_OR_FAIL("links of another account need root");
    makeDirectory(tmp / "mail");
    makeDirectory(tmp / "real");
    makeDirectory(tmp / "open");
    // `open/box` itself is root's with ordinary rights, so only the directory above it can cause
    // eve's refusal.
    mode(tmp / "open", 0777);
    makeDirectory(tmp / "open/box");
    ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "mail/anna").c_str()), 0);
    // The same target as anna's link. The owner set on the next line is the one difference between
    // the two.
    ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "mail/mallory").c_str()), 0);
    own(tmp / "mail/mallory", kOther);
    ASSERT_EQ(::symlink((tmp / "open/box").c_str(), (tmp / "mail/eve").c_str()), 0);
    addTrustedDirectory(tmp / "mail/");
    struct Case {
        const char* user;
        ErrorCode rc;
        DirectoryLink link;
    } cases[] = {
        {"anna", kNoError, DirectoryLink::trusted},
        {"mallory", kAccessDenied, DirectoryLink::foreign},
        {"eve", kAccessDenied, DirectoryLink::foreign},   // root's link, into a directory all can write
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        Directory directory;
        // Starts as none, so the value compared below must have been set by open. It is set on
        // refusal too, which lets a caller tell a refused link from another failure.
        DirectoryLink link = DirectoryLink::none;
        EXPECT_EQ(directory.open(tmp / "mail/" + c.user + "/", link), c.rc);
        EXPECT_EQ(link, c.link);
    }
}

TEST_F(TrustedTest, TheSweepRemovesOnlyThisAccountsOwnStaleFiles)
{
    if (::geteuid() != 0) QP_SKIP_OR_FAIL("files of another account need root");
    makeDirectory(tmp / "box");
    makeDirectory(tmp / "vault");
    writeFile(tmp / "vault/precious", "root's file\n");
    const std::string box = tmp / "box/";
    writeFile(box + "own.tmp", "left by a killed writer");
    ASSERT_EQ(::symlink((tmp / "vault/precious").c_str(), (box + "link.tmp").c_str()), 0);
    // A regular, old file of this account with a matching name, just like `own.tmp`, except that
    // its inode has a second name in the vault. That alone has to keep the sweep away from it.
    ASSERT_EQ(::link((tmp / "vault/precious").c_str(), (box + "hardlink.tmp").c_str()), 0);
    makeDirectory(box + "directory.tmp");
    ASSERT_EQ(::mkfifo((box + "fifo.tmp").c_str(), 0600), 0);
    writeFile(box + "other.tmp", "another account's");
    own(box + "other.tmp", kOther);
    writeFile(box + "fresh.tmp", "being written");
    writeFile(box + "own.txt", "not of the temporary form");
    // Two hours ago for both access and modification time, twice the 3600 seconds given to the
    // sweep. `fresh.tmp` is not in the list below and keeps its current time.
    const timespec old[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    for (const char* name : {"own.tmp", "link.tmp", "hardlink.tmp", "directory.tmp", "fifo.tmp", "other.tmp", "own.txt"}) {
        // Without AT_SYMLINK_NOFOLLOW the call would date the vault file instead of the link, and
        // the link could then be spared for being new instead of for being a link.
        ASSERT_EQ(::utimensat(AT_FDCWD, (box + name).c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << name;
    }
    Directory directory;
    DirectoryLink link = DirectoryLink::none;
    ASSERT_EQ(directory.open(box, link), kNoError);
    const auto ours = [](std::string_view name) { return name.ends_with(".tmp"); };
    // Of the eight entries just `own.tmp` meets all the conditions; the other seven each miss one
    // and are listed below.
    EXPECT_EQ(directory.removeStaleFiles(ours, 3600), 1u);
    EXPECT_EQ(test::listDirectory(box), (std::vector<std::string>{"directory.tmp", "fifo.tmp", "fresh.tmp", "hardlink.tmp",
                                                                   "link.tmp", "other.tmp", "own.txt"}));
    EXPECT_EQ(readFile(tmp / "vault/precious"), "root's file\n");
}

TEST_F(TrustedTest, APinnedMessageReadsTheBytesItHadOrFails)
{
    // 33 bytes: 11 for the From line, 2 for the empty line, and 20 for the body with its line end.
    // The lengths and offsets used below refer to this.
    const std::string original = "From: a@b\r\n\r\nthe analysed bytes\r\n";
    struct Case {
        const char* label;
        void (*change)(const std::string& path);
        bool fails;
    } cases[] = {
        {"unchanged", [](const std::string&) {}, false},
        {"truncated", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 5), 0); }, true},
        {"extended",
         [](const std::string& p) {
             const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
             // Nine bytes make the file 42 long. The first 33 are still the original ones, yet
             // reading has to fail.
             ASSERT_EQ(::write(fd, "To: x@y\r\n", 9), 9);
             ::close(fd);
         },
         true},
        {"rewritten in place",
         [](const std::string& p) {
             const int fd = ::open(p.c_str(), O_WRONLY);
             // Offset 14 is the second byte of the body, so `he a` becomes `XXXX`. The length
             // stays at 33, which means size alone cannot reveal this change.
             ASSERT_EQ(::pwrite(fd, "XXXX", 4, 14), 4);
             ::close(fd);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = tmp / "message";
        // Restores the content that the previous case changed. This has to come before the pin,
        // because the pin records the state of the file it is given.
        writeFile(path, original);
        const int pin = pinMessage(path);
        ASSERT_GE(pin, 0);
        // A file rewritten within one tick of the clock keeps its times: the
        // change comes a little later.
        timespec pause{0, 20'000'000};
        ::nanosleep(&pause, nullptr);
        c.change(path);
        // The same expectations are checked for plain reads and for copyFileData, since either
        // could be the way a message's bytes leave the file.
        for (const bool kernelCopy : {false, true}) {
            File from;
            // Opening succeeds even for a changed file; the change shows up when the data is read.
            ASSERT_EQ(openFile(path, OpenAction::openExisting, kReader, from), kNoError);
            std::string got;
            ErrorCode rc = kNoError;
            if (kernelCopy) {
                File to;
                ASSERT_EQ(openFile(tmp / "copy", OpenAction::createNew, kReader, to), kNoError);
                char buffer[8];
                CopyProgress progress;
                rc = copyFileData(from, to, buffer, sizeof buffer, progress);
                // readFailed separates a fault in the source from one in the target, so here it
                // must be set exactly when the source was changed.
                EXPECT_EQ(progress.readFailed, c.fails);
                (void)to.close();
                got = readFile(tmp / "copy");
                (void)deleteFile(tmp / "copy");
            } else {
                // Seven bytes at a time takes several reads for 33 bytes: four full ones and one
                // of five. The pin therefore has to hold across reads and not just for the first.
                char buffer[7];
                for (;;) {
                    std::size_t n = 0;
                    rc = from.read(buffer, sizeof buffer, n);
                    // Zero bytes together with kNoError is the normal end of the file; a change
                    // shows as an error code instead.
                    if (rc != kNoError || n == 0) break;
                    got.append(buffer, n);
                }
            }
            EXPECT_EQ(rc, c.fails ? kFileChanged : kNoError) << kernelCopy;
            // Checked for failing cases as well: some bytes may have been delivered before the
            // failure, but the 42-byte file must not yield more than 33.
            EXPECT_LE(got.size(), original.size()) << "never more than the analysed length";
            if (!c.fails) {
                EXPECT_EQ(got, original);
            }
        }
        // Released before the next round writes the same path again, so that the rewrite is not
        // measured against the old pin.
        unpinMessage(pin);
    }
}

TEST_F(TrustedTest, AFileCreatedIsRemovedByASignalUntilItsCreatorKeepsIt)
{
    // Created and registered in one step: a signal before the caller's own
    // registration removes it; once the file is closed and the run goes on,
    // it is the caller's and stays.
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "closed and kept" : "still being written");
        const std::string name = tmp / (kept ? "kept" : "made");
        // The handlers and the signal belong to a child process, so the test program itself
        // survives to look at what is left on disk.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Installed before the file is created; otherwise the signal would end the child with
            // no clean-up at all.
            installTerminationHandlers();
            File file;
            // _exit skips destructors and the test framework's own shutdown, which must not run in
            // the child: the temporary directory still belongs to the parent. Code 2 then shows up
            // in the parent's status check as an ordinary exit.
            if (openFile(name, OpenAction::createNew, kWriter, file) != kNoError) ::_exit(2);
            if (kept) {
                (void)file.close();
                dropCleanup(-1);   // the next step of the clean-up table
            }
            ::raise(SIGTERM);
            ::_exit(0);
        }
        const int status = test::waitForChild(child);
        // The child has to die of SIGTERM itself after cleaning up, so that its parent sees a
        // termination by signal and not a normal exit.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        EXPECT_EQ(fileExists(name), kept);
    }
}

}  // namespace
}  // namespace qp::platform
