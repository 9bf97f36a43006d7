// Tests of the working copy over real message files in a temporary spool.
#include "compose/working_copy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compose/time_stamps.hpp"
#include "config/main_config.hpp"
#include "message/header_scan.hpp"
#include "tests/common/mail_text.hpp"
#include "tests/common/scoped_config.hpp"
#include "tests/common/test_util.hpp"

namespace qp {
namespace {

using test::decodeBase64;
using test::decodeQuotedPrintable;
using test::encodeBase64Lines;

constexpr TableNumber kAltKoi = TableNumber::altKoi;
constexpr TableNumber kAltWin = TableNumber::altWin;
constexpr TableNumber kKoiAlt = TableNumber::koiAlt;
constexpr TableNumber kKoiWin = TableNumber::koiWin;

std::string golden(const std::string& name)
{
    return test::goldenFile("compose", name);
}

AddressRecord address(const char* text, const char* name = "", std::uint8_t form = 0)
{
    AddressRecord record;
    record.address = text;
    record.name = name;
    record.form = form;
    return record;
}

// The header lines of a copy (without their CR LF), up to the empty line.
std::vector<std::string> headerLines(const std::string& copy)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = copy.find("\r\n", at);
        if (end == std::string::npos || end == at) return lines;
        lines.push_back(copy.substr(at, end - at));
        at = end + 2;
    }
}

// Checks the Date line of a built copy and returns the copy without it.
std::string withoutDateLine(const std::string& copy)
{
    const std::size_t end = copy.find("\r\n");
    const std::string date = copy.substr(0, end);
    EXPECT_EQ(date.rfind("Date: ", 0), 0u) << date;
    EXPECT_GE(date.size(), 6u + 6u);
    EXPECT_EQ(date.substr(date.size() - 6), " " + zoneText(platform::localDateTime().utcOffsetMinutes).str()) << date;
    return copy.substr(end + 2);
}

struct FoldCase {
    const char* label;
    std::vector<AddressRecord> records;
    std::vector<std::string> lines;
};

class WorkingCopy : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::makeDirectory(spool_);
        config_->spoolDir = spool_ + "/";
    }

    // A context for `bytes` as the message file, analysed by the scanner.
    MessageContext& received(const std::string& bytes)
    {
        test::writeFile(message_, bytes);
        context_ = std::make_unique<MessageContext>();
        context_->messageFile = message_;
        scanHeaders(*context_);
        return *context_;
    }

    // A build-mode context with `text` as the text file.
    MessageContext& built(const std::string& text, const char* subject)
    {
        test::writeFile(message_, text);
        context_ = std::make_unique<MessageContext>();
        context_->messageFile = message_;
        context_->buildMode = true;
        context_->subject = subject;
        return *context_;
    }

    // Marks the slot's addresses as rewritten, as alias rewriting does.
    void rewriteTo(std::vector<AddressRecord> records)
    {
        HeaderSlot& slot = context_->header(HeaderKind::to);
        slot.addresses.clear();
        for (AddressRecord& r : records) slot.addresses.add(r);
        slot.rewrite = true;
        context_->headersChanged = true;
    }

    // The translation choice marks the Content-Type for rewriting.
    void translateTo()
    {
        context_->headersChanged = true;
        context_->header(HeaderKind::contentType).rewrite = true;
    }

    // Writes the copy and returns its bytes; the copy lies in the spool
    // directory under a name of digits and its length is the context's size.
    std::string copy(TableNumber table = kNoTable, CodePage target = kNoCodePage)
    {
        const Str255 name = writeWorkingCopy(*context_, table, target);
        const std::string path = name.str();
        EXPECT_EQ(path.rfind(spool_ + "/", 0), 0u) << path;
        const std::string base = path.substr(spool_.size() + 1);
        EXPECT_FALSE(base.empty());
        EXPECT_EQ(base.find_first_not_of("0123456789"), std::string::npos) << base;
        const std::string bytes = test::readFile(path);
        EXPECT_EQ(context_->size, static_cast<std::int64_t>(bytes.size()));
        return bytes;
    }

    // Builds a message from joe@host1 to the case's recipients and checks
    // the To: lines of its header.
    void expectFolded(const FoldCase& fold)
    {
        MessageContext& c = built("", "");
        c.senders.add(address("joe@host1"));
        for (const AddressRecord& r : fold.records) c.recipients.add(r);
        for (AddressRecord& r : c.recipients) c.passRecipients.push_back(&r);
        const std::vector<std::string> lines = headerLines(copy());
        ASSERT_GE(lines.size(), 2u) << fold.label;
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), fold.lines) << fold.label;
    }

    test::TempDir dir_;
    test::ScopedMainConfig config_;
    std::string spool_ = dir_ / "spool";
    std::string message_ = dir_ / "message.txt";
    std::unique_ptr<MessageContext> context_;
};

