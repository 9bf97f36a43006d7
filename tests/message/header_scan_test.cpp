// Tests of the header scanner over real message files.
#include "message/header_scan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "tests/common/test_util.hpp"

namespace qp {
namespace {

// A compact account of what a scan recorded: every slot with a position or
// addresses ("To@1/2=a@b,c@d", "Received=x@y"), the Content-Type value and
// charset span, and the flags.
std::string describe(const MessageContext& c)
{
    // Parts come out in a fixed order: the slots by kind number, then ct, span, charset, koi8-u,
    // rmail, envelope and notCrLf. The expected strings in the tables rely on that order, and a
    // message that records nothing gives an empty string.
    std::string out;
    auto add = [&out](const std::string& part) {
        if (!out.empty()) out += " ";
        out += part;
    };
    for (std::size_t kind = 1; kind <= kHeaderKinds; ++kind) {
        const HeaderSlot& slot = c.headers[kind];
        // A slot may hold addresses without a position, as Received does in the cases below, so
        // both have to be missing before it is skipped.
        if (slot.firstLine == 0 && slot.addresses.empty()) continue;
        std::string part(kHeaderNames[kind].outputName);
        part.pop_back();  // the colon
        // Lines are numbered from 1, so 0 is free to mean that no run was recorded.
        if (slot.firstLine != 0) part += "@" + std::to_string(slot.firstLine) + "/" + std::to_string(slot.lineCount);
        std::string list;
        for (const AddressRecord& r : slot.addresses) list += (list.empty() ? "" : ",") + r.address.str();
        if (!list.empty()) part += "=" + list;
        add(part);
    }
    if (!c.contentType.empty()) add("ct=[" + c.contentType.str() + "]");
    // The span counts from 1 and its end lies one past the last byte: in "text/plain;
    // charset=koi8-r" the value starts at byte 21 and takes 6 bytes, giving 21-27. A start of 0
    // means no span.
    if (c.charsetStart != 0) add("span=" + std::to_string(c.charsetStart) + "-" + std::to_string(c.charsetEnd));
    // Printed as the enumerator's number; in the cases below ibm866 gives 0, koi8-r 1,
    // windows-1251 2 and utf-8 3.
    if (c.charset != kNoCodePage) add("charset=" + std::to_string(static_cast<int>(c.charset)));
    if (c.charsetVariant == CharsetVariant::koi8u) add("koi8-u");
    if (c.rmailPreamble) add("rmail");
    if (c.hasFromLine) add("envelope");
    if (c.lineEndsNotCrLf) add("notCrLf");
    return out;
}

class HeaderScan : public ::testing::Test {
protected:
    // Overwrites the message file and scans it into a new context, so nothing carries over from an
    // earlier call. The returned reference is valid until the next call, which destroys the
    // context it refers to.
    MessageContext& scan(const std::string& bytes)
    {
        test::writeFile(path_, bytes);
        context_ = std::make_unique<MessageContext>();
        context_->messageFile = path_;
        scanHeaders(*context_);
        return *context_;
    }

