// Delivery into directories that other local users can write, with the
// real binary: links planted as a mailbox file, as a user directory and as
// a USERS = * entry change nothing outside the tree while the other users
// still get the message; addresses holding CR LF or TAB cannot forge
// INDEX.LST lines; a mailbox or spool path too long for 255 bytes is never
// cut into another, shorter one. The planted links belong to another
// account, which needs root; elsewhere the test says why and skips (under
// CI=true that is a failure).
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

using Names = std::vector<std::string>;

constexpr uid_t kOtherUser = 4321;
const std::string kMessage = "From: joe@host1\r\nTo: staff@host2\r\nSubject: hi\r\n\r\nHello.\r\n";

class HostileE2eTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* d : {"etc", "mail", "spool", "in", "outside", "drop"}) makeDirectory(tmp / d);
        writeFile(tmp / "outside/precious", "root's file\n");
    }

    void configure(const std::string& mailDir, const std::string& type, const std::string& users,
                   const std::string& route)
    {
        writeFile(tmp / "etc/QUILLPST.CFG", "MAILDIR = " + mailDir + "\r\nSPOOLDIR = " + (tmp / "spool/") +
                                                "\r\nUSERS = " + users + "\r\nLOCALS = host2\r\nPOP3TYPE = " + type +
                                                "\r\nLOGFILE = " + (tmp / "quillpst.log") + "\r\n");
        writeFile(tmp / "etc/QUILLPS2.CFG", "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\n" + route);
    }

    RunResult quillpost(std::vector<std::string> words)
    {
        writeFile(tmp / "in/message.txt", kMessage);
        words.insert(words.begin(), {"-c", tmp / "etc/QUILLPST.CFG"});
        words.push_back("inbound");
        words.push_back(tmp / "in/message.txt");
        const RunOptions options = inDirectory(tmp.path());
        return runQuillpost(words, options);
    }

    void plantLink(const std::string& target, const std::string& at)
    {
        ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
        ASSERT_EQ(::lchown(at.c_str(), kOtherUser, kOtherUser), 0) << at;
    }

    // Every postmaster error message's text lines, joined.
    std::string postmasterMail(const std::string& mailDir)
    {
        std::string all;
        const std::string box = mailDir + "postmaster";
        struct stat st {};
        if (::stat(box.c_str(), &st) != 0) return all;
        if (!S_ISDIR(st.st_mode)) return readFile(box);
        const std::string messages = fileExists(box + "/new") ? box + "/new" : box;
        for (const std::string& name : listDirectory(messages)) all += readFile(messages + "/" + name);
        return all;
    }

    TempDir tmp;
};

TEST_F(HostileE2eTest, PlantedLinksReceiveNothingAndTheOthersAreServed)
{
    if (::geteuid() != 0) QP_SKIP_OR_FAIL("links of another account need root");
    const std::string mail = tmp / "mail/";
    // OS2POPS: a user directory that is another user's link, and a USERS = *
    // entry that is a link (never counted).
    configure(mail, "OS2POPS", "* mallory", "ACTION = POP3\r\nTARGET = ALL\r\n");
    makeDirectory(mail + "anna");
    makeDirectory(mail + "postmaster");
    plantLink(tmp / "outside", mail + "mallory");
    plantLink(tmp / "outside", mail + "scanned");
    RunResult r = quillpost({});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(listDirectory(tmp / "outside"), (Names{"precious"}));
    EXPECT_EQ(listDirectory(mail + "anna").size(), 1u) << "the other users are still served";
    const std::string report = postmasterMail(mail);
    EXPECT_NE(report.find("Refused destination (" + mail + "mallory: a symbolic link owned by another account): \"" +
                          mail + "mallory/\"."),
              std::string::npos)
        << report;
    EXPECT_EQ(report.find("scanned"), std::string::npos) << "a link is no user";

    // POP3D: a link planted as a mailbox file.
    const std::string pop3d = tmp / "pop3d/";
    makeDirectory(pop3d);
    configure(pop3d, "POP3D", "anna mallory", "ACTION = POP3\r\nTARGET = ALL\r\n");
    plantLink(tmp / "outside/precious", pop3d + "mallory");
    r = quillpost({});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(readFile(tmp / "outside/precious"), "root's file\n");
    EXPECT_NE(readFile(pop3d + "anna").find("Hello."), std::string::npos);
    EXPECT_NE(postmasterMail(pop3d).find("Refused destination (a symbolic link): \"" + pop3d + "mallory\"."),
              std::string::npos);

    // A spool target that is another user's link.
    configure(mail, "OS2POPS", "anna", "ACTION = SPOOL2\r\nTARGET = " + (tmp / "drop/evil") + "\r\n");
    plantLink(tmp / "outside", tmp / "drop/evil");
    r = quillpost({});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(listDirectory(tmp / "outside"), (Names{"precious"}));
}

TEST_F(HostileE2eTest, AddressesCannotForgeIndexLines)
{
    configure(tmp / "mail/", "POP3D", "anna", "ACTION = SPOOL2\r\nTARGET = " + (tmp / "drop") + "\r\n");
    const RunResult r = quillpost({"-f", "evil@x\r\nforged@y z " + (tmp / "outside/precious"), "-t", "anna@host2\tX"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const std::string index = readFile(tmp / "drop/INDEX.LST");
    ASSERT_TRUE(index.ends_with("\r\n")) << index;
    EXPECT_EQ(index.find("\r\n"), index.size() - 2) << "one line: " << index;
    EXPECT_EQ(index.find('\t'), std::string::npos) << index;
    EXPECT_EQ(index.rfind("evil@x  forged@y ", 0), 0u) << index;
}

TEST_F(HostileE2eTest, PathsLongerThan255BytesAreNeverCut)
{
    // MAILDIR + "abcdefghijklmnopq" + "/" does not fit, MAILDIR + "abcdefghijklmn" + "/" does.
    std::string deep = tmp / "m";
    while (deep.size() < 255 - 15) deep += "/d";
    deep.resize(255 - 15);
    deep += "/";
    for (std::size_t at = 1; at < deep.size(); ++at) {
        if (deep[at] == '/') ::mkdir(deep.substr(0, at).c_str(), 0700);
    }
    configure(deep, "MAILDIR", "abcdefghijklmn abcdefghijklmnopq", "ACTION = POP3\r\nTARGET = abcdefghijklmnopq\r\n");
    RunResult r = quillpost({});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_FALSE(fileExists(deep + "abcdefghijklmn")) << "the shorter user got nothing";
    EXPECT_NE(postmasterMail(deep).find("Mailbox path too long: " + deep.substr(0, 50)), std::string::npos)
        << listDirectory(deep).size();

    // A spool target whose message names would not fit is an invalid path.
    const std::string deeper = deep + "dddd/";
    makeDirectory(deeper);
    configure(tmp / "mail/", "POP3D", "anna", "ACTION = SPOOL1\r\nTARGET = " + deeper + "\r\n");
    r = quillpost({});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.out.find("Invalid path: " + deeper), std::string::npos) << r.out;
    EXPECT_TRUE(listDirectory(deeper).empty());
}

}  // namespace
}  // namespace qp::test
