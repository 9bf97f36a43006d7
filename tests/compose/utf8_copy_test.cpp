// The copy into and out of UTF-8: stages that change lengths, encoded words
// that grow, header lines that are folded, and 8bit bodies that become
// quoted-printable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codepage/utf8.hpp"
#include "compose/body_stage.hpp"
#include "compose/header_words.hpp"
#include "compose/mime_copy.hpp"
#include "compose/working_copy.hpp"
#include "config/main_config.hpp"
#include "message/header_scan.hpp"
#include "tests/common/mail_text.hpp"
#include "tests/common/scoped_config.hpp"
#include "tests/common/test_util.hpp"

namespace qp {
namespace {

// "Привет" in KOI8-R and in UTF-8.
const std::string kKoi = "\xf0\xd2\xc9\xd7\xc5\xd4";
const std::string kUtf = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82";

std::string repeat(const std::string& text, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

std::string converted(TableNumber table, const std::string& text)
{
    std::string out;
    convertAppend(table, CharsetVariant::standard, text, out);
    return out;
}

// Quoted-printable decoded, soft breaks with either line end.
std::string decodeQp(const std::string& text)
{
    std::string crlf;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "=\n") == 0) {
            crlf += "=\r\n";
            ++i;
        } else {
            crlf += text[i];
        }
    }
    return test::decodeQuotedPrintable(crlf);
}

class StringSink final : public ByteSink {
public:
    void write(const char* bytes, std::size_t count) override { text.append(bytes, count); }
    std::string text;
};

std::string throughStage(TableNumber table, TransferEncoding encoding, const std::string& body, std::size_t piece,
                         bool writeQuotedPrintable = false, bool crlf = true)
{
    StringSink sink;
    const auto stage = makeBodyStage(table, encoding, CharsetVariant::standard, writeQuotedPrintable, crlf);
    for (std::size_t at = 0; at < body.size(); at += piece) {
        stage->put(body.data() + at, std::min(piece, body.size() - at), sink);
    }
    stage->finish(sink);
    return sink.text;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// Every stage gives the same decoded text whatever the pieces, a UTF-8
// character or an escape cut between two of them included.
TEST(Utf8Stages, DecodeConvertEncodeInPiecesOfAnySize)
{
    // Lines of KOI8-R text with blanks, "=" and a trailing blank.
    std::string koi;
    for (int line = 0; line < 40; ++line) koi += repeat(kKoi + " a=b ", 9) + " \r\n";
    const std::string utf = converted(TableNumber::koiUtf, koi);
    ASSERT_GT(utf.size(), koi.size());

    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(throughStage(TableNumber::koiUtf, TransferEncoding::plain, koi, piece), utf);
        EXPECT_EQ(throughStage(TableNumber::utfKoi, TransferEncoding::plain, utf, piece), koi);

        const std::string qpIn = throughStage(TableNumber::koiUtf, TransferEncoding::plain, koi, 65536, true);
        EXPECT_EQ(decodeQp(qpIn), utf);
        // Quoted-printable KOI8-R into quoted-printable UTF-8 and back.
        const std::string koiQp = throughStage(TableNumber::utfKoi, TransferEncoding::plain, utf, 65536, true);
        EXPECT_EQ(decodeQp(koiQp), koi);
        const std::string utfQp = throughStage(TableNumber::koiUtf, TransferEncoding::quotedPrintable, koiQp, piece);
        EXPECT_EQ(decodeQp(utfQp), utf);
        for (const std::string& line : linesOf(utfQp)) EXPECT_LE(line.size(), 76u) << line;

        // Base64 in lines of 64 characters stays in lines of 64.
        std::string koi64;
        const std::string all = test::encodeBase64Lines(koi);
        for (std::size_t at = 0; at < all.size();) {
            std::size_t end = all.find("\r\n", at);
            const std::string line = all.substr(at, end - at);
            at = end + 2;
            koi64 += line;
        }
        std::string wrapped;
        for (std::size_t at = 0; at < koi64.size(); at += 64) wrapped += koi64.substr(at, 64) + "\r\n";
        const std::string utf64 = throughStage(TableNumber::koiUtf, TransferEncoding::base64, wrapped, piece);
        EXPECT_EQ(test::decodeBase64(utf64), utf);
        const std::vector<std::string> lines = linesOf(utf64);
        ASSERT_GT(lines.size(), 2u);
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u) << i;
        EXPECT_EQ(utf64.substr(utf64.size() - 2), "\r\n");
        EXPECT_EQ(test::decodeBase64(throughStage(TableNumber::utfKoi, TransferEncoding::base64, utf64, piece)),
                  koi);
    }
}