TEST_F(WorkingCopy, BuiltMessages)
{
    {
        MessageContext& c = built("Hi Anna,\nsee you.\n", "Hello");
        c.senders.add(address("joe@host1"));
        c.recipients.add(address("anna"));
        c.passRecipients.push_back(&c.recipients.front());
        EXPECT_EQ(withoutDateLine(copy()), golden("built_plain.eml"));
    }
    {
        // Translated: the three MIME lines stand where the Subject would.
        MessageContext& c = built("\x8f\xe0\xa8\xa2\xa5\xe2\r\n", "");
        c.senders.add(address("joe@host1"));
        c.recipients.add(address("anna"));
        c.passRecipients.push_back(&c.recipients.front());
        EXPECT_EQ(withoutDateLine(copy(kAltKoi, KOI)), golden("built_koi_no_subject.eml"));
    }
    {
        // The defaults of a build without -f and -t reach the copy as given.
        MessageContext& c = built("", "");
        c.senders.add(address("Quillpost@localhost"));
        c.recipients.add(address("postmaster"));
        c.passRecipients.push_back(&c.recipients.front());
        EXPECT_EQ(withoutDateLine(copy()), "From: Quillpost@localhost\r\nTo: postmaster\r\n\r\n");
    }
    {
        // Not translated, but written in the page -e (or BUILDENC) names:
        // labelled with it, never left for readers to take for US-ASCII.
        MessageContext& c = built("\xf0\xd2\xc9\r\n", "");
        c.encoding = XlatCode::ofPage(KOI);
        c.senders.add(address("joe@host1"));
        c.recipients.add(address("anna"));
        c.passRecipients.push_back(&c.recipients.front());
        EXPECT_EQ(withoutDateLine(copy()), "From: joe@host1\r\nTo: anna\r\nMIME-Version: 1.0\r\n"
                                           "Content-Type: text/plain; charset=koi8-r\r\n"
                                           "Content-Transfer-Encoding: 8bit\r\n\r\n\xf0\xd2\xc9\r\n");
    }
}

TEST_F(WorkingCopy, OnlyTextInACyrillicPageIsTranslated)
{
    // A table (as XLAT or -e give it) never touches what is not text in
    // one of the four pages, and adds no label to it.
    const std::string png = "Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                            "8NLJ18XU8NLJ18XU\r\n";
    const std::string cyrillic = "Content-Type: text/plain; charset=iso-8859-5\r\n\r\n\xbf\xe0\r\n";
    const std::string binary = "Content-Type: application/octet-stream\r\n\r\n\xf0\xd2\xc9\r\n";
    for (const std::string& message : {png, cyrillic, binary}) {
        received(message);
        translateTo();
        EXPECT_EQ(copy(kKoiWin, WIN), message);
    }

    // A charset on the multipart names nothing; the part's own is the one
    // relabelled, and only its text is translated.
    received("Content-Type: multipart/mixed; charset=koi8-r; boundary=b\r\n\r\n--b\r\n"
             "Content-Type: text/plain; charset=koi8-r\r\n\r\n\xf0\xd2\xc9\r\n--b\r\n"
             "Content-Type: application/octet-stream\r\n\r\n\xf0\xd2\xc9\r\n--b--\r\n");
    translateTo();
    EXPECT_EQ(copy(kKoiWin, WIN),
              "Content-Type: multipart/mixed; charset=koi8-r; boundary=b\r\n\r\n--b\r\n"
              "Content-Type: text/plain; charset=windows-1251\r\n\r\n\xcf\xf0\xe8\r\n--b\r\n"
              "Content-Type: application/octet-stream\r\n\r\n\xf0\xd2\xc9\r\n--b--\r\n");
}

