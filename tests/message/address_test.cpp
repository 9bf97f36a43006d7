// Tests of the address parsers and the addresses mode of list files.
#include "message/address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/test_util.hpp"

namespace qp {
namespace {

// "address|name|form" for each record, joined by "; ".
std::string describe(const AddressList& list)
{
    std::string out;
    for (const AddressRecord& r : list) {
        // Records are told apart by the separator, so an empty list gives an empty string, which
        // is what the table rows with nothing to parse expect.
        if (!out.empty()) out += "; ";
        // The form is printed as the decimal sum of its flags: a name in front of an angle bracket
        // is 1 + 2 = 3, and a name after it is 1 + 2 + 4 = 7.
        out += r.address.str() + "|" + r.name.str() + "|" + std::to_string(r.form);
        if (r.rewritten) out += "|rewritten";
    }
    return out;
}

// One row of the table: the text goes through parseAddressList and the outcome is compared in the
// notation of describe.
struct ParseCase {
    const char* label;
    const char* text;
    const char* expected;
};

// form: 1 angleBrackets, 2 hasName, 4 nameFollows
const ParseCase kParseCases[] = {
    {"bare address", "a@b", "a@b||0"},
    {"name before angle", "John Smith <js@x>", "js@x|John Smith|3"},
    {"comment after angle", "<js@x> (John)", "js@x|(John)|7"},
    {"angle alone", "<js@x>", "js@x||1"},
    {"comma inside quotes", "\"Smith, John\" <js@x>", "js@x|\"Smith, John\"|3"},
    {"quote after angle", "<js@x> \"John\"", "js@x|\"John\"|7"},
    {"comma inside parentheses separates", "js@x (Smith, John)", "js@x|(Smith|6; John)||0"},
    {"two words", "Joe Bloggs", "Joe|Bloggs|6"},
    {"quoted name first", "\"Joe\" js@x", "js@x|\"Joe\"|2"},
    {"quoted name after", "js@x \"Joe\"", "js@x|\"Joe\"|6"},
    {"quoted name alone", "\"Joe\"", ""},
    {"empty items and trailing comma", "a@b, c@d,, e@f,", "a@b||0; c@d||0; e@f||0"},
    {"blank before comma", "a@b ,c@d", "a@b||6; c@d||0"},
    {"empty brackets", "<>", ""},
    {"at sign alone", "@", ""},
    {"second bracket never closes", "<a@b> <c", ""},
    {"angle inside quotes is text", "\"a <b>\" c@d", "c@d|\"a <b>\"|2"},
    {"quote inside angle is text", "<\"x\"@y>", "\"x\"@y||1"},
    {"trailing comma inside quotes", "a@b, \"x,", "a@b||0"},
    {"unclosed angle keeps words", "a <b", "a|<b|6"},
    {"blank item at the end", "a@b, ", "a@b||0"},
    {"empty text", "", ""},
};

// Quotes protect a comma but parentheses do not. "js@x (Smith, John)" is split at the comma into
// "js@x (Smith", an address with a following name and so form 2 + 4 = 6, and "John)", which
// becomes an address of its own with form 0.
TEST(ParseAddressList, ItemForms)
{
    for (const ParseCase& c : kParseCases) {
        // The parser appends to the list it is given, so each row needs a fresh one.
        AddressList list;
        parseAddressList(list, c.text);
        EXPECT_EQ(describe(list), c.expected) << c.label;
    }
}

TEST(ParseAddressList, AppendsToExistingRecords)
{
    AddressList list;
    parseAddressList(list, "a@b");
    parseAddressList(list, "c@d, e@f");
    EXPECT_EQ(describe(list), "a@b||0; c@d||0; e@f||0");
}

TEST(ParseAddressList, OnlyTheFirst255BytesCount)
{
    // The 250 x's, the comma and the blank take 252 bytes, which leaves 3 of the 255 for the
    // second address: "abc".
    const std::string text = std::string(250, 'x') + ", abcdefgh@y";
    AddressList list;
    parseAddressList(list, text);
    // Fatal on failure, because the lines below dereference the first and second records.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.front().address, std::string(250, 'x'));
    EXPECT_EQ((++list.begin())->address, "abc");  // cut with the text at 255 bytes
}

// Unlike parseAddressList, which drops a lone "@", this parser keeps it as an address. The third
// argument is the total length of the lines: 1 for "@", then 4 + 4 = 8. The lines are used up by
// the call, so the same TextList can be filled again, while the records accumulate.
TEST(ParseAddressLines, JoinsAndKeepsAtSign)
{
    TextList lines;
    listAddString(lines, "@");
    AddressList list;
    parseAddressLines(list, lines, 1);
    EXPECT_EQ(describe(list), "@||0");
    EXPECT_TRUE(lines.empty());

    listAddString(lines, "a@b,");
    listAddString(lines, " c@d");
    parseAddressLines(list, lines, 8);
    EXPECT_EQ(describe(list), "@||0; a@b||0; c@d||0");
    EXPECT_TRUE(lines.empty());
}

TEST(ParseAddressLines, FortyFoldedAddressesBeyond255Bytes)
{
    TextList lines;
    std::size_t total = 0;
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        const std::string address = "user" + std::to_string(i) + "@example.org";
        const std::string piece = (i == 0 ? "" : " ") + address + (i == 39 ? "" : ",");
        listAddString(lines, piece);
        total += piece.size();
        expected += (i == 0 ? "" : "; ") + address + "||0";
    }
    // Guards the test itself: the pieces add up to 788 bytes, and at 255 or fewer a parser that
    // cut its input would pass as well.
    ASSERT_GT(total, 255u);
    AddressList list;
    parseAddressLines(list, lines, total);
    EXPECT_EQ(describe(list), expected);
}

TEST(ParseAddressLines, PositionsBeyond255AndLongPartsCut)
{
    // A name of 300 bytes before the bracket: the address is found 300 bytes
    // in, and the name is cut to 255.
    TextList lines;
    const std::string name(300, 'n');
    const std::string text = name + " <far@away>, next@one";
    listAddString(lines, text);
    AddressList list;
    parseAddressLines(list, lines, text.size());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.front().address, "far@away");
    EXPECT_EQ(list.front().name, std::string(255, 'n'));
    // The cut name still counts as a name, so the form is 1 | 2 = 3, as for a short one.
    EXPECT_EQ(list.front().form, angleBrackets | hasName);
    EXPECT_EQ((++list.begin())->address, "next@one");
}

