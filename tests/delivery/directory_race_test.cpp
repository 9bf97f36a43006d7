// A message directory swapped for a link after it was checked: the writer
// made every file through the descriptor of the directory it checked, so
// the message lands in that directory (under whatever name it now has) and
// nothing outside the tree changes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/str255.hpp"
#include "config/main_config.hpp"
#include "delivery/error_mail.hpp"
#include "delivery/layout.hpp"
#include "delivery/mailbox.hpp"
#include "delivery/outcome.hpp"
#include "delivery/spool.hpp"
#include "message/message_context.hpp"
#include "tests/common/scoped_config.hpp"
#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

// Another account's uid for the planted link (root only; otherwise the
// link is the running account's own, which changes nothing here: the
// directory was opened before the link existed).
constexpr uid_t kOtherUser = 4321;

std::string outsideDir;
std::vector<std::string> swapped;

// Moves the checked directory away and plants a link to the outside
// directory at its name.
void swapForLink(const std::string& path)
{
    std::string dir = path;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    ASSERT_EQ(std::rename(dir.c_str(), (dir + ".real").c_str()), 0);
    ASSERT_EQ(::symlink(outsideDir.c_str(), dir.c_str()), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::lchown(dir.c_str(), kOtherUser, kOtherUser), 0);
    }
    swapped.push_back(dir);
}

int reportCount = 0;
bool countReport(MessageContext&, const Str255&, FailureKind)
{
    ++reportCount;
    return true;
}

void noPause(std::uint32_t) {}

class DirectoryRaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        makeDirectory(dir_ / "mail");
        makeDirectory(dir_ / "spool");
        makeDirectory(dir_ / "outside");
        outsideDir = dir_ / "outside";
        swapped.clear();
        reportCount = 0;
        MainConfig& config = *config_;
        config.mailDir = Str255(dir_ / "mail/");
        config.users.clear();
        config.errPostmaster = ErrorReport::NONE;
        config.errUser = ErrorReport::NONE;
        setRetryPause(noPause);
        setDeliveryReportHook(countReport);
        writeFile(workingCopy_, "Subject: race\r\n\r\nbody\r\n");
        setDirectoryCheckedSeam(swapForLink);
    }
    void TearDown() override
    {
        setDirectoryCheckedSeam(nullptr);
        setDeliveryReportHook(nullptr);
        setRetryPause(nullptr);
    }
    Delivery delivery() { return Delivery{context_, Str255(workingCopy_), Str255("joe@host1"), Str255("anna@host2")}; }

    TempDir dir_;
    std::string workingCopy_ = dir_ / "working.tmp";
    MessageContext context_;
    ScopedMainConfig config_;
};

TEST_F(DirectoryRaceTest, TheMessageLandsInTheDirectoryThatWasChecked)
{
    struct Case {
        const char* name;
        Pop3Type type;
        int spoolKind;   // 0: a mailbox delivery to `user`
        const char* user;
        bool durable;
        std::string real;                     // the checked directory, moved away
        std::vector<std::string> suffixes;    // what it holds afterwards, one name per ending
    };
    const Case cases[] = {
        {"OS2POPS", Pop3Type::OS2POPS, 0, "carl", true, dir_ / "mail/carl.real", {".MSG"}},
        {"MAILDIR", Pop3Type::MAILDIR, 0, "dora", false, dir_ / "mail/dora.real", {"cur", "new", "tmp"}},
        {"spool, INDEX.LST", Pop3Type::POP3D, 2, "", true, dir_ / "spool/s2.real", {".MSG", "INDEX.LST"}},
        {"spool, .IDX", Pop3Type::POP3D, 3, "", false, dir_ / "spool/s3.real", {".IDX", ".MSG"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config_->pop3Type = c.type;
        context_.killMessages = c.durable;
        reportCount = 0;
        if (c.spoolKind == 0) {
            writeToMailbox(Str255(c.user), delivery());
        } else {
            const std::string target = dir_ / ("spool/s" + std::to_string(c.spoolKind));
            makeDirectory(target);
            spoolToDirectory(Str255(target + "/"), c.spoolKind, delivery());
        }
        ASSERT_EQ(swapped.size(), 1u) << "the seam ran once";
        swapped.clear();
        EXPECT_EQ(reportCount, 0);
        EXPECT_TRUE(listDirectory(outsideDir).empty());
        const std::vector<std::string> names = listDirectory(c.real);
        ASSERT_EQ(names.size(), c.suffixes.size());
        for (const std::string& suffix : c.suffixes) {
            EXPECT_EQ(std::count_if(names.begin(), names.end(),
                                    [&suffix](const std::string& name) { return name.ends_with(suffix); }),
                      1)
                << suffix;
        }
        if (c.type == Pop3Type::MAILDIR) {
            const std::vector<std::string> fresh = listDirectory(c.real + "/new");
            ASSERT_EQ(fresh.size(), 1u);
            EXPECT_EQ(readFile(c.real + "/new/" + fresh[0]), "Subject: race\r\n\r\nbody\r\n");
            EXPECT_TRUE(listDirectory(c.real + "/tmp").empty());
        }
        if (c.spoolKind == 2) {
            const std::string line = readFile(c.real + "/INDEX.LST");
            EXPECT_EQ(line.substr(0, 20), "joe@host1 anna@host2");
        }
    }
}

}  // namespace
}  // namespace qp::test
