// Tests of the buffered text file: the line-end rules (also across the
// buffer boundary), long lines, the end test, the writer's buffer rule, the
// open modes and leaving the buffered layer for raw blocks.
#include "support/buffered_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "support/str255.hpp"
#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

// Runs the buffered text file against real temporary files and checks the lines and line-end flags
// it reads, the bytes it leaves on disk and the error codes it returns. The table of reading cases
// goes through one helper, which turns a file into pairs of text and flag for comparison with the
// expected list. The writer tests share a fixture that holds an empty file already open for
// writing. Several tests step below the line layer to the raw file, where order matters: pending
// bytes are taken before they are discarded, and held text is flushed before raw bytes are
// written.
struct Line {
    std::string text;
    bool notCrLf;
    bool operator==(const Line&) const = default;
};

// GoogleTest prints mismatched lines through this operator. A text over 40 bytes is shown as its
// first 40 and three dots, so a 255-byte line stays readable in a failure message; the comparison
// itself still covers the whole text.
std::ostream& operator<<(std::ostream& out, const Line& line)
{
    return out << '"' << (line.text.size() > 40 ? line.text.substr(0, 40) + "..." : line.text) << "\" "
               << (line.notCrLf ? "notCrLf" : "CrLf");
}

// Every line of the file, with lastEndNotCrLf as it stands after each one.
std::vector<Line> readAllLines(const std::string& path)
{
    BufferedTextFile file;
    // The checks here are EXPECT, because the ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(file.openBuffered(path, BufferedMode::readShared), platform::kNoError);
    std::vector<Line> lines;
    // The end test has to control the loop: readLine also answers kNoError at the end, so its code
    // could never stop it. An empty file skips the loop and gives an empty list.
    while (!file.atEnd()) {
        Str255 line;
        EXPECT_EQ(file.readLine(line), platform::kNoError);
        // The flag belongs to the file, not to the line, so it is copied before the next readLine
        // can change it.
        lines.push_back({line.str(), file.lastEndNotCrLf()});
    }
    // At the end, readLine keeps answering 0 with an empty line.
    Str255 line("junk");
    // The text starts as "junk" to show that readLine clears its argument at the end instead of
    // leaving the old value in place.
    EXPECT_EQ(file.readLine(line), platform::kNoError);
    EXPECT_TRUE(line.empty());
    EXPECT_EQ(file.closeBuffered(), platform::kNoError);
    return lines;
}

// One input file and what reading it must give. The expected texts are at most 255 bytes long,
// since the lines are read into a Str255.
struct ReaderCase {
    std::string name;
    std::string bytes;
    std::vector<Line> lines;
};