TEST(ParseAddressLines, StopsAtTheRecordLimit)
{
    TextList lines;
    listAddString(lines, "a@b, c@d, e@f");
    AddressList list;
    parseAddressList(list, "x@y");
    // 13 is the length of the text and 2 the record limit. The limit counts records already in the
    // list: x@y takes one place, so a@b is added and the other two are left out.
    parseAddressLines(list, lines, 13, 2);
    EXPECT_EQ(describe(list), "x@y||0; a@b||0");
}

TEST(ParseAddressLines, ZeroLengthDoesNothing)
{
    TextList lines;
    AddressList list;
    parseAddressLines(list, lines, 0);
    EXPECT_TRUE(list.empty());
}

TEST(CopyAddresses, CopiesAreIndependent)
{
    AddressList source;
    parseAddressList(source, "John <j@x>, k@y");
    // Set by hand so that the comparison also shows the flag being copied.
    source.front().rewritten = true;
    AddressList destination;
    parseAddressList(destination, "first@z");
    copyAddresses(destination, source);
    EXPECT_EQ(describe(destination), "first@z||0; j@x|John|3|rewritten; k@y||0");
    // Changing the source after the copy shows that the destination holds its own address text.
    source.front().address = "changed";
    EXPECT_EQ((++destination.begin())->address, "j@x");
}

TEST(LoadAddressListFile, EveryAddressOfEveryLine)
{
    test::TempDir dir;
    const std::string file = dir / "rcpt.lst";
    // Covers a line that is all comment, a comment after the addresses, an empty line, and a
    // quoted comma that must not split the name.
    test::writeFile(file, "; recipients\r\nAnn <ann@x>,  bob@y ; comment\r\n\r\n\"C, D\" <cd@z>\r\n");
    AddressList list;
    loadListFile(file, list);
    EXPECT_EQ(describe(list), "ann@x|Ann|3; bob@y||0; cd@z|\"C, D\"|3");
}

}  // namespace
}  // namespace qp

