// Working copies through the real binary where header fields, charset labels
// and encoded bodies once went wrong: fields whose last entry ends in a
// blank, copies of a pass after a translated one, headers of thousands of
// addresses, and quoted-printable and base64 bodies under translation.
// Every copy is compared byte for byte; encoded bodies are decoded by the
// tests' own decoders (tests/common/mail_text), independently of the
// program, and compared with iconv's rendering.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/mail_text.hpp"
#include "tests/common/test_util.hpp"

namespace qp::test {
namespace {

using Names = std::vector<std::string>;

class ReviewFaultsE2eTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* d : {"etc", "mail", "mail/anna", "mail/bob", "mail/postmaster", "spool", "in"}) {
            makeDirectory(tmp / d);
        }
    }

    void writeMainConfig(const std::string& extra)
    {
        writeFile(tmp / "etc/QUILLPST.CFG", "MAILDIR = " + (tmp / "mail/") + "\r\nSPOOLDIR = " + (tmp / "spool/") +
                                                "\r\nUSERS = anna bob postmaster\r\nLOCALS = host2\r\n"
                                                "POSTMASTERS = postmaster\r\nPOP3TYPE = OS2POPS\r\n"
                                                "ERRPOSTMASTER = NONE\r\n" + extra);
    }
    void writeRoute(const std::string& text) { writeFile(tmp / "etc/QUILLPS2.CFG", text); }

    // Runs the program on `file` (a message, or with -b the text of one)
    // and checks that it succeeded and left no working copy behind.
    void quillpost(std::vector<std::string> args, const std::string& file)
    {
        writeFile(tmp / "in/message.txt", file);
        args.insert(args.begin(), {"-c", tmp / "etc/QUILLPST.CFG"});
        args.push_back(tmp / "in/message.txt");
        const RunOptions options = inDirectory(tmp.path());
        const RunResult r = test::runQuillpost(args, options);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(listDirectory(tmp / "spool"), Names{});
    }

    // The messages of the user's OS2POPS mailbox, without envelope lines.
    std::vector<std::string> mailbox(const std::string& user) const { return os2popsMessages(tmp / ("mail/" + user)); }

    TempDir tmp;
};

const std::string kDeliverLocals = "CONFIG = inbound\r\nFROM = *\r\nTO = LOCALS\r\nACTION = POP3\r\nTARGET = *\r\n";

// A field whose last entry ends in a blank ("x@y ," is x@y with an empty
// name after it) is written like any other.
TEST_F(ReviewFaultsE2eTest, FieldWhoseLastEntryEndsInABlank)
{
    struct Case {
        const char* label;
        std::string mainExtra;
        std::string route;
        std::vector<std::string> args;
        std::string file;
        std::string copy;  // Date lines masked
    };
    const std::string body = "\r\nbody\r\n";
    const std::string masquerade =
        "CONFIG = inbound\r\nMASQUERADE = host2\r\nFROM = *\r\nTO = LOCALS\r\nACTION = POP3\r\nTARGET = *\r\n";
    const Case cases[] = {
        {"an aliased To: of one entry", "ALIAS = anna@host2 old@host2\r\n", kDeliverLocals, {"inbound"},
         "From: joe@host1\r\nTo: old@host2 ,\r\nSubject: hi\r\n" + body,
         "From: joe@host1\r\nTo: anna@host2 \r\nSubject: hi\r\n" + body},
        {"an aliased To: of two entries", "ALIAS = anna@host2 old@host2\r\n", kDeliverLocals, {"inbound"},
         "From: joe@host1\r\nTo: old@host2, c@d ,\r\nSubject: hi\r\n" + body,
         "From: joe@host1\r\nTo: anna@host2, c@d \r\nSubject: hi\r\n" + body},
        {"a masqueraded From:", "", masquerade, {"inbound"},
         "From: joe@host1 ,\r\nTo: anna@host2\r\nSubject: hi\r\n" + body,
         "From: joe@host2 \r\nTo: anna@host2\r\nSubject: hi\r\n" + body},
        {"a built To:", "", kDeliverLocals, {"-b", "-f", "joe@host1", "-t", "anna@host2 ", "inbound"}, "text\r\n",
         "Date: <date>\r\nFrom: joe@host1\r\nTo: anna@host2 \r\n\r\ntext\r\n"},
        {"a built From:", "", kDeliverLocals, {"-b", "-f", "joe@host1 ", "-t", "anna@host2", "inbound"}, "text\r\n",
         "Date: <date>\r\nFrom: joe@host1 \r\nTo: anna@host2\r\n\r\ntext\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const std::string& name : listDirectory(tmp / "mail/anna")) {
            std::remove((tmp / ("mail/anna/" + name)).c_str());
        }
        writeMainConfig(c.mainExtra);
        writeRoute(c.route);
        quillpost(c.args, c.file);
        const std::vector<std::string> copies = mailbox("anna");
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(test::maskDateLines(copies[0]), c.copy);
    }
}