std::vector<ReaderCase> readerCases()
{
    // filler, CR LF and "hello" are 65,535 bytes, so the byte after "hello"
    // is the last of the first buffer and the one after it starts the next.
    const std::string filler(kBufferSize - 1 - 2 - 5, 'f');
    // The expected flag is false after CR LF and true after LF, CR or LF CR. A last line without
    // an end keeps the flag of the line before it: "a\r\nb\nc" gives false, true, true, while a
    // lone "z" gives false because no end was seen. In "a\n\r\nb" the LF CR pair is taken first,
    // so the second LF ends an empty line.
    std::vector<ReaderCase> cases = {
        {"CR LF, LF and a last line without an end", "a\r\nb\nc", {{"a", false}, {"b", true}, {"c", true}}},
        {"LF CR is one end", "a\n\rb", {{"a", true}, {"b", true}}},
        {"CR CR is two ends", "a\r\rb", {{"a", true}, {"", true}, {"b", true}}},
        {"LF LF is two ends", "a\n\nb\r\n", {{"a", true}, {"", true}, {"b", false}}},
        {"CR LF CR LF", "\r\n\r\n", {{"", false}, {"", false}}},
        {"LF CR LF", "a\n\r\nb", {{"a", true}, {"", true}, {"b", true}}},
        {"last line keeps the earlier end kind", "a\r\nb", {{"a", false}, {"b", false}}},
        {"a lone CR", "\r", {{"", true}}},
        {"a lone byte", "z", {{"z", false}}},
        {"empty file", "", {}},
        {"other bytes are ordinary", std::string("\t\0\x7F\xFF\r\n", 6), {{std::string("\t\0\x7F\xFF", 4), false}}},
        {"300-byte line is cut and the rest skipped",
         std::string(255, 'k') + std::string(45, 'r') + "\r\nx",
         {{std::string(255, 'k'), false}, {"x", false}}},
        {"line of exactly 255 bytes", std::string(255, 'e') + "\n", {{std::string(255, 'e'), true}}},
        {"long last line without an end", std::string(400, 'q'), {{std::string(255, 'q'), false}}},
        {"CR LF split by the buffer boundary",
         filler + "\r\nhello\r\nnext\n",
         {{filler.substr(0, 255), false}, {"hello", false}, {"next", true}}},
        {"LF CR split by the buffer boundary",
         filler + "\r\nhello\n\rnext",
         {{filler.substr(0, 255), false}, {"hello", true}, {"next", true}}},
        {"CR CR split by the buffer boundary",
         filler + "\r\nhello\r\rnext",
         {{filler.substr(0, 255), false}, {"hello", true}, {"", true}, {"next", true}}},
        {"CR then an ordinary byte across the boundary",
         filler + "\r\nhello\rnext",
         {{filler.substr(0, 255), false}, {"hello", true}, {"next", true}}},
        {"file ends with a CR as the 65,536th byte",
         filler + "\r\nhello\r",
         {{filler.substr(0, 255), false}, {"hello", true}}},
        {"file ends with an ordinary 65,536th byte",
         filler + "\r\nhello!",
         {{filler.substr(0, 255), false}, {"hello!", false}}},
        {"a long line across the boundary is still cut once",
         std::string(kBufferSize + 1000, 'L') + "\r\nafter",
         {{std::string(255, 'L'), false}, {"after", false}}},
    };

    // Many short lines over several buffers: none lost, none doubled.
    ReaderCase many{"many short lines over three buffers", "", {}};
    // The running number in each text makes a lost, doubled or swapped line show up in the
    // comparison. The loop stops once the bytes reach three full buffers, 196,608 bytes.
    for (int i = 0; many.bytes.size() < 3 * kBufferSize; ++i) {
        const std::string text = "line " + std::to_string(i);
        const bool crLf = i % 3 != 0;
        many.bytes += text + (crLf ? "\r\n" : "\n");
        many.lines.push_back({text, !crLf});
    }
    cases.push_back(many);
    return cases;
}

// All cases reuse one path. That works because readAllLines closes the file before the next case
// overwrites it.
TEST(BufferedTextFile, ReadingRules)
{
    TempDir dir;
    for (const ReaderCase& c : readerCases()) {
        const std::string path = dir / "case.txt";
        writeFile(path, c.bytes);
        EXPECT_EQ(readAllLines(path), c.lines) << c.name;
    }
}

