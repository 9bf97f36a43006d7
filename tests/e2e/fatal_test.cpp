// Fatal error reports of the binary: the banner, the message, the system
// text for a code, the log record when a log file is configured, exit code 3.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/system.hpp"
#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

const std::string kBannerLines = bannerLines();

// A tree with a spool directory and a main configuration that logs.
class FatalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        makeDirectory(dir / "spool");
        writeFile(dir / "QUILLPST.CFG", "; test configuration\r\n"
                                        "SPOOLDIR = " + dir / "spool/" + "\r\n"
                                        "MAILDIR = " + dir / "mail/" + "\r\n"
                                        "LOGFILE = " + dir / "quillpost.log" + "\r\n");
    }

    RunResult run(const std::vector<std::string>& args, const std::string& input = "")
    {
        const RunOptions options = inDirectory(dir.path(), input);
        return runQuillpost(args, options);
    }

    // The single log line's text, or the whole log when it is not one line.
    std::string loggedText()
    {
        const std::string log = readFile(dir / "quillpost.log");
        if (!startsWithLogStamp(log) || log.size() < kLogStampSize + 2 || !log.ends_with("\r\n")) {
            return "whole log: " + log;
        }
        const std::string text = log.substr(kLogStampSize, log.size() - kLogStampSize - 2);
        return text.find_first_of("\r\n") == std::string::npos ? text : "whole log: " + log;
    }

    TempDir dir;
};

TEST_F(FatalTest, WithCodeBeforeTheLogIsKnown)
{
    const std::string missing = dir / "absent.cfg";
    const RunResult result = run({"-c", missing, "inbound", "x.msg"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.out, kBannerLines + "Error opening config file " + missing + "\r\n" + systemMessageText(platform::kFileNotFound).str());
    EXPECT_FALSE(fileExists(dir / "quillpost.log"));
}

TEST_F(FatalTest, WeaselAddressFiles)
{
    writeFile(dir / "EMPTY.LST", "; no addresses\r\n\r\n");
    writeFile(dir / "ONE.LST", "sender@example.org\r\n");
    struct Case {
        const char* name;
        std::string file;
        std::string message;
    } cases[] = {
        {"noAddresses", "empty.lst", "No addresses in EMPTY.LST found"},
        {"senderOnly", "one.lst", "No recipient addresses in ONE.LST found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = run({"-c", dir / "QUILLPST.CFG", "-w", "inbound", "msg", c.file});
        EXPECT_EQ(result.exitCode, 3);
        EXPECT_EQ(result.out, kBannerLines + c.message + "\r\n");
        // The command line is read before the configuration: nothing is logged.
        EXPECT_FALSE(fileExists(dir / "quillpost.log"));
    }
}

TEST_F(FatalTest, WithoutCodeIsLogged)
{
    const RunResult result = run({"-c", dir / "QUILLPST.CFG", "inbound", "nothing*.msg"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.out, kBannerLines + "File or path NOTHING*.MSG not found\r\n");
    EXPECT_EQ(loggedText(), "FATAL ERROR: File or path NOTHING*.MSG not found Stat=Bad");
}

TEST_F(FatalTest, WithCodeIsLogged)
{
    const RunResult result = run({"-c", dir / "QUILLPST.CFG", "-l", "inbound", "missing.lst"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.out, kBannerLines + "Cannot open file MISSING.LST\r\n" + systemMessageText(platform::kFileNotFound).str());
    EXPECT_EQ(loggedText(), "FATAL ERROR: Cannot open file MISSING.LST. Code=2 Stat=Bad");
}

// In Weasel mode the message name is used as given: a wildcard is not
// expanded even when a file would match it.
TEST_F(FatalTest, WeaselMessageNameIsNotAPattern)
{
    writeFile(dir / "A.MSG", "From: a@example.org\r\n\r\nbody\r\n");
    writeFile(dir / "ADDR.LST", "a@example.org\r\nb@example.org\r\n");
    // A route section that accepts every message and drops it.
    writeFile(dir / "QUILLPS2.CFG", "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = NULL\r\n");
    const RunResult result = run({"-c", dir / "QUILLPST.CFG", "-w", "inbound", "*.msg", "addr.lst"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.out, kBannerLines + "Cannot open file *.MSG\r\n" + systemMessageText(platform::kFileNotFound).str());
    EXPECT_EQ(loggedText(), "FATAL ERROR: Cannot open file *.MSG. Code=2 Stat=Bad");

    const RunResult plain = run({"-c", dir / "QUILLPST.CFG", "-w", "inbound", "a.msg", "addr.lst"});
    EXPECT_EQ(plain.exitCode, 0);
    EXPECT_EQ(plain.out, "");
}

TEST_F(FatalTest, ConfigLineError)
{
    writeFile(dir / "BAD.CFG", "; comment\r\n\r\nSPOOLDIR = " + dir / "spool/" + "\r\nNOSUCHKEY = 1\r\n");
    const RunResult result = run({"-c", dir / "BAD.CFG", "inbound", "x.msg"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.out,
              kBannerLines + "Config file " + dir / "BAD.CFG" + " - error in line 4: unknown key \"NOSUCHKEY\"\r\n");
}

TEST_F(FatalTest, MissingSpoolDirectoryForStandardInput)
{
    writeFile(dir / "NOSPOOL.CFG", "SPOOLDIR = " + dir / "gone/" + "\r\nLOGFILE = " + dir / "quillpost.log" + "\r\n");
    const RunResult result = run({"-c", dir / "NOSPOOL.CFG", "inbound"}, "Subject: x\r\n\r\nbody\r\n");
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.out, kBannerLines + "Invalid path: " + dir / "gone/" + "\r\n");
    EXPECT_EQ(loggedText(), "FATAL ERROR: Invalid path: " + dir / "gone/" + " Stat=Bad");
}

}  // namespace
}  // namespace qp::test