TEST_F(WorkingCopy, EachPassNamesItsOwnRecipient)
{
    MessageContext& c = built("text\r\n", "Two");
    c.senders.add(address("joe@host1"));
    c.recipients.add(address("anna@local"));
    c.recipients.add(address("boris@local"));
    std::vector<std::string> toLines;
    for (AddressRecord& recipient : c.recipients) {
        c.passRecipients.assign(1, &recipient);
        const std::vector<std::string> lines = headerLines(copy());
        ASSERT_EQ(lines.size(), 4u);
        toLines.push_back(lines[2]);
    }
    EXPECT_EQ(toLines, (std::vector<std::string>{"To: anna@local", "To: boris@local"}));
}

TEST_F(WorkingCopy, AddressFieldsAreFolded)
{
    const std::string longName = "Very Long Display Name Of Somebody Who Writes Far Too Much";
    const std::string longAddress = "somebody.with.a.long.address@subdomain.example.com";
    const FoldCase cases[] = {
        {"continued on seven blanks and a blank",
         {address("alexander.petrov@mail.example.org"), address("maria.ivanova@mail.example.org"),
          address("sergei@host.example.net"), address("olga.smirnova@mail.example.org"), address("ivan@h")},
         {"To: alexander.petrov@mail.example.org, maria.ivanova@mail.example.org,",
          "        sergei@host.example.net, olga.smirnova@mail.example.org, ivan@h"}},
        {"an overlong first entry stays on the first line",
         {address(longAddress.c_str(), longName.c_str(), angleBrackets | hasName), address("b@c")},
         {"To: " + longName + " <" + longAddress + ">,", "        b@c"}},
        {"an overlong last entry gets a line of its own",
         {address("a@b"), address(longAddress.c_str(), longName.c_str(), angleBrackets | hasName)},
         {"To: a@b,", "        " + longName + " <" + longAddress + ">"}},
        {"two overlong entries, one line each",
         {address(longAddress.c_str(), longName.c_str(), angleBrackets | hasName),
          address(longAddress.c_str(), longName.c_str(), angleBrackets | hasName)},
         {"To: " + longName + " <" + longAddress + ">,", "        " + longName + " <" + longAddress + ">"}},
        {"exactly 79 columns fit", {address(std::string(40, 'a').c_str()), address(std::string(33, 'b').c_str())},
         {"To: " + std::string(40, 'a') + ", " + std::string(33, 'b')}},
        {"80 columns fold", {address(std::string(40, 'a').c_str()), address(std::string(34, 'b').c_str())},
         {"To: " + std::string(40, 'a') + ",", "        " + std::string(34, 'b')}},
        {"name forms", {address("x@y", "(Xavier)", hasName | nameFollows), address("z@y", "Zoe", hasName)},
         {"To: x@y (Xavier), Zoe z@y"}},
        {"an empty list keeps the field name", {}, {"To:"}},
    };
    for (const FoldCase& fold : cases) expectFolded(fold);
}

TEST_F(WorkingCopy, UnchangedHeaderIsCopiedByteForByte)
{
    const std::string message = "From: a@b\nTo: c@d\n\nbody\r\nwith\rodd\n\rends";
    received(message);
    EXPECT_EQ(copy(), message);
}

