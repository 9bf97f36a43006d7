// The framing filters on their own: the envelope-line rule of the mbox and
// Maildir layouts, and the mbox framing (gap, quoting, line ends, closing
// empty line). Every case is fed whole, byte by byte, and split at every
// point (and, for short inputs, at every pair of points): the output must
// not depend on where the pieces end.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/envelope_filter.hpp"
#include "delivery/mbox_filter.hpp"

namespace qp::test {
namespace {

class StringSink final : public ByteSink {
public:
    void write(std::string_view bytes) override { text.append(bytes); }
    std::string text;
};

// `input` cut at the given points (ascending).
std::vector<std::string_view> piecesOf(std::string_view input, const std::vector<std::size_t>& cuts)
{
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        pieces.push_back(input.substr(from, cut - from));
        from = cut;
    }
    pieces.push_back(input.substr(from));
    return pieces;
}

// Every way of cutting `input` this test feeds: whole, byte by byte, at
// each point, and at each pair of points when it is short.
std::vector<std::vector<std::size_t>> cutsOf(std::string_view input)
{
    std::vector<std::vector<std::size_t>> all = {{}};
    std::vector<std::size_t> bytes;
    for (std::size_t at = 1; at < input.size(); ++at) bytes.push_back(at);
    all.push_back(bytes);
    for (std::size_t at = 0; at <= input.size(); ++at) all.push_back({at});
    if (input.size() <= 48) {
        for (std::size_t a = 0; a <= input.size(); ++a) {
            for (std::size_t b = a; b <= input.size(); ++b) all.push_back({a, b});
        }
    }
    return all;
}

std::string cutsText(const std::vector<std::size_t>& cuts)
{
    std::string text = "cuts at";
    for (const std::size_t cut : cuts) text += " " + std::to_string(cut);
    return text;
}

struct FilterCase {
    const char* name;
    std::string input;
    std::string expected;
};

void expectEnvelopeFilter(EnvelopeFilter::Scope scope, const std::vector<FilterCase>& cases)
{
    for (const FilterCase& c : cases) {
        for (const std::vector<std::size_t>& cuts : cutsOf(c.input)) {
            StringSink out;
            EnvelopeFilter filter(out, scope);
            for (const std::string_view piece : piecesOf(c.input, cuts)) filter.put(piece);
            filter.finish();
            ASSERT_EQ(out.text, c.expected) << c.name << ", " << cutsText(cuts);
        }
    }
}

TEST(EnvelopeFilterTest, MaildirLeavesOutEveryEnvelopeLineOfTheHeader)
{
    expectEnvelopeFilter(
        EnvelopeFilter::Scope::headerBlock,
        {
            {"first", "From joe Sun\r\nA: b\r\n\r\nx\r\n", "A: b\r\n\r\nx\r\n"},
            {"among the header lines", "A: b\r\nFrom joe Sun\r\nfrom x\r\nC: d\r\n\r\nbody\r\n",
             "A: b\r\nC: d\r\n\r\nbody\r\n"},
            {"last, LF lines", "A: b\nFROM joe\n\nbody\n", "A: b\n\nbody\n"},
            {"body lines stay", "A: b\r\n\r\nFrom the body\r\nFrom x\r\n", "A: b\r\n\r\nFrom the body\r\nFrom x\r\n"},
            {"headers only", "A: b\r\nFrom x", "A: b\r\n"},
            {"not envelope lines", "From: joe\r\nFro\r\n Fromx\r\nFromage\r\n\r\n",
             "From: joe\r\nFro\r\n Fromx\r\nFromage\r\n\r\n"},
            {"no header", "\r\nFrom x\r\n", "\r\nFrom x\r\n"},
            {"lone CR at a line start", "A: b\r\n\rFrom x\r\nFrom y\r\n\r\nz", "A: b\r\n\rFrom x\r\n\r\nz"},
            {"short", "Fro", "Fro"},
            {"empty", "", ""},
        });
}

TEST(EnvelopeFilterTest, MboxLeavesOutOnlyALeadingEnvelopeLine)
{
    expectEnvelopeFilter(EnvelopeFilter::Scope::firstLine,
                         {
                             {"leading", "from joe Sun\r\nA: b\r\n\r\nx\r\n", "A: b\r\n\r\nx\r\n"},
                             {"later ones stay", "A: b\r\nFrom joe\r\n\r\n", "A: b\r\nFrom joe\r\n\r\n"},
                             {"only that line", "From joe", ""},
                             {"short", "Fr", "Fr"},
                         });
}

TEST(MboxFilterTest, FramingIsTheSameWhereverTheInputIsCut)
{
    const std::string lead = "From joe@host1 Wed Dec  2 07:05:09 2026\n";
    const std::vector<FilterCase> cases = {
        {"crlf lines", "A: b\r\n\r\nbody\r\n", "A: b\n\nbody\n\n"},
        {"body From lines", "A: b\r\n\r\nFrom joe Tue\r\n>From x\r\n>>From y\r\nFrom: not\r\n",
         "A: b\n\n>From joe Tue\n>>From x\n>>>From y\nFrom: not\n\n"},
        {"not quoted", "A: b\n\nFro\n>Fro\n> From\nfrom x\n >From\n", "A: b\n\nFro\n>Fro\n> From\nfrom x\n >From\n\n"},
        {"no final line end", "A: b\r\n\r\nlast", "A: b\n\nlast\n\n"},
        {"no final line end after marks", "A: b\n\n>>Fr", "A: b\n\n>>Fr\n\n"},
        {"envelope left out", "From joe@host1 Sun Mar  5 09:07:03 2000\r\nA: b\r\n\r\nx\r\n", "A: b\n\nx\n\n"},
        {"lone CR kept", "A: b\r\n\r\na\rb\r\n", "A: b\n\na\rb\n\n"},
        {"CR at the end", "A: b\r\n\r\nx\r", "A: b\n\nx\r\n\n"},
        {"tiny message", "x", "x\n\n"},
        {"empty message", "", "\n"},
    };
    for (const FilterCase& c : cases) {
        for (const std::vector<std::size_t>& cuts : cutsOf(c.input)) {
            StringSink out;
            MboxFilter filter(out);
            filter.begin("", lead);
            for (const std::string_view piece : piecesOf(c.input, cuts)) filter.put(piece);
            filter.finish();
            ASSERT_EQ(out.text, lead + c.expected) << c.name << ", " << cutsText(cuts);
        }
    }
}

TEST(MboxFilterTest, AMessageStartsOnACleanLineAfterAnEmptyOne)
{
    struct GapCase {
        const char* tail;
        const char* gap;
    } cases[] = {
        {"", ""},            // an empty mailbox
        {"li", "\n\n"},      // a writer killed mid-line
        {"e.\n", "\n"},      // a message without its closing empty line
        {"\n", "\n"},
        {".\n\n", ""},
        {"\n\r\n", ""},      // CR LF lines of another writer
        {"x\r\n", "\n"},
        {"\r", "\n\n"},
    };
    for (const GapCase& c : cases) {
        EXPECT_EQ(mboxGap(c.tail), c.gap) << "tail " << c.tail;
        StringSink out;
        MboxFilter filter(out);
        filter.begin(c.tail, "From a b\n");
        filter.put("x");
        filter.finish();
        EXPECT_EQ(out.text, std::string(c.gap) + "From a b\nx\n\n");
    }
}

}  // namespace
}  // namespace qp::test