    test::TempDir dir_;
    // Built from dir_, which must stay declared above it: members are initialised in declaration
    // order.
    std::string path_ = dir_ / "message.txt";
    std::unique_ptr<MessageContext> context_;
};

struct ScanCase {
    const char* label;
    const char* bytes;
    const char* expected;
};

const ScanCase kScanCases[] = {
    {"name in any case", "tO:  a@b\r\n\r\n", "To@1/1=a@b"},
    {"no blank after the colon", "To:a@b\r\n\r\n", ""},
    {"addresses on continuation lines", "To:\r\n a@b,\r\n\tc@d\r\n\r\n", "To@1/3=a@b,c@d"},
    {"continuation after an unrecognised header opens a header",
     "Subject: hello\r\n To: x@y\r\n\r\n", "To@2/1=x@y"},
    {"continuation after an unrecognised header that is no header",
     "Subject: hello\r\n world\r\nCC: x@y\r\n\r\n", "CC@3/1=x@y"},
    {"one run of two lines", "To: a@b\r\nTo: c@d\r\n\r\n", "To@1/2=a@b,c@d"},
    {"second run only", "To: a@b\r\nSubject: s\r\nTo: c@d\r\n\r\n", "To@3/1=a@b,c@d"},
    {"no address, no position", "To: <>\r\n\r\n", ""},
    {"no address after an earlier one keeps the new run", "To: a@b\r\nX: 1\r\nTo: <>\r\n\r\n", "To@3/1=a@b"},
    {"every address kind",
     "From: f@x\r\nTo: t@x\r\nReply-To: r@x\r\nCc: c@x\r\nResent-From: rf@x\r\nResent-To: rt@x\r\n"
     "X-Deliver-To: xd@x\r\n\r\n",
     "From@1/1=f@x To@2/1=t@x Reply-To@3/1=r@x CC@4/1=c@x Resent-From@5/1=rf@x Resent-To@6/1=rt@x "
     "X-Deliver-To@7/1=xd@x"},
    {"quoted charset", "Content-Type: text/plain; charset=\"koi8-r\"; format=flowed\r\n\r\n",
     "Content-Type@1/1 ct=[text/plain; charset=\"koi8-r\"; format=flowed] span=21-29 charset=1"},
    {"unquoted charset", "Content-Type: text/plain; charset=windows-1251\r\n\r\n",
     "Content-Type@1/1 ct=[text/plain; charset=windows-1251] span=21-33 charset=2"},
    {"charset with a comment", "Content-Type: text/plain; charset=koi8-r (x)\r\n\r\n",
     "Content-Type@1/1 ct=[text/plain; charset=koi8-r (x)] span=21-31 charset=1"},
    {"blanks around the equals sign", "Content-Type: text/plain; charset = koi8-r\r\n\r\n",
     "Content-Type@1/1 ct=[text/plain; charset = koi8-r] charset=1"},
    {"RFC 2231 sections, quoted, upper case", "Content-Type: text/plain; CHARSET*1=\"-R\"; CHARSET*0=\"KOI8\"\r\n\r\n",
     "Content-Type@1/1 ct=[text/plain; CHARSET*1=\"-R\"; CHARSET*0=\"KOI8\"] charset=1"},
    {"a charset on a multipart names nothing",
     "Content-Type: multipart/mixed; boundary=b; charset=koi8-r\r\n\r\n",
     "Content-Type@1/1 ct=[multipart/mixed; boundary=b; charset=koi8-r] span=38-44"},
    {"no charset parameter", "Content-Type: text/html\r\n\r\n", "ct=[text/html]"},
    {"utf-8 is the fourth page", "Content-Type: text/plain; charset=UTF-8\r\n\r\n",
     "Content-Type@1/1 ct=[text/plain; charset=UTF-8] span=21-26 charset=3"},
    {"utf8 quoted in lower case", "Content-Type: text/plain; charset=\"utf8\"\r\n\r\n",
     "Content-Type@1/1 ct=[text/plain; charset=\"utf8\"] span=21-27 charset=3"},
    {"koi8-u is KOI read the Ukrainian way", "Content-Type: text/plain; charset=koi8-u\r\n\r\n",
     "Content-Type@1/1 ct=[text/plain; charset=koi8-u] span=21-27 charset=1 koi8-u"},
    {"x-koi8-u on a multipart names nothing", "Content-Type: multipart/mixed; boundary=b; charset=x-koi8-u\r\n\r\n",
     "Content-Type@1/1 ct=[multipart/mixed; boundary=b; charset=x-koi8-u] span=38-46"},
    {"a comment that ends in a backslash", "Content-Type: text/plain (a\\\r\n\r\n", "ct=[text/plain (a\\]"},
    {"last Content-Type with a charset wins",
     "Content-Type: text/html\r\nContent-Type: text/plain; charset=ibm866\r\n\r\n",
     "Content-Type@1/2 ct=[text/plain; charset=ibm866] span=21-27 charset=0"},
    {"last Content-Type without a charset clears the earlier one",
     "Content-Type: text/plain; charset=koi8-r\r\nX: 1\r\nContent-Type: text/html\r\n\r\n", "ct=[text/html]"},
    {"folded Content-Type", "Content-Type: text/plain;\r\n\tcharset=koi8-r\r\n\r\n",
     "Content-Type@1/2 ct=[text/plain; charset=koi8-r] span=21-27 charset=1"},
    {"lone quote as the charset", "Content-Type: text/plain; charset=\"\r\n\r\n",
     "Content-Type@1/1 ct=[text/plain; charset=\"] span=21-22"},
    {"Received for", "Received: from a by b for <x@y>; Mon, 1 Jan 2024\r\n\r\n", "Received=x@y"},
    {"Received for in any case, folded", "Received: from a by b\r\n FOR <x@y>; date\r\n\r\n", "Received=x@y"},
    {"Received without the closing bracket", "Received: from a by b for <x@y\r\n\r\n", ""},
    {"only the first for counts", "Received: by b for <x@y> for <z@w>\r\n\r\n", "Received=x@y"},
    {"rmail preamble", "  rmail.exe \r\nFrom: a@b\r\n\r\n", "From@2/1=a@b rmail"},
    {"rmail on the second line", "X: 1\r\nRMAIL.EXE\r\n\r\n", ""},
    {"envelope line", "From a@b Mon Jan  1 00:00:00 2024\r\nTo: c@d\r\n\r\n", "To@2/1=c@d envelope"},
    {"blank line ends the block", "To: a@b\r\n \t \r\nCC: c@d\r\n\r\n", "To@1/1=a@b"},
    {"body not examined", "To: a@b\r\n\r\nCC: c@d\r\n", "To@1/1=a@b"},
    {"empty line ended by LF", "To: a@b\r\n\n", "To@1/1=a@b notCrLf"},
    {"LF CR line ends", "To: a@b\n\r\n\r", "To@1/1=a@b notCrLf"},
    {"empty file", "", ""},
    // The header block may reach the end of the file: the open header is
    // completed, so a message of headers alone keeps its last header.
    {"last header at the end of the file", "From: a@b\r\nTo: c@d", "From@1/1=a@b To@2/1=c@d"},
    {"last header with its line end", "To: c@d\r\n", "To@1/1=c@d"},
    {"Content-Type at the end of the file", "Content-Type: text/plain; charset=koi8-r",
     "Content-Type@1/1 ct=[text/plain; charset=koi8-r] span=21-27 charset=1"},
    {"envelope line alone", "From a@b date\n", "envelope notCrLf"},
};

TEST_F(HeaderScan, Cases)
{
    for (const ScanCase& c : kScanCases) {
        EXPECT_EQ(describe(scan(c.bytes)), c.expected) << c.label;
    }
}

struct EncodingCase {
    const char* label;
    const char* bytes;
    TransferEncoding encoding;
};

// A blank after the colon is not required here, though a To field needs one in the cases above.
// The last field wins, so 7bit after base64 gives plain. A field name on a folded line does not
// count, even under Subject, where a folded To would open a header.
const EncodingCase kEncodingCases[] = {
    {"none", "To: a@b\r\n\r\n", TransferEncoding::plain},
    {"quoted-printable", "Content-Transfer-Encoding: quoted-printable\r\n\r\n", TransferEncoding::quotedPrintable},
    {"base64 in any case, blanks around", "content-transfer-encoding:\t BASE64 \r\n\r\n", TransferEncoding::base64},
    {"no blank after the colon", "Content-Transfer-Encoding:base64\r\n\r\n", TransferEncoding::base64},
    {"value on a folded line", "Content-Transfer-Encoding:\r\n\tquoted-printable\r\n\r\n",
     TransferEncoding::quotedPrintable},
    {"a comment after the word", "Content-Transfer-Encoding: base64 (bytes)\r\n\r\n", TransferEncoding::base64},
    {"8bit", "Content-Transfer-Encoding: 8bit\r\n\r\n", TransferEncoding::plain},
    {"an unknown word", "Content-Transfer-Encoding: x-uuencode\r\n\r\n", TransferEncoding::plain},
    {"the last one counts", "Content-Transfer-Encoding: base64\r\nContent-Transfer-Encoding: 7bit\r\n\r\n",
     TransferEncoding::plain},
    {"at the end of the file", "Subject: x\r\nContent-Transfer-Encoding: base64", TransferEncoding::base64},
    {"another field's name", "X-Content-Transfer-Encoding: base64\r\n\r\n", TransferEncoding::plain},
    {"inside a folded Subject", "Subject: x\r\n Content-Transfer-Encoding: base64\r\n\r\n",
     TransferEncoding::plain},
    {"inside a folded To", "To: a@b,\r\n Content-Transfer-Encoding: base64\r\n\r\n", TransferEncoding::plain},
    {"in the body", "To: a@b\r\n\r\nContent-Transfer-Encoding: base64\r\n", TransferEncoding::plain},
};

TEST_F(HeaderScan, TopLevelTransferEncoding)
{
    for (const EncodingCase& c : kEncodingCases) {
        EXPECT_EQ(scan(c.bytes).transferEncoding, c.encoding) << c.label;
    }
    // Nothing else about the scan changes: the field still separates runs
    // like any unrecognised header, and its folded lines are examined.
    EXPECT_EQ(describe(scan("To: a@b\r\nContent-Transfer-Encoding: base64\r\nTo: c@d\r\n\r\n")),
              "To@3/1=a@b,c@d");
    EXPECT_EQ(describe(scan("Content-Transfer-Encoding: 8bit\r\n To: c@d\r\n\r\n")), "To@2/1=c@d");
    // Build mode reads nothing.
    test::writeFile(path_, "Content-Transfer-Encoding: base64\r\n\r\n");
    MessageContext built;
    built.messageFile = path_;
    built.buildMode = true;
    // Both this preset and the file say base64, so plain at the end shows that the scan reset the
    // field and did not read the file.
    built.transferEncoding = TransferEncoding::base64;
    scanHeaders(built);
    EXPECT_EQ(built.transferEncoding, TransferEncoding::plain);
}

TEST_F(HeaderScan, LinePositionsAreSixtyFourBit)
{
    // The rewrite of the header walks the file by these numbers; they are
    // as wide as the scanner's own count, so a long header block cannot
    // wrap them.
    static_assert(std::is_same_v<decltype(HeaderSlot::firstLine), std::int64_t>);
    static_assert(std::is_same_v<decltype(HeaderSlot::lineCount), std::int64_t>);
    HeaderSlot slot;
    // 2^32 is 4294967296, above the 32-bit maximum of 2147483647; cut to its low 32 bits it would
    // turn into 0, the value for no position.
    slot.firstLine = std::int64_t{1} << 32;
    EXPECT_GT(slot.firstLine, std::numeric_limits<std::int32_t>::max());
}

TEST_F(HeaderScan, SizeIsTheFileSize)
{
    // 9 bytes of To line, 2 of blank line and 6 of body make 17: the size counts the body, which
    // the scan itself does not examine.
    EXPECT_EQ(scan("To: a@b\r\n\r\nbody\r\n").size, 17);
    EXPECT_EQ(scan("").size, 0);
}

TEST_F(HeaderScan, RewriteClearedWhenARunIsRecorded)
{
    test::writeFile(path_, "To: a@b\r\n\r\n");
    MessageContext context;
    context.messageFile = path_;
    // Set on a context made here, because the scan() helper makes its own and would leave no
    // chance to preset the flag.
    context.header(HeaderKind::to).rewrite = true;
    scanHeaders(context);
    EXPECT_FALSE(context.header(HeaderKind::to).rewrite);
}

TEST_F(HeaderScan, BuildModeReadsNothing)
{
    MessageContext context;
    // The file does not exist, and outside build mode that ends the process with code 3, so
    // getting past the scan shows that it was not opened.
    context.messageFile = dir_ / "missing.txt";
    context.buildMode = true;
    context.charset = KOI;
    scanHeaders(context);
    EXPECT_EQ(context.charset, kNoCodePage);
    EXPECT_EQ(describe(context), "");
}

TEST_F(HeaderScan, FortyAddressesFoldedOverManyLines)
{
    std::string bytes = "Subject: many\r\nTo: ";
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        const std::string address = "user" + std::to_string(i) + "@example.org";
        bytes += (i == 0 ? "" : "\t") + address + (i == 39 ? "\r\n" : ",\r\n");
        expected += (i == 0 ? "" : ",") + address;
    }
    bytes += "\r\nbody\r\n";
    EXPECT_EQ(describe(scan(bytes)), "To@2/40=" + expected);
}

TEST_F(HeaderScan, LongLinesAreCutButScanned)
{
    // A 300-byte line is cut to 255 bytes by the reader; the next line is
    // still a header of its own.
    const std::string bytes = "X-Long: " + std::string(300, 'x') + "\r\nTo: a@b\r\n\r\n";
    EXPECT_EQ(describe(scan(bytes)), "To@2/1=a@b");
}

TEST_F(HeaderScan, ContentTypeCutAt255Bytes)
{
    // The charset value ends at the 255th byte of the joined value: the span
    // ends at 256, past the last byte.
    const std::string head = "text/plain; x=" + std::string(200, 'y') + ";";
    // Both physical lines stay under 255 bytes, at 229 and 115, so the cut comes from joining them
    // and not from the reader.
    std::string bytes = "Content-Type: " + head + "\r\n charset=koi8-r" + std::string(100, 'z') + "\r\n\r\n";
    MessageContext& c = scan(bytes);
    EXPECT_EQ(c.contentType.size(), 255u);
    // The head has 215 bytes; then come the blank of the fold, the 8 bytes of "charset=" and 1 for
    // counting from 1: 215 + 1 + 8 + 1 = 225.
    EXPECT_EQ(c.charsetStart, head.size() + 1 + 8 + 1);
    // Bytes 225 to 255 are what is kept of the value: koi8-r and 25 of the 100 z.
    EXPECT_EQ(c.charsetEnd, 256);
}

TEST_F(HeaderScan, CharsetBeyondTheFirst255Bytes)
{
    // Only 255 bytes are kept, but the charset counts wherever it stands.
    const std::string bytes = "Content-Type: text/plain; a=" + std::string(200, 'a') + ";\r\n b=" +
                              std::string(200, 'b') + ";\r\n charset=windows-1251\r\n\r\n";
    MessageContext& c = scan(bytes);
    EXPECT_EQ(c.contentType.size(), 255u);
    EXPECT_EQ(c.charset, WIN);
    // The charset value begins at byte 429 of the joined text, past the 255 that are kept, so
    // there is no place in contentType for a span to point to.
    EXPECT_EQ(c.charsetStart, 0u);
}

TEST_F(HeaderScan, HugeHeadersKeepEveryAddress)
{
    // Folded To: headers far beyond any real message, of short and of long
    // addresses: the slot keeps every address, in order, and the run counts
    // every line.
    struct Case {
        int addresses;
        std::size_t padding;  // bytes added to each local part
    };
    for (const Case& test : {Case{6000, 0}, Case{3000, 95}}) {
        SCOPED_TRACE(test.addresses);
        const std::string pad(test.padding, 'p');
        std::string bytes = "To: first@x";
        // Each later address gets a folded line of its own, with the comma closing the line
        // before, so the run has as many lines as addresses.
        for (int i = 1; i < test.addresses; ++i) bytes += ",\r\n a" + pad + std::to_string(i) + "@x";
        bytes += "\r\n\r\n";
        MessageContext& c = scan(bytes);
        const HeaderSlot& to = c.header(HeaderKind::to);
        ASSERT_EQ(to.addresses.size(), static_cast<std::size_t>(test.addresses));
        EXPECT_EQ(to.lineCount, test.addresses);
        EXPECT_EQ(to.addresses.front().address, "first@x");
        const std::string lastAddress = "a" + pad + std::to_string(test.addresses - 1) + "@x";
        EXPECT_EQ((--to.addresses.end())->address, lastAddress);
    }

    // As many To: headers as the text blocks once had room for, and more:
    // every value of a kind goes into one text, so none runs short. A run
    // of them without an address, then one with, marks the run.
    std::string many = "To: \r\nTo: (none)\r\n";
    const int lines = 70000;
    for (int i = 0; i < lines; ++i) many += "To: u" + std::to_string(i) + "@x\r\n";
    many += "\r\n";
    MessageContext& c = scan(many);
    const HeaderSlot& to = c.header(HeaderKind::to);
    // The bare To: adds nothing and (none) adds one record, hence 70000 + 1.
    ASSERT_EQ(to.addresses.size(), static_cast<std::size_t>(lines) + 1) << "(none) is an address";
    EXPECT_EQ(to.addresses.at(1).address, "u0@x");
    EXPECT_EQ((--to.addresses.end())->address, "u69999@x");
    EXPECT_EQ(to.firstLine, 1);
    // The two lines ahead of the numbered ones belong to the run even though the first gave no
    // address: 70000 + 2.
    EXPECT_EQ(to.lineCount, lines + 2);

    std::string received;
    const std::size_t headers = 5000;
    for (std::size_t i = 0; i < headers; ++i) received += "Received: by b for <x@y, z@w>\r\n";
    received += "\r\n";
    EXPECT_EQ(scan(received).header(HeaderKind::received).addresses.size(), 2 * headers);
}

TEST_F(HeaderScan, FoldedAddressHeadersKeepEveryRecordWhole)
{
    // Items that span folds (a name on one line, its address on the next),
    // tabs and runs of blanks at the folds, a quoted name with a comma, and
    // a second To: run after another header: every record is kept, with its
    // name and form, as the unfolded value reads.
    std::string bytes = "To: first@x,\r\n";
    std::string expected = "first@x||0";
    // Counts the physical lines of the first To: run, starting with the one that holds first@x;
    // the position of the second run is worked out from it.
    std::int64_t lines = 1;
    for (int i = 0; i < 2000; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 3) {
        case 0:
            bytes += "\t\"Name, " + n + "\"\r\n   <q" + n + "@x>,\r\n";
            // The comma in the quoted name does not end the item. Form 3 is angle brackets (1)
            // plus a name (2).
            expected += " q" + n + "@x|\"Name, " + n + "\"|3";
            lines += 2;
            break;
        case 1:
            bytes += " Plain " + n + "\r\n\t<p" + n + "@x>,\r\n";
            expected += " p" + n + "@x|Plain " + n + "|3";
            lines += 2;
            break;
        default:
            bytes += " a" + n + "@x (comment " + n + "),\r\n";
            // Form 6 is a name (2) that follows the address (4). The comment holds no comma, as
            // one inside parentheses would split the item.
            expected += " a" + n + "@x|(comment " + n + ")|6";
            lines += 1;
            break;
        }
    }
    bytes += " last@x\r\nSubject: between\r\nTO: again@y\r\n\r\nbody, not@this\r\n";
    expected += " last@x||0 again@y||0";