namespace qp {
namespace {

// A record's texts point into the header value they were cut from: a value
// of 100,000 addresses is held once, copies share it, a text assigned later
// is a value of its own, and the bytes go when the last record does.
TEST(AddressText, RecordsShareTheHeadersBytesAndLetGoOfThem)
{
    const AddressTextUsage before = addressTextUsage();
    std::string value;
    for (int i = 0; i < 100000; ++i) value += (i ? ", " : "") + std::string("user") + std::to_string(i) + "@example.org";
    const std::size_t valueBytes = value.size();
    {
        AddressList header;
        TextList lines;
        listAddString(lines, value);
        parseAddressLines(header, lines, valueBytes);
        ASSERT_EQ(header.size(), 100000u);
        AddressList recipients;
        copyAddresses(recipients, header);
        const AddressTextUsage during = addressTextUsage();
        EXPECT_LE(during.bytes - before.bytes, valueBytes + 128 * 1024) << "the value once, for both lists";
        EXPECT_EQ(recipients.front().address, "user0@example.org");
        EXPECT_EQ(std::next(recipients.begin(), 99999)->address, Str255("user99999@example.org"));

        // Assigned and appended as a Str255 is, without touching the copy.
        AddressRecord& first = recipients.front();
        first.address = Str255("anna@host2");
        first.address.append("@cut");
        EXPECT_EQ(first.address.view(), "anna@host2@cut");
        EXPECT_EQ(header.front().address.view(), "user0@example.org");
        const Str255 shown = first.address;
        EXPECT_EQ(shown, "anna@host2@cut");
        AddressText longText(std::string(300, 'x'));
        EXPECT_EQ(longText.size(), Str255::capacity) << "cut at 255 bytes as a Str255 is";
    }
    EXPECT_LE(addressTextUsage().bytes, before.bytes + 64 * 1024) << "the value went with its last record";
}

// What a view yields, as the addresses of its records ("-" for a null).
std::string viewed(const AddressView& view)
{
    std::string out;
    for (const AddressRecord* record : view) out += (out.empty() ? "" : ",") + (record ? record->address.str() : "-");
    return out + "/" + std::to_string(view.size());
}

TEST(AddressView, RunOfItsListThenAnyRecords)
{
    AddressList list;
    parseAddressList(list, "a@x, b@x, c@x");
    AddressRecord& a = list.front();
    AddressRecord& b = *(++list.begin());
    AddressRecord& c = *(++++list.begin());

    // The records of its own list from the first, then others, out of
    // order, repeated or null: each pushed record is yielded, in order.
    AddressView view(list);
    EXPECT_TRUE(view.empty());
    view.push_back(&a);
    view.push_back(&b);
    EXPECT_EQ(viewed(view), "a@x,b@x/2");
    EXPECT_EQ(view.front(), &a);
    view.push_back(&a);
    view.push_back(nullptr);
    view.push_back(&c);
    EXPECT_EQ(viewed(view), "a@x,b@x,a@x,-,c@x/5");
    EXPECT_EQ(view[2], &a);

    // Cleared, it takes a run again; a record of another list, or the run
    // not starting at the first, goes by pointer.
    AddressList other;
    parseAddressList(other, "o@y");
    for (AddressRecord* first : {&a, &b, &other.front()}) {
        view.assign(1, first);
        EXPECT_EQ(view.front(), first);
        EXPECT_EQ(view.size(), 1u);
    }
    view.clear();
    for (AddressRecord& record : list) view.push_back(&record);
    EXPECT_EQ(viewed(view), "a@x,b@x,c@x/3");

    // Records added to the list later keep the view as it was; a copy holds
    // the same records and outlives the list's binding.
    parseAddressList(list, "d@x");
    EXPECT_EQ(viewed(view), "a@x,b@x,c@x/3");
    AddressView copy = view;
    view.clear();
    EXPECT_EQ(viewed(copy), "a@x,b@x,c@x/3");
    copy.push_back(&a);
    EXPECT_EQ(viewed(copy), "a@x,b@x,c@x,a@x/4");

    // Unbound, every record goes by pointer.
    AddressView loose{&c, &a};
    EXPECT_EQ(viewed(loose), "c@x,a@x/2");
}

}  // namespace
}  // namespace qp