// The same rules with a longer limit: whole lines up to the limit (one of
// them nearly a buffer long, so it is read across refills), the rest of a
// longer one skipped.
TEST(BufferedTextFile, LongLinesUpToALimit)
{
    TempDir dir;
    const std::string wide(1000, 'w');
    // This line starts at offset 6,009 (1,002 + 5,001 + 6 bytes before it) and is 65,535 bytes
    // long, so it cannot fit into what the first buffer still has left.
    const std::string filler(kBufferSize - 1, 'f');
    writeFile(dir / "long.txt", wide + "\r\n" + std::string(5000, 'x') + "\nnext\r\n" + filler + "\r\nend");
    BufferedTextFile file;
    ASSERT_EQ(file.openBuffered(dir / "long.txt", BufferedMode::processDefault), platform::kNoError);
    std::string line;
    ASSERT_EQ(file.readLine(line, 4096), platform::kNoError);
    EXPECT_EQ(line, wide);
    EXPECT_FALSE(file.lastEndNotCrLf());
    ASSERT_EQ(file.readLine(line, 4096), platform::kNoError);
    // Of the 5,000 bytes, 4,096 are kept and 904 are skipped up to the LF. The flag checked next
    // comes from that LF, so skipping must still recognise the line end, and the following read
    // must start exactly at "next".
    EXPECT_EQ(line, std::string(4096, 'x'));
    EXPECT_TRUE(file.lastEndNotCrLf());
    ASSERT_EQ(file.readLine(line, 4096), platform::kNoError);
    EXPECT_EQ(line, "next");
    // The limit is raised to one byte more than the filler's length; with 4,096 the line would be
    // cut.
    ASSERT_EQ(file.readLine(line, kBufferSize), platform::kNoError);
    EXPECT_EQ(line, filler);
    ASSERT_EQ(file.readLine(line, kBufferSize), platform::kNoError);
    EXPECT_EQ(line, "end");
    EXPECT_TRUE(file.atEnd());
    EXPECT_EQ(file.closeBuffered(), platform::kNoError);
}

// With no bytes at all, atEnd is true before the first read, and a read still succeeds, empties
// the text and leaves the flag at false.
TEST(BufferedTextFile, EmptyFileIsAtEndAtOnce)
{
    TempDir dir;
    writeFile(dir / "empty", "");
    BufferedTextFile file;
    ASSERT_EQ(file.openBuffered(dir / "empty", BufferedMode::processDefault), platform::kNoError);
    EXPECT_TRUE(file.atEnd());
    Str255 line("x");
    EXPECT_EQ(file.readLine(line), platform::kNoError);
    EXPECT_TRUE(line.empty());
    EXPECT_FALSE(file.lastEndNotCrLf());
    EXPECT_EQ(file.closeBuffered(), platform::kNoError);
}

// A failed open returns its code, keeps the same code in lastResult and leaves the record closed
// with nothing pending. A missing last name and a missing directory on the way to it give
// different codes.
TEST(BufferedTextFile, MissingFileAllocatesNothing)
{
    TempDir dir;
    const struct {
        std::string name;
        ErrorCode code;
    } cases[] = {
        {dir / "missing.txt", platform::kFileNotFound},
        {dir / "nodir/missing.txt", platform::kPathNotFound},
    };
    for (const auto& c : cases) {
        BufferedTextFile file;
        EXPECT_EQ(file.openBuffered(c.name, BufferedMode::processDefault), c.code) << c.name;
        EXPECT_EQ(file.lastResult(), c.code);
        EXPECT_FALSE(file.isOpen());
        EXPECT_TRUE(file.pendingBytes().empty());
    }

    // A record that held a file before is closed by the failed open.
    writeFile(dir / "present.txt", "x\r\n");
    BufferedTextFile file;
    ASSERT_EQ(file.openBuffered(dir / "present.txt", BufferedMode::processDefault), platform::kNoError);
    EXPECT_EQ(file.openBuffered(dir / "missing.txt", BufferedMode::processDefault), platform::kFileNotFound);
    EXPECT_FALSE(file.isOpen());
    // A record whose open failed counts as being at its end, so a loop that reads until atEnd
    // stops at once.
    EXPECT_TRUE(file.atEnd());
}

// Even the writing mode needs an existing file. Whoever wants a new one must create it first, or
// create it separately and hand it over with adoptFile.
TEST(BufferedTextFile, OpenNeverCreates)
{
    TempDir dir;
    BufferedTextFile file;
    EXPECT_EQ(file.openBuffered(dir / "new.txt", BufferedMode::writeDenyWrite), platform::kFileNotFound);
    EXPECT_FALSE(fileExists(dir / "new.txt"));
}