// A copy that may be the message itself is only ever one that would equal
// it byte for byte: for every case the claim is checked against the copy a
// real write makes. When it holds, the message file is handed back and
// nothing is made in the spool directory.
TEST_F(WorkingCopy, ReadOnlyCopyIsTheMessageOnlyWhenEqual)
{
    const std::string envelope = "RMAIL.EXE\r\n-f\r\njoe@host1\r\n-t\r\nanna@local\r\n";
    const std::string plain = "From: joe@host1\nTo: anna@local\n\nbody\r\nwith\rodd\n\rends";
    const std::string cyrillic = "From: a@b\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\n\xf0\xd2\xc9\r\n";
    struct Case {
        const char* label;
        std::string bytes;
        TableNumber table;
        bool rewriteTo;
        bool translate;
        bool equal;
    };
    const Case cases[] = {
        {"plain", plain, kNoTable, false, false, true},
        {"empty", "", kNoTable, false, false, true},
        {"spool envelope", envelope + plain, kNoTable, false, false, false},
        {"To rewritten", plain, kNoTable, true, false, false},
        {"translated", cyrillic, kKoiAlt, false, true, false},
        {"translation chosen, nothing marked", cyrillic, kKoiAlt, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        received(c.bytes);
        if (c.rewriteTo) rewriteTo({address("anna.k@alias.example")});
        if (c.translate) translateTo();
        EXPECT_EQ(copyEqualsMessage(*context_, c.table), c.equal);
        if (copyEqualsMessage(*context_, c.table)) {
            EXPECT_EQ(copy(c.table, c.table == kNoTable ? kNoCodePage : ALT), c.bytes);
            const Str255 name = readOnlyWorkingCopy(*context_, c.table, kNoCodePage);
            EXPECT_EQ(name.str(), message_);
            EXPECT_EQ(context_->size, static_cast<std::int64_t>(c.bytes.size()));
        } else {
            const Str255 name = readOnlyWorkingCopy(*context_, c.table, c.table == kNoTable ? kNoCodePage : ALT);
            EXPECT_NE(name.str(), message_);
            EXPECT_EQ(name.str().rfind(spool_ + "/", 0), 0u) << name.str();
            EXPECT_EQ(static_cast<std::int64_t>(test::readFile(name.str()).size()), context_->size);
        }
    }
}

// Build mode writes a header of its own: never the text file itself.
TEST_F(WorkingCopy, BuiltMessageIsNeverShared)
{
    MessageContext& c = built("text\n", "Subject");
    c.senders.add(address("joe@host1"));
    EXPECT_FALSE(copyEqualsMessage(c, kNoTable));
    EXPECT_NE(readOnlyWorkingCopy(c, kNoTable, kNoCodePage).str(), message_);
}

TEST_F(WorkingCopy, SpoolEnvelopeIsSkipped)
{
    const std::string envelope = "RMAIL.EXE\r\n-f\r\njoe@host1\r\n-t\r\nanna@local\r\n";
    const std::string message = "From: joe@host1\nTo: anna@local\n\nbody\n";
    ASSERT_TRUE(received(envelope + message).rmailPreamble);
    EXPECT_EQ(copy(), message);

    // Line numbers of the header runs count the envelope lines too.
    received(envelope + message);
    rewriteTo({address("anna.k@alias.example")});
    EXPECT_EQ(copy(), "From: joe@host1\r\nTo: anna.k@alias.example\r\n\r\nbody\n");
}

TEST_F(WorkingCopy, RewrittenRunReplacedInPlace)
{
    received(golden("to_run.in"));
    rewriteTo({address("anna.k@alias.example"), address("boris@local", "Boris", angleBrackets | hasName),
               address("clara@local", "(Clara)", hasName | nameFollows)});
    EXPECT_EQ(copy(), golden("to_run.eml"));
}

TEST_F(WorkingCopy, ContentTypeCharsetRewritten)
{
    received(golden("flowed_alt.in"));
    translateTo();
    EXPECT_EQ(copy(kAltWin, WIN), golden("flowed_win.eml"));

    received(golden("no_charset_koi.in"));
    translateTo();
    EXPECT_EQ(copy(kKoiAlt, ALT), golden("no_charset_alt.eml"));

    // A quoted value ending the field: the quotes go, the parameter's own
    // letter case stays.
    received("Content-Type: text/plain; CHARSET=\"koi8-r\"\r\n\r\n");
    translateTo();
    EXPECT_EQ(copy(kKoiAlt, ALT), "Content-Type: text/plain; CHARSET=IBM866\r\n\r\n");
}

TEST_F(WorkingCopy, HeaderCutShortGetsItsEnd)
{
    received("From: a@b\r\nTo: c@d");
    rewriteTo({address("e@f")});
    EXPECT_EQ(copy(), "From: a@b\r\nTo: e@f\r\n\r\n");

    received("From: a@b\r\nSubject: x");
    translateTo();
    EXPECT_EQ(copy(kKoiAlt, ALT), "From: a@b\r\nSubject: x\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
                                  "charset=IBM866\r\nContent-Transfer-Encoding: 8bit\r\n\r\n");
}

TEST_F(WorkingCopy, RewriteOfAHeaderLargerThanWhatIsHeld)
{
    // A header block of more than 4 MiB is held in part; the lines after
    // that part are copied one by one, each after the one before, and a
    // rewritten run there is replaced in place.
    std::string pad;
    for (int i = 0; i < 70000; ++i) pad += "X-Pad-" + std::to_string(i) + ": " + std::string(60, 'p') + "\r\n";
    received("From: a@b\r\n" + pad + "To: c@d\r\nX-After: 1\r\nX-After: 2\r\n\r\nbody\r\n");
    rewriteTo({address("e@f")});
    EXPECT_EQ(copy(), "From: a@b\r\n" + pad + "To: e@f\r\nX-After: 1\r\nX-After: 2\r\n\r\nbody\r\n");
}

TEST_F(WorkingCopy, BlankOnlyLineEndsTheHeader)
{
    // The scanner ends the header block at a line of blanks and tabs; the
    // copy must end it there too and leave the body alone: its long line
    // whole, its bare line ends as they are, no Content-Type inside it.
    // Readers may take that line for a folded one and read on: a copy
    // that would translate leaves such a message exactly as it is.
    const std::string body = "first\n" + std::string(300, 'b') + "\n\nlast";
    received("Subject: x\r\n \t \r\n" + body);
    translateTo();
    EXPECT_EQ(copy(kKoiAlt, ALT), "Subject: x\r\n \t \r\n" + body);

    received("To: c@d\r\n\t\r\n" + body);
    rewriteTo({address("e@f")});
    EXPECT_EQ(copy(), "To: e@f\r\n\r\n" + body);
}

TEST_F(WorkingCopy, LongHeaderLinesKeepTheirLineEnd)
{
    // Mail allows header lines far longer than 255 bytes (a long References
    // or signature line): rewriting the header around one keeps every byte.
    for (const std::size_t length : {254u, 255u, 256u, 998u, 5000u}) {
        const std::string longLine = "X-Long: " + std::string(length - 8, 'x');
        received("To: c@d\r\n" + longLine + "\r\nX-Next: y\r\n\r\nbody");
        rewriteTo({address("e@f")});
        EXPECT_EQ(copy(), "To: e@f\r\n" + longLine + "\r\nX-Next: y\r\n\r\nbody") << length;
    }
}

TEST_F(WorkingCopy, LargeBodyTranslatedAcrossBlocks)
{
    std::string body(3 * 65536 + 123, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    const std::string header = "Subject: \xf0\xd2\xc9\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\n";
    received(header + body);
    translateTo();
    const std::string result = copy(kKoiAlt, ALT);

    const TranslationTable& table = translationTable(kKoiAlt);
    std::string expected = body;
    for (char& b : expected) b = static_cast<char>(table[static_cast<unsigned char>(b)]);
    const std::string expectedHeader = "Subject: \x8f\xe0\xa8\r\nContent-Type: text/plain; charset=IBM866\r\n\r\n";
    ASSERT_EQ(result.size(), expectedHeader.size() + expected.size());
    EXPECT_EQ(result.substr(0, expectedHeader.size()), expectedHeader);
    EXPECT_TRUE(result.substr(expectedHeader.size()) == expected);
}

TEST_F(WorkingCopy, FieldWhoseLastEntryEndsInABlankIsWritten)
{
    // "x@y ," is x@y with an empty name after it: its entry ends in a blank.
    // A line holding an entry is always written; only a continuation line
    // that received none is not.
    const AddressRecord trailing = address("old@x", "", hasName | nameFollows);
    const std::string filler(66, 'f');
    const FoldCase cases[] = {
        {"the only entry", {trailing}, {"To: old@x "}},
        {"the last of two", {address("c@d"), trailing}, {"To: c@d, old@x "}},
        {"the last on a continuation line", {address((filler + "@x").c_str()), trailing},
         {"To: " + filler + "@x,", "        old@x "}},
        {"an overlong last entry ending in a blank",
         {address("a@b"), address("long@x", std::string(80, 'n').c_str(), hasName | nameFollows)},
         {"To: a@b,", "        long@x " + std::string(80, 'n')}},
    };
    for (const FoldCase& fold : cases) expectFolded(fold);

    // The same through the rewrite of a received header.
    received("From: a@b\r\nTo: old@x ,\r\nSubject: s\r\n\r\nbody");
    ASSERT_EQ(context_->header(HeaderKind::to).addresses.size(), 1u);
    context_->header(HeaderKind::to).addresses.front().address = "new@x";
    context_->header(HeaderKind::to).rewrite = true;
    context_->headersChanged = true;
    EXPECT_EQ(copy(), "From: a@b\r\nTo: new@x \r\nSubject: s\r\n\r\nbody");
}

TEST_F(WorkingCopy, UntranslatedCopyKeepsItsCharsetLabel)
{
    // The flags an earlier translated copy of the pass set are still on
    // when a later rule's copy is not translated: that copy is not
    // relabelled, gains no label, and keeps its header bytes.
    const std::string labelled = "From: a@b\nContent-Type: text/plain; charset=koi8-r\n\n\xc1\xc2\n";
    const std::string unlabelled = "From: a@b\nSubject: s\n\n\xc1\xc2\n";
    for (const std::string& message : {labelled, unlabelled}) {
        received(message);
        translateTo();
        EXPECT_EQ(copy(kKoiAlt, ALT).substr(0, 11), "From: a@b\r\n");
        EXPECT_EQ(copy(kNoTable, ALT), message);
        EXPECT_EQ(copy(kNoTable, kNoCodePage), message);
    }

    // An address field changed by routing is still written anew; the
    // Content-Type stays as it was.
    received("To: c@d\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\nbody");
    translateTo();
    rewriteTo({address("e@f")});
    EXPECT_EQ(copy(kNoTable, ALT), "To: e@f\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\nbody");
}

std::string translated(TableNumber table, std::string bytes)
{
    const TranslationTable& map = translationTable(table);
    for (char& b : bytes) b = static_cast<char>(map[static_cast<unsigned char>(b)]);
    return bytes;
}

// Every byte value, in an order that puts each next to many others.
std::string allOctets(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return bytes;
}

TEST_F(WorkingCopy, QuotedPrintableBodyTranslatedByItsOctets)
{
    // KOI8-R E1 and E2 are ALT 80 and 81; the ASCII escape =3d is left as
    // written, a soft line break, a bad escape and a final "=" stay, and a
    // raw 8-bit byte is translated as in a plain body.
    const std::string header =
        "Content-Type: text/plain; charset=koi8-r\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    received(header + "=E1=e2 =3d =\r\nx\xe1=ZZ=4=");
    translateTo();
    EXPECT_EQ(copy(kKoiAlt, ALT), "Content-Type: text/plain; charset=IBM866\r\n"
                                  "Content-Transfer-Encoding: quoted-printable\r\n\r\n=80=81 =3d =\r\nx\x80=ZZ=4=");
}

TEST_F(WorkingCopy, EncodedBodiesTranslatedAcrossBlocks)
{
    // Bodies of more than two blocks; the Subject's length moves where the
    // blocks end, so escapes, soft breaks and base64 groups are cut at
    // every offset. The copy decodes to the original octets translated.
    std::string qp;
    const std::string octets = allOctets(2 * 65536 / 3 + 500);
    for (std::size_t i = 0; i < octets.size(); ++i) {
        static const char kHex[] = "0123456789ABCDEF";
        const auto b = static_cast<unsigned char>(octets[i]);
        qp += '=';
        qp += kHex[b >> 4];
        qp += kHex[b & 15];
        if (i % 25 == 24) qp += "=\r\n";
    }
    const std::string base64 = encodeBase64Lines(allOctets(3 * 65536 / 2 + 2));
    struct Case {
        const char* encoding;
        const std::string& body;
        std::string (*decode)(const std::string&);
    };
    for (const Case& c : {Case{"quoted-printable", qp, decodeQuotedPrintable},
                          Case{"base64", base64, decodeBase64}}) {
        for (std::size_t pad = 0; pad < 6; ++pad) {
            SCOPED_TRACE(std::string(c.encoding) + " pad " + std::to_string(pad));
            const std::string header = "Subject: " + std::string(pad, 's') +
                                       "\r\nContent-Type: text/plain; charset=koi8-r\r\n"
                                       "Content-Transfer-Encoding: " + c.encoding + "\r\n\r\n";
            received(header + c.body);
            ASSERT_NE(context_->transferEncoding, TransferEncoding::plain);
            translateTo();
            const std::string result = copy(kKoiAlt, ALT);
            const std::size_t bodyAt = result.find("\r\n\r\n") + 4;
            const std::string body = result.substr(bodyAt);
            ASSERT_EQ(body.size(), c.body.size());
            EXPECT_TRUE(c.decode(body) == translated(kKoiAlt, c.decode(c.body)));
            EXPECT_EQ(body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\r\n"),
                      std::string::npos);
        }
    }
}

TEST_F(WorkingCopy, Base64DataEndsAtALineThatIsNotBase64)
{
    // The data ends before the first line holding anything but base64: that
    // line, longer than a block, and everything after it are copied as they
    // are, even what looks like base64 again.
    const std::string header = "Content-Transfer-Encoding: base64\r\n\r\n";
    const std::string before = encodeBase64Lines(allOctets(3 * 20000));
    const std::string split = "QU" + std::string(65536, '!') + "JD\r\n";
    const std::string after = encodeBase64Lines(allOctets(3 * 1000));
    received(header + before + split + after);
    translateTo();
    const std::string result = copy(kKoiAlt, ALT);
    const std::string body = result.substr(result.find("\r\n\r\n") + 4);
    ASSERT_EQ(body.size(), before.size() + split.size() + after.size());
    EXPECT_TRUE(decodeBase64(body.substr(0, before.size())) == translated(kKoiAlt, decodeBase64(before)));
    EXPECT_TRUE(body.substr(before.size()) == split + after);
}

TEST_F(WorkingCopy, MissingMessageFileEndsTheRun)
{
    MessageContext& c = built("", "");
    c.messageFile = dir_ / "missing.txt";
    EXPECT_EXIT(
        {
            test::withOutputOnStderr();
            (void)writeWorkingCopy(c, kNoTable, kNoCodePage);
        },
        ::testing::ExitedWithCode(3), "Cannot open file " + c.messageFile.str());
}

}  // namespace
}  // namespace qp