namespace qp {
namespace {

// The scanner hands every value of one header kind over as one text, the
// values separated by line feeds: each is parsed exactly as it would be on
// its own, however the one before it ends (an open quote or bracket, a
// trailing comma, blanks).
TEST(ParseAddressValue, LineFeedsSeparateValuesEachParsedOnItsOwn)
{
    std::string joined;
    std::string alone;
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(c.label);
        joined += std::string(joined.empty() ? "" : "\n") + c.text;
        AddressList one;
        parseAddressValue(one, std::string_view(c.text));
        const std::string described = describe(one);
        if (!described.empty()) alone += (alone.empty() ? "" : "; ") + described;
    }
    AddressList all;
    parseAddressValue(all, std::string_view(joined));
    EXPECT_EQ(describe(all), alone);
    // A record list of one Str255 text knows no values: a line feed there
    // is a byte of the address.
    AddressList single;
    parseAddressList(single, "a@b\nc@d, e@f");
    EXPECT_EQ(describe(single), "a@b\nc@d||0; e@f||0");
}

// Records of a parsed value are made a chunk at a time from where the
// chunk starts; made in any order, they are what a walk from the first
// sees, across chunk and value boundaries alike.
TEST(AddressList, RecordsMadeInAnyOrderMatchAWalk)
{
    std::string value;
    std::vector<std::string> expected;
    for (int i = 0; i < 300; ++i) {
        const std::string address = "u" + std::to_string(i) + "@x";
        // Forms that end an item in every way, and values of their own.
        const std::string item = i % 3 == 0 ? "\"N, " + std::to_string(i) + "\" <" + address + ">"
                                 : i % 3 == 1 ? address + " (c)"
                                              : "<" + address + ">";
        if (i != 0) value += i % 50 == 0 ? "\n" : ", ";
        value += item;
        if (i % 7 == 0) value += ", ,";  // empty items take no record
        expected.push_back(address);
    }
    AddressList list;
    parseAddressValue(list, std::string_view(value));
    ASSERT_EQ(list.size(), expected.size());
    EXPECT_EQ(list.recordsMade(), 0u) << "nothing made until asked for";

    std::vector<std::string> walked;
    EXPECT_EQ(list.findIf(0, [&](const AddressRecord& r) { walked.push_back(r.address.str()); return false; }),
              list.size());
    EXPECT_EQ(walked, expected);
    EXPECT_EQ(list.recordsMade(), 0u) << "a walk keeps nothing";

    for (const std::size_t index : {299u, 64u, 63u, 0u, 130u, 200u}) {
        SCOPED_TRACE(index);
        AddressRecord& record = list.at(index);
        EXPECT_EQ(record.address.str(), expected[index]);
        EXPECT_EQ(&list.at(index), &record) << "made once, kept where it is";
    }
    EXPECT_EQ(list.recordsMade(), 300u) << "the chunks of 0, 63-64, 130, 200 and 299: all five";
    EXPECT_EQ(list.findIf(10, [](const AddressRecord& r) { return r.address == "u250@x"; }), 250u);
    EXPECT_EQ(list.findIf(251, 299, [](const AddressRecord& r) { return r.address == "u299@x"; }), 299u)
        << "the end is not visited";

    // A change to a made record is what every later reader sees, walks too;
    // a copy shares the text and keeps its own records from then on.
    list.at(130).address = "changed@y";
    AddressList copy;
    copyAddresses(copy, list);
    EXPECT_EQ(copy.findIf(0, [](const AddressRecord& r) { return r.address == "changed@y"; }), 130u);
    copy.at(130).address = "copy@y";
    copy.at(5).rewritten = true;
    EXPECT_EQ(list.at(130).address, "changed@y");
    EXPECT_FALSE(list.at(5).rewritten);
    EXPECT_EQ(copy.at(299).address, "u299@x");
    std::size_t position = 0;
    for (const AddressRecord& r : copy) {
        EXPECT_EQ(r.address.str(), position == 130 ? "copy@y" : expected[position]) << position;
        ++position;
    }
}

// A view bound to its list walks a run of it without making records, up
// to the run's end; a view of pointers skips a null.
TEST(AddressView, AWalkOfTheRunMakesNothing)
{
    AddressList list;
    parseAddressValue(list, std::string_view("a@x, b@x, c@x, d@x"));
    AddressView view(list);
    view.selectAll();
    EXPECT_EQ(view.size(), 4u);
    EXPECT_EQ(view.findIf(0, [](const AddressRecord& r) { return r.address == "c@x"; }), 2u);
    EXPECT_EQ(list.recordsMade(), 0u);
    view.clear();
    view.push_back(&list.at(0));
    view.push_back(&list.at(1));
    EXPECT_EQ(view.findIf(0, [](const AddressRecord& r) { return r.address == "c@x"; }), 2u) << "not in the run";
    AddressView loose{nullptr, &list.at(3)};
    EXPECT_EQ(loose.findIf(0, [](const AddressRecord& r) { return r.address == "d@x"; }), 1u);
}

}  // namespace
}  // namespace qp