TEST(Utf8Stages, QuotedPrintableWriterKeepsLinesAndMarksWhatCouldMislead)
{
    // A soft break never comes inside an escape; a line begun by a soft
    // break escapes "-" and "F"; blanks before a line end are escaped.
    const std::string koi = repeat(kKoi, 12) + "--boundary" + repeat("F", 80) + " \nend \n";
    const std::string qp = throughStage(TableNumber::koiUtf, TransferEncoding::plain, koi, 3, true, false);
    EXPECT_EQ(decodeQp(qp), converted(TableNumber::koiUtf, koi));
    for (const std::string& line : linesOf(qp)) {
        EXPECT_LE(line.size(), 76u) << line;
        EXPECT_NE(line.rfind("-", 0), 0u) << line;
        EXPECT_NE(line.rfind("F", 0), 0u) << line;
        EXPECT_TRUE(line.empty() || (line.back() != ' ' && line.back() != '\t')) << line;
    }
    // The header's line end (LF here) is that of the soft breaks too.
    EXPECT_EQ(qp.find('\r'), std::string::npos);
}

TEST(Utf8Stages, BrokenEncodingsAreConvertedUpToTheFault)
{
    // "=" followed by neither hex nor a line end: converted up to it, the
    // rest as it came.
    const std::string qp = "=F0=D2 x\r\nab=ZZ=F0\r\n";
    EXPECT_EQ(throughStage(TableNumber::koiUtf, TransferEncoding::quotedPrintable, qp, 1),
              "=D0=9F=D1=80 x\r\nab=ZZ=F0\r\n");
    // Base64 ends at its padding and at a line that is not base64; what
    // follows stays as it came.
    const std::string b64 = test::encodeBase64Lines(kKoi) + "-- \r\nfooter \xf0\r\n";
    const std::string out = throughStage(TableNumber::koiUtf, TransferEncoding::base64, b64, 5);
    EXPECT_EQ(test::decodeBase64(out.substr(0, out.find("-- "))), kUtf);
    EXPECT_EQ(out.substr(out.find("-- ")), "-- \r\nfooter \xf0\r\n");
}

TEST(Utf8HeaderWords, GrowingWordsAreSplitBetweenCharacters)
{
    // 40 letters of KOI8-R: 40 octets, 80 in UTF-8.
    const std::string letters = repeat(kKoi, 6) + kKoi.substr(0, 4);
    std::string b64Word = "=?koi8-r?B?";
    {
        // The word's base64 text, from the test helper (one line).
        std::string lines = test::encodeBase64Lines(letters);
        for (std::size_t at; (at = lines.find("\r\n")) != std::string::npos;) lines.erase(at, 2);
        b64Word += lines + "?=";
    }
    std::string qWord = "=?KOI8-R?Q?";
    for (const char c : letters) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        qWord += '=';
        qWord += kHex[static_cast<unsigned char>(c) >> 4];
        qWord += kHex[static_cast<unsigned char>(c) & 15];
    }
    qWord += "?=";
    const std::string expected = converted(TableNumber::koiUtf, letters);
    for (const std::string& word : {b64Word, qWord}) {
        const std::string out = recodeEncodedWords("Subject: " + word, UTF);
        std::string joined;
        std::size_t words = 0;
        for (std::size_t at = out.find("=?"); at != std::string::npos; at = out.find("=?", at + 2)) {
            const std::size_t textStart = out.find('?', out.find('?', at + 2) + 1) + 1;
            const std::size_t end = out.find("?=", textStart);
            EXPECT_LE(end + 2 - at, 75u) << out;
            EXPECT_EQ(out.substr(at, 10), "=?utf-8?" + std::string(1, out[at + 8]) + "?") << out;
            const std::string text = out.substr(textStart, end - textStart);
            std::string octets;
            if (out[at + 8] == 'B') {
                octets = test::decodeBase64(text);
            } else {
                octets = decodeQp(text);
            }
            // Each word holds whole characters: it converts back without "?".
            std::string back;
            convertAppend(TableNumber::utfKoi, CharsetVariant::standard, octets, back);
            EXPECT_EQ(back.find('?'), std::string::npos) << out;
            joined += octets;
            at = end;
            ++words;
        }
        EXPECT_GE(words, 2u) << out;
        EXPECT_EQ(joined, expected) << out;
    }
    // Out of UTF-8 a word shrinks, and koi8-u words keep their letters.
    EXPECT_EQ(recodeEncodedWords("=?UTF-8?B?0J/RgNC40LLQtdGC?=", KOI), "=?koi8-r?B?8NLJ18XU?=");
    EXPECT_EQ(recodeEncodedWords("=?koi8-u?Q?=A4?=", UTF), "=?utf-8?Q?=D1=94?=");
}

