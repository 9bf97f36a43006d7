// The entry sequence through the real binary: the code-page request that a
// run hands to every message (-e, or BUILDENC for a built message).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

// Two KOI8-R letters and what KOI-ALT makes of them (IBM code page 866).
const std::string kKoiText = "text \xC1\xC2\r\n";
const std::string kAltText = "text \xA0\xA1\r\n";

TEST(EntryE2e, BuildEncodingStandsInForAMissingDashE)
{
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::string file;  // the message, or the body of a built one
        std::string body;  // the delivered body
    } cases[] = {
        {"-b without -e takes BUILDENC", {"-b"}, kKoiText, kAltText},
        {"-b with -e does not consult BUILDENC", {"-b", "-e", "none"}, kKoiText, kKoiText},
        {"without -b BUILDENC plays no part", {}, "From: joe@host1\r\nTo: anna@localhost\r\n\r\n" + kKoiText,
         kKoiText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        for (const char* d : {"etc", "mail", "mail/anna", "spool"}) makeDirectory(tmp / d);
        writeFile(tmp / "etc/QUILLPST.CFG", "MAILDIR = " + tmp / "mail/" + "\r\nSPOOLDIR = " + tmp / "spool/" +
                                                "\r\nUSERS = anna\r\nLOCALS = localhost\r\nPOP3TYPE = OS2POPS\r\n"
                                                "ERRPOSTMASTER = NONE\r\nBUILDENC = KOI-ALT\r\n");
        writeFile(tmp / "etc/QUILLPS2.CFG", "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = anna\r\n");
        writeFile(tmp / "message.txt", c.file);

        std::vector<std::string> args{"-c", tmp / "etc/QUILLPST.CFG"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"inbound", tmp / "message.txt"});
        const RunOptions options = inDirectory(tmp.path());
        const RunResult result = test::runQuillpost(args, options);
        ASSERT_EQ(result.exitCode, 0) << result.out;

        const std::vector<std::string> names = listDirectory(tmp / "mail/anna");
        ASSERT_EQ(names.size(), 1u);
        const std::string delivered = readFile(tmp / ("mail/anna/" + names[0]));
        EXPECT_TRUE(delivered.ends_with("\r\n\r\n" + c.body)) << delivered;
    }
}

}  // namespace
}  // namespace qp::test
