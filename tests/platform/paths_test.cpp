#include "platform/platform.hpp"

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

}  // namespace
}  // namespace qp::platform
