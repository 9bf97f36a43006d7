// A batch whose route file changes between two messages: the first
// message's EXEC action rewrites the route file, and the passes after it
// follow the file as it is then, through the real binaries. The route
// files are older than the settling time of the program's kept copy when
// the batch starts, so the first pass keeps the lines it read, and the
// rewrite is made as hard to notice as possible: in place (same inode),
// with the same size and the modification time put back.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/mail_text.hpp"
#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

using Names = std::vector<std::string>;

// Message "a" comes from joe, the others from kim.
std::string message(const std::string& subject)
{
    return "From: " + std::string(subject == "a" ? "joe" : "kim") + "@host1\r\nTo: anna@host2\r\nSubject: " +
           subject + "\r\n\r\nHello.\r\n";
}

// Line 5 runs the rewriting script, line 7 delivers.
std::string routeTo(const std::string& dir, const std::string& deliveryLine)
{
    return "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = EXEC\r\nTARGET = " + dir +
           "/rewrite.sh\r\nACTION = POP3\r\n" + deliveryLine + "\r\n";
}

enum class Program { quillpost, mda };

struct Change {
    const char* label;
    Program program;
    std::string deliveryLine;  // line 7 of the rewritten route file; empty: the script removes the file
    int exitCode;
    Names anna;                // the subjects in each mailbox afterwards
    Names carl;
    std::string report;        // what the run reports about the route file ($R: its name); empty: nothing
    std::string route = "";    // the route file at the start; empty: routeTo(dir, "TARGET = anna")
};

const Change kChanges[] = {
    {"another target", Program::quillpost, "TARGET = carl", 0, {"a"}, {"b", "c"}, ""},
    {"a line error", Program::quillpost, "TARGET + carl", 3, {"a"}, {}, "Config file $R - error in line 7: no \"=\" in \"TARGET + carl\"\r\n"},
    {"removed", Program::quillpost, "", 3, {"a"}, {}, "Error opening config file $R\r\n"},
    {"a line error, under quillpost-mda", Program::mda, "TARGET + carl", 75, {"a"}, {},
     "quillpost-mda: configuration error: Config file $R - error in line 7: no \"=\" in \"TARGET + carl\"\n"},
    // Not rewritten: the error lies behind the rule that stops the pass of
    // the first message, and the second pass reaches it in the kept lines.
    {"a line error that only the second message reaches", Program::quillpost, "TARGET = anna", 3, {"a"}, {},
     "Config file $R - error in line 9: no \"=\" in \"TARGET + carl\"\r\n",
     "CONFIG = inbound\r\nFROM = joe@host1\r\nTO = *\r\nACTION = POP3\r\nTARGET = anna\r\nSTOP = yes\r\n"
     "FROM = *\r\nTO = *\r\nTARGET + carl\r\n"},
};

struct Installation {
    TempDir tmp;

    std::string route() const { return tmp / "etc/QUILLPS2.CFG"; }

    explicit Installation(const Change& change)
    {
        for (const char* d : {"etc", "mail", "mail/anna", "mail/carl", "mail/postmaster", "spool", "in"}) {
            makeDirectory(tmp / d);
        }
        writeFile(tmp / "etc/QUILLPST.CFG", "MAILDIR = " + (tmp / "mail/") + "\r\nSPOOLDIR = " + (tmp / "spool/") +
                                                "\r\nUSERS = anna carl postmaster\r\nLOCALS = host2\r\n"
                                                "POSTMASTERS = postmaster\r\nPOP3TYPE = OS2POPS\r\nLOGFILE = " +
                                                (tmp / "quillpst.log") + "\r\n");
        writeFile(route(), change.route.empty() ? routeTo(tmp.path(), "TARGET = anna") : change.route);
        std::string script = "#!/bin/sh\n";
        if (change.deliveryLine.empty()) {
            script += "rm -f '" + route() + "'\n";
        } else {
            writeFile(tmp / "next.cfg", routeTo(tmp.path(), change.deliveryLine));
            // The same size, written over the same file, and the old
            // modification time set again: only the change time shows it.
            if (change.route.empty()) {
                EXPECT_EQ(readFile(tmp / "next.cfg").size(), readFile(route()).size());
            }
            script += "touch -r '" + route() + "' '" + (tmp / "stamp") + "' && cat '" + (tmp / "next.cfg") + "' > '" +
                      route() + "' && touch -r '" + (tmp / "stamp") + "' '" + route() + "'\n";
        }
        writeFile(tmp / "rewrite.sh", script);
        EXPECT_EQ(::chmod((tmp / "rewrite.sh").c_str(), 0755), 0);
        for (const char* subject : {"a", "b", "c"}) writeFile(tmp / ("in/" + std::string(subject) + ".msg"), message(subject));
        writeFile(tmp / "list.lst", tmp / "in/a.msg\r\n" + tmp / "in/b.msg\r\n" + tmp / "in/c.msg\r\n");
    }

    RunResult run(Program program) const
    {
        if (program == Program::mda) {
            return test::run(QUILLPOST_MDA_BINARY,
                             {"-c", tmp / "etc/QUILLPST.CFG", "-l", "inbound", tmp / "list.lst"}, inDirectory(tmp.path()));
        }
        return runQuillpost({"-c", tmp / "etc/QUILLPST.CFG", "inbound", tmp / "in/*.msg"}, inDirectory(tmp.path()));
    }

    // The subjects in the user's mailbox, sorted (the file names are made up).
    Names subjects(const std::string& user) const
    {
        Names found;
        for (const std::string& text : os2popsMessages(tmp / ("mail/" + user))) {
            const std::size_t at = text.find("Subject: ");
            found.push_back(at == std::string::npos ? text : text.substr(at + 9, text.find('\r', at) - at - 9));
        }
        std::sort(found.begin(), found.end());
        return found;
    }
};

std::string withRoute(std::string text, const std::string& route)
{
    if (const std::size_t at = text.find("$R"); at != std::string::npos) text.replace(at, 2, route);
    return text;
}

TEST(RouteFileChangesE2e, EachPassFollowsTheRouteFileAsItIsThen)
{
    std::vector<std::unique_ptr<Installation>> installations;
    for (const Change& change : kChanges) installations.push_back(std::make_unique<Installation>(change));
    // Route files younger than the settling time are never kept between
    // passes; these must be kept, so that the change has to be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));

    for (std::size_t i = 0; i < std::size(kChanges); ++i) {
        const Change& change = kChanges[i];
        const Installation& site = *installations[i];
        SCOPED_TRACE(change.label);
        const RunResult r = site.run(change.program);
        EXPECT_EQ(r.exitCode, change.exitCode) << r.out << r.err;
        EXPECT_EQ(site.subjects("anna"), change.anna);
        EXPECT_EQ(site.subjects("carl"), change.carl);
        EXPECT_TRUE(site.subjects("postmaster").empty());
        const std::string report = withRoute(change.report, site.route());
        const std::string& shown = change.program == Program::mda ? r.err : r.out;
        if (report.empty()) {
            EXPECT_EQ(shown, "");
        } else {
            EXPECT_NE(shown.find(report), std::string::npos) << shown;
        }
    }
}

}  // namespace
}  // namespace qp::test