// An empty file in a fresh directory, opened as the working copy is
// (writing, others may only read).
class BufferedWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The file has to exist before the open, which does not create it. If the ASSERT below
        // fails, GoogleTest does not run the test body.
        writeFile(path, "");
        ASSERT_EQ(file.openBuffered(path, BufferedMode::writeDenyWrite), platform::kNoError);
    }

    // The order of these members matters: path is built from dir, so dir must come first, and
    // file, declared last, is destroyed before the directory object.
    TempDir dir;
    const std::string path = dir / "out.txt";
    BufferedTextFile file;
};

TEST_F(BufferedWriterTest, WriterKeepsBytesUntilTheBufferWouldFill)
{

    // 257 pieces of 255 bytes are 65,535 bytes: all still held.
    std::string expected;
    for (int i = 0; i < 257; ++i) {
        // The letter changes from piece to piece, so pieces written in the wrong order would not
        // compare equal.
        const std::string piece(255, static_cast<char>('a' + i % 26));
        ASSERT_EQ(file.writeText(piece), platform::kNoError);
        expected += piece;
    }
    EXPECT_EQ(readFile(path).size(), 0u);

    // The next piece would reach 65,536 bytes: the held bytes go first.
    const std::string last(255, '#');
    // 65,535 held bytes plus 255 would be 65,790. The call therefore writes out the 257 earlier
    // pieces and holds only the new one, which is why the file then equals expected without the
    // '#' bytes.
    ASSERT_EQ(file.writeText(last), platform::kNoError);
    EXPECT_EQ(readFile(path), expected);

    // Closing without a flush loses what is still held.
    EXPECT_EQ(file.closeBuffered(), platform::kNoError);
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(readFile(path), expected);
}

TEST_F(BufferedWriterTest, FlushWritesEverythingInOrder)
{
    std::string expected;
    // The huge piece is 196,625 bytes and follows a short one that is still held. The short one
    // must reach the file first, or the output would be out of order.
    const std::string huge(3 * kBufferSize + 17, 'H');  // larger than the whole buffer
    for (const std::string& piece : {std::string("From: a\r\n"), huge, std::string("\r\n"), std::string(kBufferSize - 1, 'z')}) {
        ASSERT_EQ(file.writeText(piece), platform::kNoError);
        expected += piece;
    }
    // An empty text is accepted and adds nothing, so expected is not extended here.
    ASSERT_EQ(file.writeText(""), platform::kNoError);
    ASSERT_EQ(file.flushBuffer(), platform::kNoError);
    ASSERT_EQ(file.flushBuffer(), platform::kNoError);  // nothing held: nothing written twice
    // The size is asked while the file is still open, after the flush; before it, held bytes would
    // not be part of the file.
    std::uint64_t size = 0;
    ASSERT_EQ(file.fileSize(size), platform::kNoError);
    EXPECT_EQ(size, expected.size());
    EXPECT_EQ(file.closeBuffered(), platform::kNoError);
    EXPECT_EQ(readFile(path), expected);
}

TEST(BufferedTextFile, SizeIsTheOpensUntilTheFileIsWritten)
{
    // The open's own look at the file gives the size; once bytes are written
    // (here through the raw file) the size is asked for again.
    TempDir dir;
    const std::string path = dir / "message.txt";
    writeFile(path, "abc");
    BufferedTextFile file;
    ASSERT_EQ(file.openBuffered(path, BufferedMode::processDefault), platform::kNoError);
    std::uint64_t size = 0;
    ASSERT_EQ(file.fileSize(size), platform::kNoError);
    EXPECT_EQ(size, 3u);
    // The open leaves the raw file at its start, so these four bytes replace "abc" and the size
    // becomes 4, not 7.
    ASSERT_EQ(file.rawFile().writeAll("wxyz", 4), platform::kNoError);
    ASSERT_EQ(file.fileSize(size), platform::kNoError);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(file.closeBuffered(), platform::kNoError);
}