// A copy that is not translated keeps the charset label and header bytes
// of the message, whatever an earlier rule of the same pass translated.
TEST_F(ReviewFaultsE2eTest, UntranslatedCopyAfterATranslatedOne)
{
    // KOI8-R "Привет" and its IBM 866 form.
    const std::string koi = "\xf0\xd2\xc9\xd7\xc5\xd4\r\n";
    const std::string alt = "\x8f\xe0\xa8\xa2\xa5\xe2\r\n";
    const std::string rules = "FROM = *\r\nTO = anna@host2\r\nACTION = POP3\r\nTARGET = anna\r\n";
    const std::string bobRule = "FROM = *\r\nTO = bob@host2\r\nTARGET = bob\r\n";
    struct Case {
        const char* label;
        std::string route;
        std::string message;
        std::string annaHeader;  // the header of anna's translated copy
    };
    const std::string labelled =
        "From: joe@host1\r\nTo: anna@host2, bob@host2\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\n" + koi;
    const std::string unlabelled = "From: joe@host1\r\nTo: anna@host2, bob@host2\r\n\r\n" + koi;
    const std::string unlabelledLf = "From: joe@host1\nTo: anna@host2, bob@host2\n\n" + koi;
    const Case cases[] = {
        {"labelled, then the message's own page", "CONFIG = inbound\r\nXLAT = ALT-KOI\r\n" + rules + "XLAT = KOI\r\n" +
                                                      bobRule,
         labelled, "From: joe@host1\r\nTo: anna@host2, bob@host2\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\n"},
        {"labelled, then NONE", "CONFIG = inbound\r\nXLAT = KOI-ALT\r\n" + rules + "XLAT = NONE\r\n" + bobRule,
         labelled, "From: joe@host1\r\nTo: anna@host2, bob@host2\r\nContent-Type: text/plain; charset=IBM866\r\n\r\n"},
        {"unlabelled, then NONE", "CONFIG = inbound\r\nXLAT = KOI-ALT\r\n" + rules + "XLAT = NONE\r\n" + bobRule,
         unlabelled,
         "From: joe@host1\r\nTo: anna@host2, bob@host2\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
         "charset=IBM866\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"},
        {"unlabelled with LF line ends, then NONE",
         "CONFIG = inbound\r\nXLAT = KOI-ALT\r\n" + rules + "XLAT = NONE\r\n" + bobRule, unlabelledLf,
         "From: joe@host1\r\nTo: anna@host2, bob@host2\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
         "charset=IBM866\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"},
    };
    writeMainConfig("");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const char* user : {"anna", "bob"}) {
            for (const std::string& name : listDirectory(tmp / ("mail/" + std::string(user)))) {
                std::remove((tmp / ("mail/" + std::string(user) + "/" + name)).c_str());
            }
        }
        writeRoute(c.route);
        quillpost({"inbound"}, c.message);
        const std::vector<std::string> anna = mailbox("anna");
        ASSERT_EQ(anna.size(), 1u);
        EXPECT_EQ(anna[0].substr(0, c.annaHeader.size()), c.annaHeader);
        if (c.annaHeader.find("IBM866") != std::string::npos) {
            EXPECT_EQ(anna[0].substr(c.annaHeader.size()), alt);
        }
        EXPECT_EQ(mailbox("bob"), Names{c.message});
    }
}

// The field as the program folds it: entries separated by ", ", lines of
// at most 79 columns continued with seven blanks, an entry too long for a
// line of its own left where it starts.
std::string foldedField(const std::string& name, const std::vector<std::string>& entries)
{
    std::string out;
    std::string line = name;
    bool fresh = true;
    bool first = true;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string item = " " + entries[i] + (i + 1 < entries.size() ? "," : "");
        if (line.size() + item.size() > 79) {
            if (fresh) {
                line += item;
                item.clear();
            }
            out += line + "\r\n";
            line = "       ";
            fresh = true;
            first = false;
        }
        line += item;
        if (!item.empty()) fresh = false;
    }
    if (first || !fresh) out += line + "\r\n";
    return out;
}

// A header of thousands of addresses keeps every one of them, and the
// message is routed by its last.
TEST_F(ReviewFaultsE2eTest, LongAddressHeadersKeepEveryAddress)
{
    struct Case {
        const char* label;
        std::size_t count;
        std::size_t padding;
    };
    writeMainConfig("ALIAS = anna@host2 zzzz@host2\r\n");
    writeRoute(kDeliverLocals);
    for (const Case& c : {Case{"5,000 short addresses", 5000, 0}, Case{"3,000 of about 100 bytes", 3000, 86}}) {
        SCOPED_TRACE(c.label);
        for (const std::string& name : listDirectory(tmp / "mail/anna")) {
            std::remove((tmp / ("mail/anna/" + name)).c_str());
        }
        std::vector<std::string> entries;
        for (std::size_t i = 0; i + 1 < c.count; ++i) {
            entries.push_back("a" + std::string(c.padding, 'p') + std::to_string(i) + "@ext.example");
        }
        // The one local recipient stands last; the alias gives it a name of
        // the same length, so the field folds the same way before and after.
        entries.push_back("zzzz@host2");
        const std::string before = foldedField("To:", entries);
        entries.back() = "anna@host2";
        const std::string after = foldedField("To:", entries);
        const std::string tail = "Subject: many\r\n\r\nbody\r\n";
        quillpost({"inbound"}, "From: joe@host1\r\n" + before + tail);
        const std::vector<std::string> copies = mailbox("anna");
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_TRUE(copies[0] == "From: joe@host1\r\n" + after + tail)
            << copies[0].size() << " bytes, expected " << ("From: joe@host1\r\n" + after + tail).size();
    }
}

