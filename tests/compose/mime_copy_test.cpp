// The MIME copy: header words and labels, the body stages, and the whole
// working copy read in blocks of any size.
#include "compose/mime_copy.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "compose/body_stage.hpp"
#include "compose/header_words.hpp"
#include "compose/working_copy.hpp"
#include "config/main_config.hpp"
#include "message/header_scan.hpp"
#include "tests/common/mail_text.hpp"
#include "tests/common/scoped_config.hpp"
#include "tests/common/test_util.hpp"

namespace qp {
namespace {

// "Привет" in KOI8-R and in Windows-1251.
const std::string kKoi = "\xf0\xd2\xc9\xd7\xc5\xd4";
// Both strings hold the same six letters, one byte each. In base64 they are 8NLJ18XU and z/Do4uXy,
// the two texts that come back in the cases below.
const std::string kWin = "\xcf\xf0\xe8\xe2\xe5\xf2";

// Each text goes through recodeEncodedWords() with Windows-1251 as target. A word whose charset is
// not known, or whose form or data is broken, must come back byte for byte.
TEST(HeaderWords, EncodedWordsInTheThreePagesAreWrittenInTheTarget)
{
    struct Case {
        const char* label;
        std::string text;
        std::string expected;
    };
    // In the Q case only the escapes change: =f0=d2 becomes =CF=F0, while "a_" and the text after
    // the word stay. The utf-8 word shrinks from twelve octets to six, since each letter takes one
    // byte in the target. The last two cases are malformed: an unknown encoding letter with an
    // unfinished word, and a "*" inside base64.
    const Case cases[] = {
        {"B", "Subject: =?koi8-r?B?8NLJ18XU?=", "Subject: =?windows-1251?B?z/Do4uXy?="},
        {"Q keeps its literal characters and writes hex in upper case", "=?KOI8-R?q?a_=f0=d2?= x",
         "=?windows-1251?Q?a_=CF=F0?= x"},
        {"a language stays", "=?koi8-r*ru?B?8NLJ18XU?=", "=?windows-1251*ru?B?z/Do4uXy?="},
        {"utf-8 is a page like the others; other charsets stay", "=?utf-8?B?0J/RgNC40LLQtdGC?= =?iso-8859-5?Q?=BF?=",
         "=?windows-1251?B?z/Do4uXy?= =?iso-8859-5?Q?=BF?="},
        {"already in the target", "=?windows-1251?B?z/Do4uXy?=", "=?windows-1251?B?z/Do4uXy?="},
        {"not a word", "=?koi8-r?X?abc?= =?koi8-r?B?", "=?koi8-r?X?abc?= =?koi8-r?B?"},
        {"broken base64 stays", "=?koi8-r?B?8N*J?=", "=?koi8-r?B?8N*J?="},
    };
    for (const Case& c : cases) EXPECT_EQ(recodeEncodedWords(c.text, WIN), c.expected) << c.label;
}

// Renaming koi8-r to windows-1251 makes a word six characters longer, which can push it over the
// limit RFC 2047 sets for one encoded word.
TEST(HeaderWords, WordsThatWouldGrowPast75CharactersAreSplit)
{
    // 45 octets: "=?koi8-r?B?" + 60 + "?=" is 73 characters; with
    // "windows-1251" it would be 79.
    const std::string octets(45, '\xc1');
    for (const char encoding : {'B', 'Q'}) {
        std::string word = "=?koi8-r?" + std::string(1, encoding) + "?";
        if (encoding == 'B') {
            word += std::string(60, 'w');  // "www" decodes to 0xC3 0x0C 0x30...; any valid text will do
        } else {
            // The Q word has the same length as the B word: 11 + 20 * 3 + 2 = 73 characters before
            // recoding.
            for (int i = 0; i < 20; ++i) word += "=C1";
        }
        word += "?=";
        const std::string out = recodeEncodedWords("Subject: " + word, WIN);
        std::size_t words = 0;
        for (std::size_t at = out.find("=?"); at != std::string::npos; at = out.find("=?", at + 2)) {
            // The two inner searches step over the charset and the encoding letter before looking
            // for the closing "?=". Searching from the start of the word would stop too early in
            // "?Q?=E0", where the mark before the data and the first escape also read "?=".
            const std::size_t end = out.find("?=", out.find('?', out.find('?', at + 2) + 1) + 1) + 2;
            EXPECT_LE(end - at, 75u) << out;
            ++words;
        }
        // The B word cannot fit in one piece under the new name, so at least two must come out.
        EXPECT_GE(words, encoding == 'B' ? 2u : 1u) << out;
        // No piece may keep the old charset name, or its octets would be read in the wrong page.
        EXPECT_EQ(out.find("koi8-r"), std::string::npos) << out;
    }
}

// Parameters have two ways to carry a charset: percent escapes after charset'language' and encoded
// words inside quotes. Both are recoded, and all else in the field has to stay.
TEST(HeaderWords, Rfc2231ValuesAndQuotedNames)
{
    struct Case {
        const char* label;
        std::string field;
        std::string expected;
    };
    // In the sections case the pieces stand in the order 1, 0, 2, yet the charset named in section
    // 0 also governs section 1: %D2 becomes %F0 and %F0 becomes %CF. Section 2 has no closing
    // star, so it is literal text. A boundary must stay as it is even when it looks like an
    // encoded word, because the delimiter lines in the body repeat it. In utf-8, %D0%9F is one
    // letter and becomes the single escape %CF.
    const Case cases[] = {
        {"one extended value", "Content-Disposition: attachment; filename*=koi8-r''%F0%D2x.txt\r\n",
         "Content-Disposition: attachment; filename*=windows-1251''%CF%F0x.txt\r\n"},
        {"sections: the charset in the first, escapes in every extended one",
         "Content-Type: image/png;\r\n name*1*=%D2; name*0*=KOI8-R'ru'%F0; name*2=.png\r\n",
         "Content-Type: image/png;\r\n name*1*=%F0; name*0*=windows-1251'ru'%CF; name*2=.png\r\n"},
        {"a quoted encoded word in name=", "Content-Type: application/pdf; name=\"=?koi8-r?B?8NLJ18XU?=.pdf\"",
         "Content-Type: application/pdf; name=\"=?windows-1251?B?z/Do4uXy?=.pdf\""},
        {"the boundary is never touched", "Content-Type: multipart/mixed; boundary=\"=?koi8-r?B?8NLJ18XU?=\"",
         "Content-Type: multipart/mixed; boundary=\"=?koi8-r?B?8NLJ18XU?=\""},
        {"utf-8 is a page like the others", "Content-Disposition: inline; filename*=utf-8''%D0%9F",
         "Content-Disposition: inline; filename*=windows-1251''%CF"},
        {"other charsets stay", "Content-Disposition: inline; filename*=iso-8859-5''%BF",
         "Content-Disposition: inline; filename*=iso-8859-5''%BF"},
    };
    for (const Case& c : cases) EXPECT_EQ(recodeField(c.field, WIN), c.expected) << c.label;
}

// Only the charset parameter may change; folding, comments, other parameters and the kind of line
// end are kept.
TEST(HeaderWords, ContentTypeRelabelledKeepingEveryOtherByte)
{
    struct Case {
        const char* label;
        std::string field;
        std::string expected;
    };
    // The new value is written without quotes, and the charset*= form becomes a plain charset=. Of
    // two charset parameters the second is dropped with its semicolon. When there is none, it is
    // added after the last parameter but before a trailing comment and the line end.
    const Case cases[] = {
        {"plain", "Content-Type: text/plain; charset=koi8-r; format=flowed",
         "Content-Type: text/plain; charset=windows-1251; format=flowed"},
        {"blanks around = and a comment", "Content-Type: text/plain; charset = \"KOI8-R\" (Cyrillic); delsp=yes",
         "Content-Type: text/plain; charset = windows-1251 (Cyrillic); delsp=yes"},
        {"folded", "Content-Type: text/plain;\r\n\tformat=flowed;\r\n charset=koi8-r\r\n",
         "Content-Type: text/plain;\r\n\tformat=flowed;\r\n charset=windows-1251\r\n"},
        {"RFC 2231 form", "Content-Type: text/plain; charset*=us-ascii''koi8-r; x=1",
         "Content-Type: text/plain; charset=windows-1251; x=1"},
        {"two of them: one stays", "Content-Type: text/plain; charset=koi8-r; charset=cp866",
         "Content-Type: text/plain; charset=windows-1251"},
        {"none: added after the last parameter", "Content-Type: text/plain; format=flowed (x)\r\n",
         "Content-Type: text/plain; format=flowed; charset=windows-1251 (x)\r\n"},
        {"no subtype", "Content-type: text\n", "Content-type: text; charset=windows-1251\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(relabelContentType(c.field, WIN), c.expected) << c.label;
}

TEST(EntityPlan, OnlyTextInTheFourPagesIsTranslated)
{
    // This plan names a table, which is used for text whatever known charset its label gives: a
    // cp866 part still gets koiWin.
    CopyPlan forced;
    forced.set = forced.active = true;
    forced.forced = TableNumber::koiWin;
    forced.target = WIN;
    // This plan names only the target, so the label of each part picks the table: cp866 gives
    // altWin and utf-8 gives utfWin. Text without a charset, or in us-ascii, gets none.
    CopyPlan page;
    page.set = page.active = true;
    page.target = WIN;
    struct Case {
        const char* header;
        bool inDigest;
        EntityPlan::Kind kind;
        TableNumber forcedTable;
        TableNumber pageTable;
    };
    using K = EntityPlan::Kind;
    constexpr TableNumber none = kNoTable;
    // The last two columns are the tables expected under the forced plan and the page plan. An
    // empty header means plain text, but inside a digest it means a message, as MIME defines.
    // Signed and encrypted multiparts are opaque even with a boundary, since a changed byte would
    // break them. A multipart without a boundary, an unknown transfer encoding or two Content-Type
    // fields also make the entity opaque.
    const Case cases[] = {
        {"Content-Type: text/plain; charset=koi8-r", false, K::text, TableNumber::koiWin, TableNumber::koiWin},
        {"Content-Type: text/html; charset=cp866", false, K::text, TableNumber::koiWin, TableNumber::altWin},
        {"Content-Type: text/plain", false, K::text, TableNumber::koiWin, none},
        {"Content-Type: text/plain; charset=us-ascii", false, K::text, TableNumber::koiWin, none},
        {"Content-Type: text/plain; charset=utf-8", false, K::text, TableNumber::koiWin, TableNumber::utfWin},
        {"Content-Type: text/plain; charset=iso-8859-5", false, K::text, none, none},
        {"", false, K::text, TableNumber::koiWin, none},
        {"", true, K::message, none, none},
        {"Content-Type: image/png; charset=koi8-r", false, K::opaque, none, none},
        {"Content-Type: application/octet-stream", false, K::opaque, none, none},
        {"Content-Type: multipart/mixed; boundary=b; charset=koi8-r", false, K::multipart, none, none},
        {"Content-Type: multipart/mixed", false, K::opaque, none, none},
        {"Content-Type: multipart/signed; boundary=b", false, K::opaque, none, none},
        {"Content-Type: multipart/encrypted; boundary=b", false, K::opaque, none, none},
        {"Content-Type: message/rfc822", false, K::message, none, none},
        {"Content-Type: text/plain; charset=koi8-r\r\nContent-Transfer-Encoding: x-uuencode", false, K::opaque,
         none, none},
        {"Content-Type: text/plain; charset=koi8-r\r\nContent-Type: text/plain; charset=cp866", false, K::opaque,
         none, none},
    };
    for (const Case& c : cases) {
        EntityFacts facts;
        const std::string header = c.header;
        // Passes the fields on one by one without their CR LF. The last has none, so find() gives
        // npos and min() takes the size instead; `at` then lies past the end and the loop stops.
        // An empty header leaves the facts untouched.
        for (std::size_t at = 0; at < header.size();) {
            const std::size_t end = std::min(header.find("\r\n", at), header.size());
            noteField(facts, header.substr(at, end - at));
            at = end + 2;
        }
        const EntityPlan f = planEntity(facts, c.inDigest, 0, forced);
        const EntityPlan p = planEntity(facts, c.inDigest, 0, page);
        EXPECT_EQ(f.kind, c.kind) << c.header;
        EXPECT_EQ(f.table, c.forcedTable) << c.header;
        EXPECT_EQ(p.table, c.pageTable) << c.header;
    }
    // The same header is a multipart one level below kMaxDepth and opaque at kMaxDepth, so the
    // limit itself already counts as too deep.
    EntityFacts deep;
    noteField(deep, "Content-Type: multipart/mixed; boundary=b");
    EXPECT_EQ(planEntity(deep, false, kMaxDepth - 1, forced).kind, EntityPlan::Kind::multipart);
    EXPECT_EQ(planEntity(deep, false, kMaxDepth, forced).kind, EntityPlan::Kind::opaque);
}

// stat follows symbolic links, so a corpus directory reached through a link is accepted.
bool isDirectory(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Joins everything a stage writes in order, so outputs delivered in different portions can be
// compared as one string.
class StringSink final : public ByteSink {
public:
    void write(const char* bytes, std::size_t count) override { text.append(bytes, count); }
    std::string text;
};

// One stage object takes all the pieces, because it has to remember an escape or base64 group cut
// between two of them. finish() must follow the last piece, as the body may end in the middle of
// such a unit. `piece` must not be 0, or the loop would not advance.
std::string throughStage(TableNumber table, TransferEncoding encoding, const std::string& body, std::size_t piece)
{
    StringSink sink;
    const auto stage = makeBodyStage(table, encoding);
    for (std::size_t at = 0; at < body.size(); at += piece) {
        stage->put(body.data() + at, std::min(piece, body.size() - at), sink);
    }
    stage->finish(sink);
    return sink.text;
}

// Translation stops for good at the first fault or at base64 padding, and the rest passes through
// unchanged, even where it would decode again.
TEST(BodyStage, EncodedDataEndsAtItsFaultOrPadding)
{
    struct Case {
        const char* label;
        TransferEncoding encoding;
        std::string body;
        std::string expected;
    };
    // In the first case 8NLJ1w== is four octets and becomes z/Do4g==; its padding ends the data,
    // so the later 8NLJ18XU lines stay. Without padding, the footer's own text is the fault that
    // ends it. A line end inside a group of four keeps its place: 8NLJ1, 8XU becomes z/Do4, uXy.
    // In the quoted-printable case the raw byte 0xC9 before =ZZ is translated, while =F0 after it
    // is not.
    const Case cases[] = {
        {"a footer after base64 padding", TransferEncoding::base64,
         "8NLJ18XU\r\n8NLJ1w==\r\n\r\n-- \r\n8NLJ18XU footer\r\n8NLJ18XU\r\n",
         "z/Do4uXy\r\nz/Do4g==\r\n\r\n-- \r\n8NLJ18XU footer\r\n8NLJ18XU\r\n"},
        {"a footer line without padding before it", TransferEncoding::base64,
         "8NLJ18XU\n\nfooter of the mailing list\n8NLJ18XU\n", "z/Do4uXy\n\nfooter of the mailing list\n8NLJ18XU\n"},
        {"a group across a line end", TransferEncoding::base64, "8NLJ1\n8XU\n", "z/Do4\nuXy\n"},
        {"no line end at all", TransferEncoding::base64, "8NLJ18XU", "z/Do4uXy"},
        {"quoted-printable up to a bad escape", TransferEncoding::quotedPrintable,
         "=F0=d2 =\r\n\xc9 =ZZ =F0\xd2", "=CF=F0 =\r\n\xe8 =ZZ =F0\xd2"},
        {"a soft break with trailing blanks", TransferEncoding::quotedPrintable, "=F0= \t\r\n=F0=",
         "=CF= \t\r\n=CF="},
        {"blanks after \"=\" and then no line end", TransferEncoding::quotedPrintable, "=F0=  <\r\n=F0",
         "=CF=  <\r\n=F0"},
        {"plain", TransferEncoding::plain, kKoi + "\r\n", kWin + "\r\n"},
    };
    for (const Case& c : cases) {
        // Small pieces cut escapes, groups of four and line ends at different places; 4096 is
        // longer than each body here and gives it in one call.
        for (const std::size_t piece : {1u, 2u, 3u, 7u, 4096u}) {
            EXPECT_EQ(throughStage(TableNumber::koiWin, c.encoding, c.body, piece), c.expected)
                << c.label << ", pieces of " << piece;
        }
    }
}

// Message shapes for the read-size test; each is also a small check that
// the copy translates what it should.
struct Shape {
    const char* label;
    std::string message;
};

std::string b64(const std::string& bytes)
{
    return test::encodeBase64Lines(bytes);
}

std::vector<Shape> shapes()
{
    // The "=" right before a line end looks like a soft line break. In the 8bit parts it must stay
    // an ordinary character, and below it is written as =3D.
    const std::string koiText = std::string(40, 'x') + kKoi + "=\r\n" + kKoi + "\r\n";
    std::string qp;
    for (const char c : koiText) {
        static const char kHex[] = "0123456789ABCDEF";
        const auto b = static_cast<unsigned char>(c);
        // Only bytes from 0x80 up and "=" are escaped, so CR LF remain real line ends. 0xF0 gives
        // kHex[15] and kHex[0], that is "=F0".
        if (b >= 0x80 || b == '=') {
            qp += '=';
            qp += kHex[b >> 4];
            qp += kHex[b & 15];
        } else {
            qp += c;
        }
    }
    std::string binary;
    // 37 is odd, so each run of 256 steps yields every byte value once, starting 0, 37, 74. The
    // attachment thus contains all the bytes a translation would alter.
    for (int i = 0; i < 3000; ++i) binary += static_cast<char>((i * 37) & 0xFF);
    const std::string head = "From: joe@host1\r\nTo: anna@host2\r\nSubject: =?koi8-r?B?8NLJ18XU?=\r\nMIME-Version: 1.0\r\n";
    // The outer boundary itself begins with a dash, so its delimiter lines start with three. The
    // HTML part is labelled cp866 though its bytes are KOI8-R: the forced table ignores that
    // label, while the single-page plan follows it. The enclosed message has a raw KOI8-R subject
    // and no Content-Type of its own.
    const std::string mixed =
        head + "Content-Type: multipart/mixed; boundary=\"-=_outer\"\r\n\r\npreamble\r\n"
               "---=_outer\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\n" + koiText +
        "\r\n---=_outer\r\nContent-Type: multipart/alternative; boundary=inner\r\n\r\n"
        "--inner\r\nContent-Type: text/plain; charset=koi8-r\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
        qp + "\r\n--inner\r\nContent-Type: text/html; charset=cp866\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        b64(koiText) + "\r\n--inner--\r\n"
        "\r\n---=_outer\r\nContent-Type: application/octet-stream; name*=koi8-r''%F0%D2\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" + b64(binary) +
        "\r\n---=_outer\r\nContent-Type: message/rfc822\r\n\r\nSubject: " + kKoi + "\r\n\r\n" + koiText +
        "\r\n---=_outer--\r\nepilogue\r\n";
    // Keep the nested message at index 3, where ShapesTranslatePartByPart takes it. In the digest
    // the parts open with an empty header and so are messages, and with no closing delimiter the
    // last one runs to the end of the data.
    return {
        {"single part, 8bit", head + "Content-Type: text/plain; charset=koi8-r\r\n\r\n" + koiText},
        {"single part, quoted-printable",
         head + "Content-Type: text/plain; charset=koi8-r\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + qp},
        {"single part, base64 and a footer", head + "Content-Type: text/plain; charset=koi8-r\r\n"
                                                    "Content-Transfer-Encoding: base64\r\n\r\n" +
                                                 b64(koiText) + "\r\n-- \r\nthe list\r\n"},
        {"nested multiparts", mixed},
        {"LF line ends", [&] {
             std::string lf;
             for (const char c : mixed) {
                 // CR occurs only in line ends here, so dropping it leaves the same message with
                 // bare LF.
                 if (c != '\r') lf += c;
             }
             return lf;
         }()},
        {"digest without a closing boundary",
         head + "Content-Type: multipart/digest; boundary=d\r\n\r\n--d\r\n\r\nSubject: one\r\n\r\n" + koiText +
             "\r\n--d\r\n\r\nSubject: two\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\n" + koiText},
    };
}

// Gives each test a spool directory of its own inside a temporary tree and a configuration
// pointing at it. Tests call copy() for one translated result, or expectSameInEveryReadSize() to
// compare many.
class MimeWorkingCopy : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::makeDirectory(spool_);
        config_->spoolDir = spool_ + "/";
    }
    // The read size set by copy() outlives the call and even the fixture, so it is reset before
    // the next test.
    void TearDown() override { setBodyReadSize(0); }

    // The copy of `message` translated KOI-WIN (or as `plan` says), its
    // body read `size` bytes at a time.
    std::string copy(const std::string& message, std::size_t size, const CopyPlan& plan = {})
    {
        // The message must be on disk before scanHeaders() reads it, and the context it fills is
        // then handed to writeWorkingCopy(). Each call overwrites the same file.
        test::writeFile(message_, message);
        MessageContext context;
        context.messageFile = message_;
        scanHeaders(context);
        context.headersChanged = true;
        context.copyPlan = plan;
        setBodyReadSize(size);
        const Str255 name = writeWorkingCopy(context, TableNumber::koiWin, WIN);
        std::string bytes = test::readFile(name.str());
        // After the call context.size must be the length of the copy, which differs from the
        // original's when a label or word grows.
        EXPECT_EQ(context.size, static_cast<std::int64_t>(bytes.size()));
        // Copies are removed at once, or the corpus test would pile up thousands of them in the
        // spool.
        std::remove(name.str().c_str());
        return bytes;
    }

    // Under a forced table and under a single page (IBM 866).
    void expectSameInEveryReadSize(const std::string& label, const std::string& message)
    {
        CopyPlan page;
        page.set = page.active = true;
        page.target = ALT;
        // The default plan leaves `set` false, so the koiWin table that copy() passes decides; the
        // other plan lets each part's label decide.
        for (const CopyPlan& plan : {CopyPlan{}, page}) {
            // Serves as the reference: with blocks this large, far fewer units are cut between two
            // reads.
            const std::string whole = copy(message, 65536, plan);
            // Small blocks split delimiter lines, CR LF pairs and escapes. With the reference that
            // makes six copies per plan, twelve per message.
            for (const std::size_t size : {1u, 2u, 3u, 7u, 4096u}) {
                // Comparing inside EXPECT_TRUE keeps a failure to the label and the read size
                // instead of printing two whole messages.
                EXPECT_TRUE(copy(message, size, plan) == whole)
                    << label << ", reads of " << size << (plan.set ? ", single page" : ", forced table");
            }
        }
    }

    // Members are initialised in the order declared, and spool_ and message_ are built from dir_,
    // so it must come first.
    test::TempDir dir_;
    test::ScopedMainConfig config_;
    std::string spool_ = dir_ / "spool";
    std::string message_ = dir_ / "message.txt";
};

TEST_F(MimeWorkingCopy, ShapesTranslatePartByPart)
{
    const std::vector<Shape> all = shapes();
    // Index 3 is the nested message; it goes through the default plan, which means KOI8-R to
    // Windows-1251.
    const std::string nested = copy(all[3].message, 65536);
    // The text parts are in Windows-1251 now, the binary part as it was.
    EXPECT_NE(nested.find("Subject: =?windows-1251?B?z/Do4uXy?=\r\n"), std::string::npos);
    EXPECT_NE(nested.find("---=_outer\r\nContent-Type: text/plain; charset=windows-1251\r\n\r\n" +
                          std::string(40, 'x') + kWin),
              std::string::npos);
    EXPECT_NE(nested.find("Content-Type: text/html; charset=windows-1251\r\n"), std::string::npos);
    // The name of the binary part is recoded although its body is not, because headers and bodies
    // are handled apart.
    EXPECT_NE(nested.find("name*=windows-1251''%CF%F0"), std::string::npos);
    // The enclosed message had no Content-Type, so one is added at the end of its header to name
    // the new charset of its text.
    EXPECT_NE(nested.find("Content-Type: message/rfc822\r\n\r\nSubject: " + kWin +
                          "\r\nContent-Type: text/plain; charset=windows-1251\r\n\r\n"),
              std::string::npos);
    // Looks for the raw word in the whole copy, so one text part or subject left untranslated in
    // 8bit form is enough to fail.
    EXPECT_EQ(nested.find(kKoi), std::string::npos);
    // The outer closing delimiter and the epilogue must survive as the very last bytes.
    EXPECT_TRUE(nested.ends_with("\r\n---=_outer--\r\nepilogue\r\n"));
}

TEST_F(MimeWorkingCopy, ReadSizeChangesNoByte)
{
    for (const Shape& shape : shapes()) expectSameInEveryReadSize(shape.label, shape.message);
}

// Every message of the end-to-end table of shapes (the Python test writes
// them out).
TEST_F(MimeWorkingCopy, EndToEndShapesInEveryReadSize)
{
    const std::string shapesDir = dir_ / "shapes";
    // run() does not search PATH, so env does it; the minimal environment still carries PATH for
    // that.
    const test::RunResult written =
        test::run("/usr/bin/env", {"python3", std::string(QUILLPOST_SOURCE_DIR) + "/tests/e2e/mime_shapes_test.py",
                                   "--write-shapes", shapesDir});
    // A missing python3 also ends here, since env then exits with a non-zero code.
    if (written.exitCode != 0) QP_SKIP_OR_FAIL("python3 could not write the shapes: " + written.err);
    const std::vector<std::string> names = test::listDirectory(shapesDir);
    // Without this a script that wrote nothing would let the loop below pass with no message
    // checked.
    EXPECT_GT(names.size(), 20u);
    for (const std::string& name : names) expectSameInEveryReadSize(name, test::readFile(shapesDir + "/" + name));
}

// The shared corpus of real MIME messages, read where it lies.
TEST_F(MimeWorkingCopy, CorpusMessagesInEveryReadSize)
{
    // Found by the build (tests/CMakeLists.txt): beside the repository, or
    // beside the one it was cloned from.
    const std::string root = QUILLPOST_MIME_CORPUS;
    if (root.empty() || !isDirectory(root)) {
        QP_SKIP_OR_FAIL("the MIME corpus beside the repository (../shared/mime-corpus, or QP_MIME_CORPUS) is absent");
    }
    std::size_t count = 0;
    // A lambda cannot call itself by name, but through a std::function captured by reference it
    // can, once for each subdirectory.
    const std::function<void(const std::string&)> walk = [&](const std::string& dir) {
        for (const std::string& name : test::listDirectory(dir)) {
            const std::string path = dir + "/" + name;
            // Licence texts and notes are not messages; they are passed over at every level.
            if (name == "licenses" || name.ends_with(".md")) continue;
            if (isDirectory(path)) {
                walk(path);
            } else {
                expectSameInEveryReadSize(path, test::readFile(path));
                ++count;
            }
        }
    };
    walk(root);
    // A nearly empty corpus directory must fail rather than pass with hardly anything compared.
    EXPECT_GT(count, 100u);
}

}  // namespace
}  // namespace qp