TEST(BufferedTextFile, WriteErrorIsReportedWithTheSystemsCode)
{
    // A full disk, and an error of another kind: the flush reports the code
    // the system gave, not a fixed one.
    for (const ErrorCode failure : {platform::kDiskFull, platform::kAccessDenied}) {
        SCOPED_TRACE(failure);
        TempDir dir;
        const std::string path = dir / "out.txt";
        writeFile(path, "");
        BufferedTextFile file;
        ASSERT_EQ(file.openBuffered(path, BufferedMode::processDefault), platform::kNoError);
        // This write succeeds because four bytes are only held in memory. The failure can first
        // appear when the flush passes them to the system.
        ASSERT_EQ(file.writeText("lost"), platform::kNoError);
        platform::IoFaults faults;
        faults.failWriteAt = 1;
        faults.writeError = failure;
        // The fault record is a local object passed by pointer, so it must be unset before it goes
        // out of scope. Only the flush runs while it is set; its code is stored first and checked
        // afterwards, and the close and the read-back run without faults.
        platform::setIoFaults(&faults);
        const ErrorCode code = file.flushBuffer();
        platform::setIoFaults(nullptr);
        EXPECT_EQ(code, failure);
        EXPECT_EQ(file.lastResult(), code);
        (void)file.closeBuffered();
        // Nothing reached the disk, either in the failed flush or in the close after it.
        EXPECT_EQ(readFile(path), "");
    }
}

TEST(BufferedTextFile, DevicesAndFifosAreNotFiles)
{
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // /dev/zero never comes to an end, and opening a FIFO just for reading normally waits for a
    // writer. Both open modes must refuse such names at once, or a reader could hang.
    for (const std::string& name : {std::string("/dev/zero"), std::string("/dev/null"), dir / "fifo"}) {
        SCOPED_TRACE(name);
        BufferedTextFile file;
        EXPECT_EQ(file.openBuffered(name, BufferedMode::processDefault), platform::kAccessDenied);
        EXPECT_FALSE(file.isOpen());
        EXPECT_EQ(file.openBuffered(name, BufferedMode::readShared), platform::kAccessDenied);
    }
}

// Sharing is judged in both directions: each open must permit the access the other one has. The
// default mode holds write access, so a second open that denies writing fails, although the
// default itself lets others write. The configuration mode only reads, so the same second open
// succeeds.
TEST(BufferedTextFile, OpenModesShareAsDeclared)
{
    TempDir dir;
    const std::string path = dir / "shared.txt";
    writeFile(path, "x\r\n");
    using platform::Access;
    using platform::Share;
    // A second open of the same file while ours is held.
    const struct {
        const char* name;
        BufferedMode mode;
        platform::OpenMode other;
        bool otherMayOpen;
    } cases[] = {
        {"default lets others read", BufferedMode::processDefault, {Access::readOnly, Share::denyNone}, true},
        {"default lets others write", BufferedMode::processDefault, {Access::readWrite, Share::denyNone}, true},
        {"default refuses a writer that denies writing", BufferedMode::processDefault,
         {Access::writeOnly, Share::denyWrite}, false},
        {"working copy lets others read", BufferedMode::writeDenyWrite, {Access::readOnly, Share::denyNone}, true},
        {"working copy refuses other writers", BufferedMode::writeDenyWrite, {Access::readWrite, Share::denyNone}, false},
        {"configuration lets others write", BufferedMode::readShared, {Access::readWrite, Share::denyNone}, true},
        {"configuration lets others deny writing", BufferedMode::readShared, {Access::writeOnly, Share::denyWrite},
         true},
    };
    for (const auto& c : cases) {
        // Our file stays open until the second attempt has been judged. Both file objects are new
        // in each round, so every case starts from its own open.
        BufferedTextFile ours;
        ASSERT_EQ(ours.openBuffered(path, c.mode), platform::kNoError) << c.name;
        platform::File other;
        const ErrorCode code = platform::openFile(path, platform::OpenAction::openExisting, c.other, other);
        if (c.otherMayOpen) {
            EXPECT_EQ(code, platform::kNoError) << c.name;
        } else {
            EXPECT_EQ(code, platform::kSharingViolation) << c.name;
        }
        EXPECT_EQ(ours.closeBuffered(), platform::kNoError);
    }
}

