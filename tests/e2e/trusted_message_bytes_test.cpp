// A delivery copies exactly the bytes the analysis saw. The message is a
// file on standard input, read where it lies, a message file named on the
// command line, the message of -w, or an error message routed through the
// route file; a rule's program truncates,
// extends or rewrites that file during the run, before the mailbox
// delivery. Each run either fails cleanly (a fatal read error, the mailbox
// as it was) or delivers exactly the analysed message, and the log agrees
// with the mailbox: a "Stat=Ok" record only when the message is in it, with
// the size of what was analysed.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

std::string originalMessage()
{
    std::string text = "From: joe@host1\r\nTo: anna@host2\r\nSubject: analysed\r\n\r\n";
    for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + " of the analysed body\r\n";
    return text;
}

// What the mailbox of the layout holds when the message was delivered: the
// message's lines (an mbox turns CR LF into LF; both append layouts start
// with an envelope line of their own, which is left out here).
std::string delivered(const std::string& layout, const std::string& mailDir)
{
    if (layout == "MAILDIR") {
        std::string all;
        for (const std::string& name : listDirectory(mailDir + "anna/new")) all += readFile(mailDir + "anna/new/" + name);
        return all;
    }
    const std::string box = mailDir + (layout == "MBOX" ? "anna" : "ANNA");
    if (!fileExists(box)) return {};
    std::string bytes = readFile(box);
    if (bytes.starts_with("From ")) bytes.erase(0, bytes.find('\n') + 1);
    return bytes;
}

std::string asMbox(std::string text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out + "\n";
}

TEST(TrustedMessageBytesE2eTest, AProgramChangingTheMessageNeverChangesWhatIsDelivered)
{
    const std::string original = originalMessage();
    struct Change {
        const char* label;
        std::string script;   // run by the EXEC rule; $M is the message file
    } changes[] = {
        {"truncated to 30 bytes", "truncate -s 30 \"$M\"\n"},
        {"extended by a header line", "printf 'To: extra@elsewhere\\r\\n' >> \"$M\"\n"},
        {"rewritten in place, same size", "printf 'XXXXXXXXXX' | dd of=\"$M\" bs=1 seek=60 conv=notrunc 2>/dev/null\n"},
        {"left alone", "true\n"},
    };
    for (const char* source : {"standard input", "message file", "-w"}) {
        for (const char* layout : {"POP3D", "MBOX", "MAILDIR"}) {
            for (const Change& change : changes) {
                SCOPED_TRACE(std::string(source) + ", " + layout + ", " + change.label);
                TempDir tmp;
                for (const char* d : {"etc", "mail", "spool", "in"}) makeDirectory(tmp / d);
                const std::string message = tmp / "in/message";
                writeFile(message, original);
                writeFile(tmp / "change.sh", "M=" + message + "\nsleep 0.02\n" + change.script);
                writeFile(tmp / "etc/QUILLPST.CFG", "MAILDIR = " + tmp / "mail/" + "\r\nSPOOLDIR = " + tmp / "spool/" +
                                                        "\r\nLOGFILE = " + tmp / "quillpst.log" +
                                                        "\r\nUSERS = anna\r\nLOCALS = host2\r\nPOP3TYPE = " + layout +
                                                        "\r\n");
                writeFile(tmp / "etc/QUILLPS2.CFG", "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = EXEC\r\nTARGET = "
                                                        "/bin/sh " + tmp / "change.sh" +
                                                        "\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = anna\r\n");
                writeFile(tmp / "in/addresses", "joe@host1\r\nanna@host2\r\n");
                // Standard input is the message file itself, read in place; or
                // the file is named as the message, or as the message of -w.
                const std::string cfg = tmp / "etc/QUILLPST.CFG";
                const RunResult r =
                    std::string(source) == "standard input"
                        ? run("/bin/sh", {"-c", "exec \"$0\" -c \"$1\" inbound < \"$2\"", QUILLPOST_BINARY, cfg, message},
                              inDirectory(tmp.path()))
                    : std::string(source) == "-w"
                        ? runQuillpost({"-c", cfg, "-w", "inbound", message, tmp / "in/addresses"}, inDirectory(tmp.path()))
                        : runQuillpost({"-c", cfg, "inbound", message}, inDirectory(tmp.path()));
                const std::string got = delivered(layout, tmp / "mail/");
                const std::string expected = std::string(layout) == "MBOX" ? asMbox(original) : original;
                const std::vector<std::string> records = logRecords(tmp / "quillpst.log");
                ASSERT_FALSE(records.empty()) << r.out;
                const std::string& last = records.back();
                if (r.exitCode == 0) {
                    EXPECT_EQ(got, expected) << "exactly the analysed bytes";
                    EXPECT_TRUE(last.ends_with("Size=" + std::to_string(original.size()) + " Stat=Ok")) << last;
                } else {
                    EXPECT_EQ(r.exitCode, 3) << r.out;
                    EXPECT_EQ(got, "") << "a failed delivery leaves the mailbox as it was";
                    EXPECT_TRUE(last.starts_with("FATAL ERROR: ")) << last;
                    EXPECT_NE(r.out.find("The file was changed by another program while it was read."), std::string::npos)
                        << r.out;
                }
                if (std::string(change.label) == "left alone") {
                    EXPECT_EQ(r.exitCode, 0) << r.out;
                }
                EXPECT_TRUE(listDirectory(tmp / "spool").empty());
            }
        }
    }
}

