// The framing filters on their own: the envelope-line rule of the mbox and
// Maildir layouts, and the mbox framing (gap, quoting, line ends, closing
// empty line). Every case is fed whole, byte by byte, and split at every
// point (and, for short inputs, at every pair of points): the output must
// not depend on where the pieces end. Longer and random messages are
// checked against a model of the framing that works on the whole message
// at once, fed in the 64 KiB blocks of a delivery and in odd pieces.
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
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

// The mbox framing of a whole message, written from its description rather
// than as a stream: the leading envelope line left out, CR LF as LF, one
// more '>' in front of every line of '>'s and "From ", the line end the
// message lacks and one empty line.
std::string framedWhole(std::string_view message)
{
    if (message.size() >= 5 && (message[0] | 0x20) == 'f' && (message[1] | 0x20) == 'r' &&
        (message[2] | 0x20) == 'o' && (message[3] | 0x20) == 'm' && message[4] == ' ') {
        const std::size_t end = message.find('\n');
        message = end == std::string_view::npos ? std::string_view() : message.substr(end + 1);
    }
    std::string lf;
    for (std::size_t at = 0; at < message.size(); ++at) {
        if (message[at] == '\r' && at + 1 < message.size() && message[at + 1] == '\n') continue;
        lf += message[at];
    }
    std::string framed;
    std::size_t at = 0;
    while (at < lf.size()) {
        std::size_t end = lf.find('\n', at);
        end = end == std::string::npos ? lf.size() : end + 1;
        const std::string_view line = std::string_view(lf).substr(at, end - at);
        const std::size_t word = line.find_first_not_of('>');
        if (word != std::string_view::npos && line.substr(word).starts_with("From ")) framed += '>';
        framed += line;
        at = end;
    }
    if (!framed.empty() && framed.back() != '\n') framed += '\n';
    return framed + "\n";
}

// The filter's output for `message` fed in pieces of `piece` bytes.
std::string framedInPieces(std::string_view message, std::size_t piece, const std::string& lead)
{
    StringSink out;
    MboxFilter filter(out);
    filter.begin("", lead);
    for (std::size_t at = 0; at < message.size(); at += piece) filter.put(message.substr(at, piece));
    filter.finish();
    return out.text;
}

TEST(MboxFilterTest, LongMessagesInBlocksAreFramedAsAWhole)
{
    constexpr std::size_t kBlock = 65536;
    const std::string lead = "From joe@host1 Wed Dec  2 07:05:09 2026\n";
    // A line start of each kind right before, at and after a block edge.
    const std::vector<std::string> starts = {"From x\n", ">From x\n", ">>>From x\r\n", "Fro\n", ">\r\n", "\r\n",
                                             "\rFrom x\n", ">>Frox\n", "From\n"};
    struct Long {
        const char* name;
        std::string message;
    };
    std::vector<Long> messages;
    for (const std::string& start : starts) {
        for (std::size_t edge = kBlock - 8; edge <= kBlock + 2; ++edge) {
            for (const char* eol : {"\n", "\r\n"}) {
                std::string message = "A: b" + std::string(eol) + std::string(eol);
                while (message.size() + 1 < edge) message += "body line" + std::string(eol);
                message.resize(edge - 1, 'x');
                message += '\n';
                message += start + "tail" + eol;
                messages.push_back({"line start at a block edge", message});
            }
        }
    }
    // One line longer than three blocks, with and without its line end;
    // a CR LF split by the edge; a run of '>'s across an edge.
    messages.push_back({"long line", "A: b\n\n" + std::string(3 * kBlock + 17, 'y') + "\nFrom z\n"});
    messages.push_back({"long last line", "A: b\r\n\r\n" + std::string(3 * kBlock, 'y')});
    messages.push_back({"CR LF across the edge", std::string(kBlock - 1, 'c') + "\r\nFrom z\r\nend\r"});
    messages.push_back({"marks across edges", "A: b\n\n" + std::string(2 * kBlock, '>') + "From z\n" +
                                                  std::string(kBlock + 3, '>') + "x\n"});
    for (const Long& m : messages) {
        const std::string expected = lead + framedWhole(m.message);
        for (const std::size_t piece : {kBlock, std::size_t{4096}, kBlock + 1, std::size_t{7}}) {
            ASSERT_EQ(framedInPieces(m.message, piece, lead), expected) << m.name << ", pieces of " << piece;
        }
    }
}

TEST(MboxFilterTest, RandomMessagesInRandomPiecesAreFramedAsAWhole)
{
    // Bytes that matter to the framing, and enough others between them.
    const std::string_view alphabet = "\r\n\n>>From xFrom \r\n";
    std::mt19937 random(20260102);
    for (int round = 0; round < 4000; ++round) {
        std::string message(random() % 120, ' ');
        for (char& c : message) c = alphabet[random() % alphabet.size()];
        if (round % 3 == 0) message = "From env\r\n" + message;
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0; at < message.size(); at += 1 + random() % 9) cuts.push_back(at);
        if (!cuts.empty()) cuts.erase(cuts.begin());
        StringSink out;
        MboxFilter filter(out);
        filter.begin("", "From a b\n");
        for (const std::string_view piece : piecesOf(message, cuts)) filter.put(piece);
        filter.finish();
        ASSERT_EQ(out.text, "From a b\n" + framedWhole(message)) << "message: " << message << ", " << cutsText(cuts);
    }
}

// A block of LF lines with nothing to quote reaches the file in one write:
// the filter never writes line by line.
TEST(MboxFilterTest, UnchangedBytesGoOutInOneWrite)
{
    class CountingSink final : public ByteSink {
    public:
        void write(std::string_view bytes) override
        {
            ++writes;
            text.append(bytes);
        }
        int writes = 0;
        std::string text;
    };
    std::string block;
    while (block.size() < 65536 - 80) block += "a body line of the kind most messages are made of, From inside\n";
    CountingSink out;
    MboxFilter filter(out);
    filter.begin("", "From a b\n");
    filter.put("A: b\n\n");
    const int before = out.writes;
    filter.put(block);
    EXPECT_EQ(out.writes - before, 1);
    // A CR LF block: one write per line, never per byte.
    std::string crlf;
    for (int i = 0; i < 100; ++i) crlf += "line\r\n";
    const int beforeCrlf = out.writes;
    filter.put(crlf);
    EXPECT_LE(out.writes - beforeCrlf, 101);
    filter.finish();
    EXPECT_EQ(out.text, "From a b\n" + framedWhole("A: b\n\n" + block + crlf));
}

}  // namespace
}  // namespace qp::test