// The configuration mode must ask for read access alone: on a file with mode 0444 the system
// refuses an ordinary user who also asks to write.
TEST(BufferedTextFile, ConfigurationModeReadsAFileWithoutWriteAccess)
{
    TempDir dir;
    const std::string path = dir / "readonly.cfg";
    writeFile(path, "a\r\n");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    BufferedTextFile file;
    ASSERT_EQ(file.openBuffered(path, BufferedMode::readShared), platform::kNoError);
    Str255 line;
    EXPECT_EQ(file.readLine(line), platform::kNoError);
    EXPECT_EQ(line, "a");
    EXPECT_EQ(file.closeBuffered(), platform::kNoError);
}

TEST(BufferedTextFile, RawReadsContinueBehindTheLastLine)
{
    TempDir dir;
    const std::string path = dir / "message.txt";
    std::string body;
    // The body is longer than two buffers, so after the headers one part of it lies in the buffer
    // and the rest is still on disk.
    for (int i = 0; body.size() < 2 * kBufferSize + 100; ++i) body += "body line " + std::to_string(i) + "\r\n";
    const std::string header = "From: a@b\r\nTo: c@d\r\n\r\n";
    writeFile(path, header + body);

    BufferedTextFile file;
    ASSERT_EQ(file.openBuffered(path, BufferedMode::processDefault), platform::kNoError);
    Str255 line;
    // The empty line that ends the headers stops the loop. The three lines take 22 bytes, and the
    // next unread byte is the first of the body.
    do {
        ASSERT_EQ(file.readLine(line), platform::kNoError);
    } while (!line.empty());

    // The raw file already stands behind everything that was buffered, so the start of the body
    // exists only in these pending bytes. They are copied before discardPending drops them;
    // leaving out this step would lose that part.
    std::string rest(file.pendingBytes());
    file.discardPending();
    EXPECT_TRUE(file.pendingBytes().empty());
    std::vector<char> block(kBufferSize);
    for (;;) {
        std::size_t got = 0;
        ASSERT_EQ(file.rawFile().read(block.data(), block.size(), got), platform::kNoError);
        // The end of the file is reported as a successful read of zero bytes, not as an error
        // code.
        if (got == 0) break;
        rest.append(block.data(), got);
    }
    EXPECT_EQ(rest, body);
    EXPECT_EQ(file.closeBuffered(), platform::kNoError);
}

// A whole-file block copy through the file's own buffer, which exists only
// while the file is open.
TEST(BufferedTextFile, RawBlocksUseTheOwnBuffer)
{
    TempDir dir;
    const std::string path = dir / "big.txt";
    const std::string bytes(kBufferSize + 17, 'x');
    writeFile(path, bytes);

    BufferedTextFile file;
    EXPECT_EQ(file.rawBuffer(), nullptr);
    ASSERT_EQ(file.openBuffered(path, BufferedMode::processDefault), platform::kNoError);
    ASSERT_NE(file.rawBuffer(), nullptr);
    std::string copied;
    std::vector<std::size_t> blocks;
    for (;;) {
        std::size_t got = 0;
        // No line has been read before, so the buffer holds nothing that this raw read could
        // overwrite.
        ASSERT_EQ(file.rawFile().read(file.rawBuffer(), kBufferSize, got), platform::kNoError);
        if (got == 0) break;
        blocks.push_back(got);
        copied.append(file.rawBuffer(), got);
    }
    EXPECT_EQ(copied, bytes);
    // The first read fills the whole buffer with 65,536 bytes and the second gets the remaining
    // 17; the empty third read is not recorded.
    EXPECT_EQ(blocks, (std::vector<std::size_t>{kBufferSize, 17}));
    EXPECT_EQ(file.closeBuffered(), platform::kNoError);
    EXPECT_EQ(file.rawBuffer(), nullptr);
}

