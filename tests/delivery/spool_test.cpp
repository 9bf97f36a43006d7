// Tests of the spool drop: the message file of every kind, INDEX.LST and
// ".IDX" index files written twice, index lines that would not fit, and the
// missing directory.
#include "delivery/spool.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "support/str255.hpp"
#include "delivery/mailbox.hpp"
#include "message/message_context.hpp"
#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

// Keeps the order of the input and compares case exactly, so "1.msg" is not found by ".MSG". The
// index tests rely on that order when they compare with sorted names.
std::vector<std::string> withExtension(const std::vector<std::string>& names, std::string_view ext)
{
    std::vector<std::string> found;
    for (const std::string& name : names) {
        if (name.ends_with(ext)) found.push_back(name);
    }
    return found;
}

// The lines of a CR LF text, each without its line end; a last line without
// CR LF is kept with a "<no line end>" mark so that it fails comparisons.
std::vector<std::string> crLfLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    // A final CR LF adds no empty line: "a\r\nb\r\n" gives two lines, and "a\r\nb" gives "a" and
    // "b<no line end>". A lone CR or LF stays inside its line, and an empty text gives no lines.
    while (pos < text.size()) {
        const std::size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            lines.push_back(text.substr(pos) + "<no line end>");
            break;
        }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

// Gives each test an empty spool directory and one working copy that all its drops share, so any
// message file can be checked against message_.
class SpoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Ends in a slash because file names are appended directly, and because the index lines
        // are expected to hold this text followed by the bare file name.
        spoolDir_ = dir_ / "spool/";
        makeDirectory(spoolDir_);
        writeFile(workingCopy_, message_);
    }

    // Kind 1 leaves just the message file, kind 2 also adds a line to INDEX.LST, and kind 3 writes
    // an ".IDX" file for each message.
    void spool(int kind, std::string_view from = "joe@host1", std::string_view to = "anna@host2")
    {
        spoolToDirectory(Str255(spoolDir_), kind, Delivery{context_, Str255(workingCopy_), Str255(from), Str255(to)});
    }

    std::vector<std::string> messageFiles() { return withExtension(listDirectory(spoolDir_), ".MSG"); }

    // Declared before workingCopy_, which is initialised from it.
    TempDir dir_;
    std::string spoolDir_;
    std::string workingCopy_ = dir_ / "working.tmp";
    // Starts like a message with an envelope line: the spool never adds one.
    const std::string message_ = "From joe@host1 Sun Mar  5 09:07:03 2000\r\nSubject: s\r\n\r\nbody\r\n";
    MessageContext context_;
};

TEST_F(SpoolTest, PlainKindsWriteOnlyTheMessageFile)
{
    // SPOOL and SPOOL1 both arrive as kind 1; each drop is a file of its own.
    spool(1);
    spool(1);
    const std::vector<std::string> names = listDirectory(spoolDir_);
    // Both drops have the same content and addresses, so a name derived from these alone would
    // have overwritten the first file.
    ASSERT_EQ(names.size(), 2u);
    for (const std::string& name : names) {
        EXPECT_TRUE(name.ends_with(".MSG")) << name;
        EXPECT_EQ(readFile(spoolDir_ + name), message_);
    }
}

TEST_F(SpoolTest, IndexListGetsOneLinePerMessage)
{
    // A line from an earlier run must survive as the first one. Its "1.MSG" is never created, so
    // it does not turn up among the message files below.
    writeFile(spoolDir_ + "INDEX.LST", "old@host old@host " + spoolDir_ + "1.MSG\r\n");
    spool(2);
    spool(2, "mary@host3", "bob@host4");

    const std::vector<std::string> lines = crLfLines(readFile(spoolDir_ + "INDEX.LST"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "old@host old@host " + spoolDir_ + "1.MSG");
    const std::vector<std::string> prefixes = {"joe@host1 anna@host2 ", "mary@host3 bob@host4 "};
    std::vector<std::string> named;
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
        const std::string& line = lines[i + 1];
        ASSERT_EQ(line.rfind(prefixes[i] + spoolDir_, 0), 0u) << line;
        // What follows the addresses is the full path, and reading it proves that the index leads
        // to a real message.
        const std::string path = line.substr(prefixes[i].size());
        EXPECT_EQ(readFile(path), message_);
        named.push_back(path.substr(spoolDir_.size()));
    }
    EXPECT_NE(named[0], named[1]);
    std::vector<std::string> files = messageFiles();
    // The lines stand in the order of the drops, which need not be the name order of the listing,
    // so the names are sorted before the comparison.
    std::sort(named.begin(), named.end());
    EXPECT_EQ(files, named);
}