// iconv renders the text in a code page; "" when it cannot.
std::string iconvTo(const std::string& page, const std::string& utf8)
{
    const std::string program = "/usr/bin/iconv";
    if (!fileExists(program)) return "";
    RunOptions options;
    options.input = utf8;
    const RunResult r = test::run(program, {"-f", "UTF-8", "-t", page}, options);
    return r.exitCode == 0 ? r.out : "";
}

// Quoted-printable as a mail program writes it: 8-bit bytes and "=" as
// escapes (lower-case hex in every other line, which readers accept), CR LF
// kept, soft line breaks after 72 characters.
std::string encodeQuotedPrintable(const std::string& bytes)
{
    std::string out;
    std::size_t column = 0;
    std::size_t lineNumber = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            out += "\r\n";
            ++i;
            column = 0;
            ++lineNumber;
            continue;
        }
        std::string piece(1, static_cast<char>(b));
        if (b >= 0x80 || b == '=') {
            const char* hex = lineNumber % 2 == 0 ? "0123456789ABCDEF" : "0123456789abcdef";
            piece = std::string("=") + hex[b >> 4] + hex[b & 15];
        }
        if (column + piece.size() > 72) {
            out += "=\r\n";
            column = 0;
        }
        out += piece;
        column += piece.size();
    }
    return out;
}

// The copy differs from the original body only inside escapes, and what
// changed there is written in upper-case hex: soft line breaks, other text
// and escapes of unchanged octets keep their bytes.
bool onlyEscapesChanged(const std::string& copy, const std::string& original)
{
    if (copy.size() != original.size()) return false;
    const std::string_view upperHex = "0123456789ABCDEF";
    for (std::size_t i = 0; i < copy.size(); ++i) {
        if (copy[i] == original[i]) continue;
        const bool inEscape = (i >= 1 && original[i - 1] == '=') || (i >= 2 && original[i - 2] == '=');
        if (!inEscape || upperHex.find(copy[i]) == std::string_view::npos) return false;
    }
    return true;
}

std::string asIs(const std::string& bytes)
{
    return bytes;
}

// What a reader decodes from the copy is the text in the page its label
// names. The letters are А to я, which the tables and iconv map alike.
TEST_F(ReviewFaultsE2eTest, EncodedBodiesAgreeWithTheirLabel)
{
    std::string text;
    for (int i = 0; i < 1500; ++i) {
        text += "Съешь же этих мягких французских булок, да выпей чаю = ДА! " + std::to_string(i) + "\r\n";
    }
    const std::string koi = iconvTo("KOI8-R", text);
    const std::string alt = iconvTo("CP866", text);
    if (koi.empty() || alt.empty()) QP_SKIP_OR_FAIL("iconv with KOI8-R and CP866 is not available");
    struct Case {
        const char* encoding;
        std::string (*encode)(const std::string&);
        std::string (*decode)(const std::string&);
    };
    writeMainConfig("XLAT = ALT\r\n");
    writeRoute(kDeliverLocals);
    for (const Case& c : {Case{"quoted-printable", encodeQuotedPrintable, decodeQuotedPrintable},
                          Case{"base64", encodeBase64Lines, decodeBase64}, Case{"8bit", asIs, asIs}}) {
        SCOPED_TRACE(c.encoding);
        for (const std::string& name : listDirectory(tmp / "mail/anna")) {
            std::remove((tmp / ("mail/anna/" + name)).c_str());
        }
        const std::string head = "From: joe@host1\r\nTo: anna@host2\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; ";
        const std::string encodingLine = std::string("Content-Transfer-Encoding: ") + c.encoding + "\r\n\r\n";
        const std::string body = c.encode(koi);
        quillpost({"inbound"}, head + "charset=koi8-r\r\n" + encodingLine + body);
        const std::vector<std::string> copies = mailbox("anna");
        ASSERT_EQ(copies.size(), 1u);
        const std::string expectedHeader = head + "charset=IBM866\r\n" + encodingLine;
        ASSERT_EQ(copies[0].substr(0, expectedHeader.size()), expectedHeader);
        const std::string copyBody = copies[0].substr(expectedHeader.size());
        EXPECT_EQ(copyBody.size(), body.size());
        EXPECT_TRUE(c.decode(copyBody) == alt);
        if (c.decode == asIs) continue;
        // An encoded body stays 7-bit, and its escapes well formed.
        EXPECT_TRUE(std::all_of(copyBody.begin(), copyBody.end(), [](char b) { return (b & 0x80) == 0; }));
        if (c.decode == decodeQuotedPrintable) {
            EXPECT_TRUE(onlyEscapesChanged(copyBody, body));
        }
    }
}

}  // namespace
}  // namespace qp::test