TEST(Utf8HeaderWords, Rfc2231SectionsShareOneConversion)
{
    // "Пр" in UTF-8, cut between two sections inside the second letter.
    EXPECT_EQ(recodeField("Content-Disposition: attachment; filename*0*=utf-8''%D0%9F%D1; filename*1*=%80.txt",
                          KOI),
              "Content-Disposition: attachment; filename*0*=koi8-r''%F0; filename*1*=%D2.txt");
    EXPECT_EQ(recodeField("Content-Disposition: attachment; filename*=koi8-r''%F0x.txt", UTF),
              "Content-Disposition: attachment; filename*=utf-8''%D0%9Fx.txt");
}

TEST(Utf8HeaderText, LinesThatGrowAreFoldedBeforeBlanks)
{
    // 14 words of six letters: 97 columns in KOI8-R, 181 in UTF-8.
    const std::string subject = "Subject:" + repeat(" " + kKoi, 14);
    const std::string out = translateHeaderText(TableNumber::koiUtf, CharsetVariant::standard, subject + "\r\n");
    std::string unfolded;
    for (const std::string& line : linesOf(out)) {
        EXPECT_LE(line.size(), 78u) << line;
        unfolded += line;
    }
    EXPECT_EQ(unfolded, converted(TableNumber::koiUtf, subject));
    EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
    EXPECT_NE(out.find("\r\n "), std::string::npos);
    // A line that does not grow past the width, or that has no 8-bit
    // text, is left as it is; a single-byte table never folds.
    const std::string shortLine = "Subject: " + kKoi + "\n";
    EXPECT_EQ(translateHeaderText(TableNumber::koiUtf, CharsetVariant::standard, shortLine),
              "Subject: " + kUtf + "\n");
    const std::string ascii = "X-Long:" + repeat(" word", 30);
    EXPECT_EQ(translateHeaderText(TableNumber::koiUtf, CharsetVariant::standard, ascii), ascii);
    EXPECT_EQ(translateHeaderText(TableNumber::koiWin, CharsetVariant::standard, subject).size(), subject.size());
}

class Utf8Copy : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::makeDirectory(spool_);
        config_->spoolDir = spool_ + "/";
    }

    std::string copy(const std::string& message, TableNumber table)
    {
        test::writeFile(message_, message);
        MessageContext context;
        context.messageFile = message_;
        scanHeaders(context);
        context.headersChanged = true;
        context.header(HeaderKind::contentType).rewrite = true;
        const Str255 name = writeWorkingCopy(context, table, tableTarget(table));
        const std::string bytes = test::readFile(name.str());
        EXPECT_EQ(context.size, static_cast<std::int64_t>(bytes.size()));
        return bytes;
    }

    test::TempDir dir_;
    test::ScopedMainConfig config_;
    std::string spool_ = dir_ / "spool";
    std::string message_ = dir_ / "message.txt";
};