TEST_F(SpoolTest, IndexFilesHoldOneLineEach)
{
    spool(3);
    spool(3);
    const std::vector<std::string> indexes = withExtension(listDirectory(spoolDir_), ".IDX");
    ASSERT_EQ(indexes.size(), 2u);
    std::vector<std::string> named;
    for (const std::string& index : indexes) {
        const std::vector<std::string> lines = crLfLines(readFile(spoolDir_ + index));
        ASSERT_EQ(lines.size(), 1u) << index;
        const std::string prefix = "joe@host1 anna@host2 " + spoolDir_;
        ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
        named.push_back(lines[0].substr(prefix.size()));
    }
    std::sort(named.begin(), named.end());
    // Every message is named by exactly one index file. How the name of an index file relates to
    // its message is not checked.
    EXPECT_EQ(named, messageFiles());
    EXPECT_NE(named[0], named[1]);
    EXPECT_FALSE(fileExists(spoolDir_ + "INDEX.LST"));
}

TEST_F(SpoolTest, LongIndexLineStaysOneWholeLine)
{
    // With "@host1" and "@host2" the addresses take 206 bytes each, so these 412 bytes alone
    // exceed the 255 of an index line.
    const std::string longFrom(200, 'f');
    const std::string longTo(200, 't');
    spool(2, longFrom + "@host1", longTo + "@host2");
    spool(2);
    const std::string index = readFile(spoolDir_ + "INDEX.LST");
    const std::vector<std::string> lines = crLfLines(index);
    ASSERT_EQ(lines.size(), 2u);
    // The 2 stands for the CR LF that crLfLines removed; the limit covers the whole line.
    EXPECT_LE(lines[0].size() + 2, 255u);
    // The path at the end of the shortened line still names the message.
    const std::string path = lines[0].substr(lines[0].rfind(' ') + 1);
    EXPECT_EQ(readFile(path), message_);
    // The next entry starts on a line of its own, which shows that shortening did not cost the
    // long line its CR LF.
    EXPECT_EQ(lines[1].rfind("joe@host1 anna@host2 ", 0), 0u);
}

struct IndexLineCase {
    const char* name;
    std::string from;
    std::string to;
    std::string path;
    std::string expected;   // without CR LF
};

TEST(IndexLine, ShortensTheAddressesAndKeepsThePath)
{
    const std::string path = "/var/spool/in/4711.MSG";   // 22 bytes: 229 left for the addresses
    // Of 255 bytes, CR LF takes 2, the spaces 2 and the path 22, which leaves 229. One long
    // address gives way to a short one: 229 - 10 = 219 for the sender beside "anna@host2", 229 - 9
    // = 220 for the recipient beside "joe@host1". Two long ones get 114 and 115. In the last case
    // the path has 255 bytes: both addresses vanish, and the path is cut to the 251 bytes left
    // beside the spaces and CR LF.
    const std::vector<IndexLineCase> cases = {
        {"fits", "joe@host1", "anna@host2", "c:\\spool\\in\\4711.MSG", "joe@host1 anna@host2 c:\\spool\\in\\4711.MSG"},
        {"exactlyFull", std::string(114, 'f'), std::string(115, 't'), path,
         std::string(114, 'f') + " " + std::string(115, 't') + " " + path},
        {"longSenderGivesWay", std::string(300, 'f'), "anna@host2", path,
         std::string(219, 'f') + " anna@host2 " + path},
        {"longRecipientGivesWay", "joe@host1", std::string(300, 't'), path,
         "joe@host1 " + std::string(220, 't') + " " + path},
        {"bothLongShareTheRoom", std::string(250, 'f'), std::string(250, 't'), path,
         std::string(114, 'f') + " " + std::string(115, 't') + " " + path},
        {"pathLeavesNoRoom", "joe@host1", "anna@host2", "/" + std::string(254, 'p'),
         "  /" + std::string(250, 'p')},
    };
    for (const IndexLineCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Str255 line = indexLine(Str255(c.from), Str255(c.to), Str255(c.path));
        EXPECT_EQ(line.view(), c.expected + "\r\n");
    }
}

TEST_F(SpoolTest, MissingDirectoryIsAnInvalidPath)
{
    const std::string missing = dir_ / "nowhere/";
    // dup2 sends stdout to stderr in the child process, as the death test matches stderr only.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            spoolToDirectory(Str255(missing), 1, Delivery{context_, Str255(workingCopy_), Str255("a"), Str255("b")});
        },
        ::testing::ExitedWithCode(3), "Invalid path: " + missing);
}

}  // namespace
}  // namespace qp::test