// An error message is pinned as well: the program of a rule in the ERRCFG
// section changes the error message's file in SPOOLDIR before its delivery.
TEST(TrustedMessageBytesE2eTest, AProgramChangingAnErrorMessageNeverChangesWhatIsDelivered)
{
    const std::string original = "From: joe@host1\r\nTo: jon@host2\r\nSubject: lost\r\n\r\nHello, Jon.\r\n";
    const char* const changes[] = {"truncate -s 30 \"$f\"", "printf 'To: extra@elsewhere\\r\\n' >> \"$f\"", "true"};
    for (const char* change : changes) {
        SCOPED_TRACE(change);
        TempDir tmp;
        for (const char* d : {"etc", "mail", "spool", "in"}) makeDirectory(tmp / d);
        writeFile(tmp / "in/message", original);
        writeFile(tmp / "change.sh", "sleep 0.02\nfor f in " + tmp / "spool/*" + "; do " + change + "; done\n");
        writeFile(tmp / "etc/QUILLPST.CFG", "MAILDIR = " + tmp / "mail/" + "\r\nSPOOLDIR = " + tmp / "spool/" +
                                                "\r\nLOGFILE = " + tmp / "quillpst.log" +
                                                "\r\nUSERS = postmaster\r\nLOCALS = host2\r\nPOP3TYPE = MAILDIR\r\n"
                                                "ERRCFG = errors\r\nERRUSER = HEADER\r\n");
        // jon is no user: his message comes back as an error message, which
        // the errors section hands to a program and then to the postmaster.
        writeFile(tmp / "etc/QUILLPS2.CFG", "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = *\r\n"
                                                "CONFIG = errors\r\nFROM = *\r\nTO = *\r\nACTION = EXEC\r\nTARGET = "
                                                "/bin/sh " + tmp / "change.sh" +
                                                "\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = postmaster\r\n");
        const RunResult r = runQuillpost({"-c", tmp / "etc/QUILLPST.CFG", "inbound", tmp / "in/message"},
                                         inDirectory(tmp.path()));
        std::string got;
        for (const std::string& name : listDirectory(tmp / "mail/postmaster/new")) {
            got += readFile(tmp / "mail/postmaster/new/" + name);
        }
        if (r.exitCode == 0) {
            // The whole error message as written, nothing cut, nothing added.
            EXPECT_TRUE(got.starts_with("Date: ")) << got;
            const std::string rule = "------------------------\r\n";
            EXPECT_NE(got.find("\r\nOriginal message:\r\n" + rule + original + rule), std::string::npos) << got;
            EXPECT_NE(got.find("\r\n * Quillpost Version "), std::string::npos) << got;
            EXPECT_EQ(got.find("extra@elsewhere"), std::string::npos) << got;
        } else {
            EXPECT_EQ(r.exitCode, 3) << r.out;
            EXPECT_EQ(got, "") << "a failed delivery leaves the mailbox as it was";
            EXPECT_NE(r.out.find("The file was changed by another program while it was read."), std::string::npos)
                << r.out;
        }
        if (std::string(change) == "true") {
            EXPECT_EQ(r.exitCode, 0) << r.out;
        }
        EXPECT_TRUE(listDirectory(tmp / "spool").empty());
    }
}

}  // namespace
}  // namespace qp::test