TEST(BufferedTextFile, ABufferUsedBeforeShowsNothingOfItsPastFile)
{
    // Buffers are handed on from closed files to new ones: what an earlier
    // file left in one never shows in the next file's lines or output.
    TempDir dir;
    // The 65,535 letters and the CR fill one buffer completely, so any byte a later file fails to
    // replace would show as an 'a' or a CR.
    writeFile(dir / "long.txt", std::string(kBufferSize - 1, 'a') + "\r\n");
    writeFile(dir / "short.txt", "b\r\nc");
    // Six files are open at the same time, so six buffers are in use and filled before the first
    // of them is given back.
    std::vector<BufferedTextFile> open(6);
    for (BufferedTextFile& file : open) ASSERT_EQ(file.openBuffered(dir / "long.txt", BufferedMode::readShared), platform::kNoError);
    for (BufferedTextFile& file : open) {
        Str255 line;
        ASSERT_EQ(file.readLine(line), platform::kNoError);
        EXPECT_EQ(file.closeBuffered(), platform::kNoError);
    }
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(readAllLines(dir / "short.txt"), (std::vector<Line>{{"b", false}, {"c", false}}));
        BufferedTextFile out;
        platform::File created;
        // The output file is created through the platform layer because openBuffered opens
        // existing files only. The round number gives each createNew a name not used before.
        ASSERT_EQ(platform::openFile(dir / ("out" + std::to_string(round)), platform::OpenAction::createNew,
                                     platform::OpenMode{}, created),
                  platform::kNoError);
        // The opened file is moved into the buffered record, which from then on writes to it and
        // closes it.
        out.adoptFile(std::move(created));
        ASSERT_EQ(out.writeText("x"), platform::kNoError);
        ASSERT_EQ(out.flushBuffer(), platform::kNoError);
        EXPECT_EQ(out.closeBuffered(), platform::kNoError);
        // The file must hold exactly one byte; a flush that wrote more than the held length would
        // add old buffer contents behind the "x".
        EXPECT_EQ(readFile(dir / ("out" + std::to_string(round))), "x");
    }
}

TEST_F(BufferedWriterTest, RawWritesFollowAFlush)
{
    ASSERT_EQ(file.writeText("Subject: x\r\n\r\n"), platform::kNoError);
    // Raw writes bypass the buffer. Without this flush the body would land in the file ahead of
    // the headers, and the headers would be lost at the close.
    ASSERT_EQ(file.flushBuffer(), platform::kNoError);
    std::size_t written = 0;
    ASSERT_EQ(file.rawFile().write("body\r\n", 6, written), platform::kNoError);
    EXPECT_EQ(written, 6u);
    EXPECT_EQ(file.closeBuffered(), platform::kNoError);
    EXPECT_EQ(readFile(path), "Subject: x\r\n\r\nbody\r\n");
}

TEST(BufferedTextFile, EmptyNameReadsStandardInput)
{
    TempDir dir;
    const std::string path = dir / "stdin.txt";
    writeFile(path, "first\r\nsecond\n");

    std::vector<std::string> lines;
    {
        // The inner block ends the life of this object before the lines are compared. It is
        // declared ahead of file, so file is destroyed first.
        const StandardInputFrom input(path);
        BufferedTextFile file;
        EXPECT_EQ(file.openBuffered("", BufferedMode::readShared), platform::kNoError);
        // EXPECT lets the test go on after a failed open, so isOpen is checked as well before
        // anything is read.
        while (file.isOpen() && !file.atEnd()) {
            Str255 line;
            EXPECT_EQ(file.readLine(line), platform::kNoError);
            lines.push_back(line.str());
        }
        EXPECT_EQ(file.closeBuffered(), platform::kNoError);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace qp::test