TEST_F(Utf8Copy, EightBitLineThatWouldPass998OctetsBecomesQuotedPrintable)
{
    // 600 letters: 600 octets in KOI8-R, 1200 in UTF-8.
    const std::string longLine = repeat(kKoi, 100);
    const std::string body = "short\r\n" + longLine + "\r\nlast\r\n";

    // At the top level, with and without a transfer encoding field.
    for (const std::string& encoding : {std::string("Content-Transfer-Encoding: 8bit\r\n"), std::string()}) {
        const std::string out =
            copy("Subject: x\r\nContent-Type: text/plain; charset=koi8-r\r\n" + encoding + "\r\n" + body,
                 TableNumber::koiUtf);
        const std::string header = out.substr(0, out.find("\r\n\r\n") + 4);
        EXPECT_NE(header.find("charset=utf-8"), std::string::npos) << header;
        EXPECT_NE(header.find("Content-Transfer-Encoding: quoted-printable\r\n"), std::string::npos) << header;
        EXPECT_EQ(header.find("8bit"), std::string::npos) << header;
        const std::string encoded = out.substr(header.size());
        EXPECT_EQ(decodeQp(encoded), converted(TableNumber::koiUtf, body));
        for (const std::string& line : linesOf(encoded)) EXPECT_LE(line.size(), 76u);
    }

    // In a multipart only the part with the long line is re-encoded; the
    // read-ahead stops at the part's boundary, so a long line in the next
    // part does not count for the first.
    const std::string message = "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
                                "--b\r\nContent-Type: text/plain; charset=koi8-r\r\n"
                                "Content-Transfer-Encoding: 8bit\r\n\r\n" + kKoi + "\r\n"
                                "--b\r\nContent-Type: text/plain; charset=koi8-r\r\n"
                                "Content-Transfer-Encoding: 8bit\r\n\r\n" + longLine + "\r\n--b--\r\n";
    const std::string out = copy(message, TableNumber::koiUtf);
    const std::size_t second = out.find("--b\r\n", out.find("--b\r\n") + 1);
    ASSERT_NE(second, std::string::npos) << out;
    const std::string first = out.substr(0, second);
    EXPECT_NE(first.find("Content-Transfer-Encoding: 8bit\r\n\r\n" + kUtf + "\r\n"), std::string::npos) << first;
    const std::string rest = out.substr(second);
    EXPECT_NE(rest.find("Content-Transfer-Encoding: quoted-printable\r\n\r\n"), std::string::npos) << rest;
    const std::size_t bodyAt = rest.find("\r\n\r\n") + 4;
    const std::string encoded = rest.substr(bodyAt, rest.find("\r\n--b--") - bodyAt);
    EXPECT_EQ(decodeQp(encoded), converted(TableNumber::koiUtf, longLine));

    // A line of 499 letters grows to 998 octets: still 8bit.
    const std::string edge = copy("Content-Type: text/plain; charset=koi8-r\r\n\r\n" + repeat("\xc1", 499) + "\r\n",
                                  TableNumber::koiUtf);
    EXPECT_EQ(edge.find("quoted-printable"), std::string::npos);
    EXPECT_NE(edge.find(repeat("\xd0\xb0", 499) + "\r\n"), std::string::npos);
}

TEST_F(Utf8Copy, BoundariesStayAtLineStartsWhateverTheStageWrites)
{
    // A soft break just before the delimiter, and escaped dashes that
    // decode to a line that begins like it: neither moves a delimiter.
    const std::string message = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                                "Content-Type: text/plain; charset=koi8-r\r\n"
                                "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                                "=F0=D2\r\n=2D=2Db\r\nab=\r\n--b--\r\n";
    const std::string out = copy(message, TableNumber::koiUtf);
    EXPECT_NE(out.find("\r\n\r\n=D0=9F=D1=80\r\n=2D-b\r\nab=\r\n--b--\r\n"), std::string::npos) << out;
}

TEST_F(Utf8Copy, Utf8IntoEachPageWithItsStandIns)
{
    const std::string text = "\xc2\xab" + kUtf + "\xc2\xbb \xe2\x80\x94 \xe2\x80\xa6 \xe2\x84\x96 \xe4\xb8\xad\xe2\r\n";
    const std::string message = "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text;
    EXPECT_EQ(copy(message, TableNumber::utfKoi),
              "Content-Type: text/plain; charset=koi8-r\r\n\r\n\"" + kKoi + "\" - ... ? ??\r\n");
    // Windows-1251 has « » — … №; IBM 866 has №.
    EXPECT_EQ(copy(message, TableNumber::utfWin),
              "Content-Type: text/plain; charset=windows-1251\r\n\r\n\xab\xcf\xf0\xe8\xe2\xe5\xf2\xbb \x97 \x85 \xb9 "
              "??\r\n");
    EXPECT_EQ(copy(message, TableNumber::utfAlt),
              "Content-Type: text/plain; charset=IBM866\r\n\r\n\"\x8f\xe0\xa8\xa2\xa5\xe2\" - ... \xfc ??\r\n");
}

}  // namespace
}  // namespace qp