    MessageContext& c = scan(bytes);
    std::string got;
    for (const AddressRecord& r : c.header(HeaderKind::to).addresses) {
        got += (got.empty() ? "" : " ") + r.address.str() + "|" + r.name.str() + "|" + std::to_string(r.form);
    }
    EXPECT_EQ(got, expected);
    // The slot describes the second run only.
    EXPECT_EQ(c.header(HeaderKind::to).firstLine, lines + 3);
    EXPECT_EQ(c.header(HeaderKind::to).lineCount, 1);
}

TEST_F(HeaderScan, MissingFileIsFatal)
{
    MessageContext context;
    context.messageFile = dir_ / "missing.txt";
    // The scan runs in a child process, so its exit does not end the test run; the empty pattern
    // accepts whatever is written to standard error.
    EXPECT_EXIT(scanHeaders(context), ::testing::ExitedWithCode(3), "");
}

TEST(JoinValueLines, JoinsCutsAndEmpties)
{
    TextList lines;
    listAddString(lines, std::string(200, 'a'));
    listAddString(lines, std::string(100, 'b'));
    // 300 is the combined length of the pieces, which are put together without a separator; the
    // result keeps the 200 a and the first 55 b.
    const Str255 joined = joinValueLines(lines, 300);
    EXPECT_EQ(joined, std::string(200, 'a') + std::string(55, 'b'));
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(joinValueLines(lines, 0).empty());
}

}  // namespace
}  // namespace qp
