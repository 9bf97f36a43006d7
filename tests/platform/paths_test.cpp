#include "platform/platform.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"

namespace qp::platform {
namespace {

TEST(HostPath, TurnsSystemPathsIntoHostPaths)
{
    struct Case {
        const char* system;
        const char* host;
    };
    const Case cases[] = {
        {"c:\\mptn\\etc\\mail\\", "/mptn/etc/mail/"},
        {"C:mail", "mail"},
        {"spool\\bad/x.msg", "spool/bad/x.msg"},
        {"/var/mail", "/var/mail"},
        {"1:x", "1:x"},   // not a drive letter
        {"ab:c", "ab:c"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(hostPath(c.system), c.host) << c.system;
}

TEST(ResolvePath, FindsEveryComponentInAnyCase)
{
    test::TempDir dir;
    test::makeDirectory(dir / "Mail/anna");
    test::writeFile(dir / "Mail/anna/Box.txt", "x");

    EXPECT_EQ(resolvePath(dir.path() + "\\MAIL\\ANNA\\box.TXT"), dir / "Mail/anna/Box.txt");
    EXPECT_EQ(resolvePath(dir / "Mail/anna/Box.txt"), dir / "Mail/anna/Box.txt");
    EXPECT_EQ(resolvePath(dir / "mail/Anna/"), dir / "Mail/anna/");
    // Missing components keep their case, inside the resolved parent.
    EXPECT_EQ(resolvePath(dir / "MAIL/ANNA/New.Msg"), dir / "Mail/anna/New.Msg");
    EXPECT_EQ(resolvePath(dir / "MAIL/Bob/X/y"), dir / "Mail/Bob/X/y");
}

TEST(ResolvePath, PrefersTheExactNameThenTheFirstInByteOrder)
{
    test::TempDir dir;
    test::writeFile(dir / "msg.txt", "lower");
    test::writeFile(dir / "MSG.txt", "mixed");
    test::writeFile(dir / "Msg.TXT", "other");

    EXPECT_EQ(resolvePath(dir / "msg.txt"), dir / "msg.txt");
    EXPECT_EQ(resolvePath(dir / "Msg.TXT"), dir / "Msg.TXT");
    EXPECT_EQ(resolvePath(dir / "MSG.TXT"), dir / "MSG.txt");
}

TEST(ResolvePath, WhatASearchFoundStaysRightWhenTheDirectoryChanges)
{
    // A run remembers what its searches found; the exact name still wins,
    // and an entry that went is searched for again.
    test::TempDir dir;
    test::makeDirectory(dir / "Mail");
    test::makeDirectory(dir / "Mail/Anna");
    EXPECT_EQ(resolvePath(dir / "MAIL/ANNA"), dir / "Mail/Anna");
    EXPECT_EQ(resolvePath(dir / "MAIL/ANNA/1.MSG"), dir / "Mail/Anna/1.MSG");
    test::makeDirectory(dir / "MAIL");
    EXPECT_EQ(resolvePath(dir / "MAIL/ANNA"), dir / "MAIL/ANNA");   // exact for the first part, nothing below
    ASSERT_EQ(::rmdir((dir / "MAIL").c_str()), 0);
    ASSERT_EQ(::rename((dir / "Mail/Anna").c_str(), (dir / "Mail/anna").c_str()), 0);
    EXPECT_EQ(resolvePath(dir / "MAIL/ANNA"), dir / "Mail/anna");
    test::makeDirectory(dir / "Mail/ANNA");
    EXPECT_EQ(resolvePath(dir / "MAIL/ANNA"), dir / "Mail/ANNA");
}

TEST(CallerSpelling, TheCallersFileWinsUntilItIsDeleted)
{
    test::TempDir dir;
    test::makeDirectory(dir / "incoming");
    test::makeDirectory(dir / "INCOMING");
    test::writeFile(dir / "incoming/m.msg", "mine");
    test::writeFile(dir / "INCOMING/M.MSG", "planted");
    test::writeFile(dir / "incoming/M.MSG", "planted twin");
    const std::string shown = dir / "INCOMING/M.MSG";
    EXPECT_EQ(resolvePath(shown), shown);   // the upper-cased form alone finds the planted file

    useCallerSpelling(shown, dir / "incoming/m.msg");
    EXPECT_EQ(resolvePath(shown), dir / "incoming/m.msg");
    EXPECT_EQ(resolvePath(dir / "INCOMING/M.MSG"), dir / "incoming/m.msg");
    ASSERT_EQ(deleteFile(shown), kNoError);
    EXPECT_FALSE(test::fileExists(dir / "incoming/m.msg"));
    EXPECT_EQ(resolvePath(shown), shown);   // gone: the record went with it

    // Nothing is recorded for a spelling that is not the same name, or that
    // names nothing.
    ::unlink((dir / "incoming/M.MSG").c_str());
    useCallerSpelling(shown, dir / "incoming/other");
    useCallerSpelling(shown, dir / "incoming/m.msg");
    EXPECT_EQ(resolvePath(shown), shown);

    // A record can be dropped.
    test::writeFile(dir / "incoming/m.msg", "mine again");
    useCallerSpelling(shown, dir / "incoming/m.msg");
    EXPECT_EQ(resolvePath(shown), dir / "incoming/m.msg");
    dropCallerSpelling(shown);
    EXPECT_EQ(resolvePath(shown), shown);
}

}  // namespace
}  // namespace qp::platform
