// address.cpp - cutting address texts into AddressRecords.
#include "message/address.hpp"

#include <string>

#include "config/list_file.hpp"
#include "support/text.hpp"

namespace qp {

namespace {

// Positions in the text being parsed are 1-based, so that 0 can mean
// "none", and of full width: a header value may be far longer than 255
// bytes.
struct ItemState {
    std::size_t firstBlank = 0;
    bool angleOpen = false;
    std::size_t angleStart = 0;  // position after the last "<" that opened
    std::size_t angleEnd = 0;    // position before the last ">" that closed
    bool quoteOpen = false;
    std::size_t openQuote = 0;
    std::size_t closeQuote = 0;
    bool angleSeen = false;
    bool quoteSeen = false;
};

class ItemParser {
public:
    ItemParser(std::string_view text, AddressList& list, bool keepAtSign, std::size_t maxRecords)
        : text_(text), list_(list), keepAtSign_(keepAtSign), maxRecords_(maxRecords)
    {
    }

    void run()
    {
        const std::size_t n = text_.size();
        std::size_t start = 1;
        ItemState state;
        std::size_t i = 1;
        while (i <= n) {
            const char c = at(i);
            if (c == ',' && !state.angleOpen && !state.quoteOpen) {
                convert(start, i - 1, state);
                state = ItemState{};
                // The next item starts at the first non-blank after the comma;
                // the last position of the text starts it whatever it holds.
                std::size_t next = i + 1;
                while (next < n && at(next) == ' ') ++next;
                start = next;
                i = next;
                continue;
            }
            step(c, i, state);
            ++i;
        }
        // A trailing comma takes no further item, even one inside brackets
        // or quotes: the scan above then never closed the item.
        if (n != 0 && at(n) == ',') return;
        convert(start, n, state);
    }

private:
    char at(std::size_t position) const { return text_[position - 1]; }

    static void step(char c, std::size_t i, ItemState& state)
    {
        if (c == ' ') {
            if (state.firstBlank == 0) state.firstBlank = i;
        } else if (c == '<') {
            if (!state.angleOpen && !state.quoteOpen) {
                state.angleOpen = true;
                state.angleStart = i + 1;
            }
        } else if (c == '>') {
            if (state.angleOpen) {
                state.angleOpen = false;
                state.angleEnd = i - 1;
                state.angleSeen = true;
            }
        } else if (c == '"') {
            if (state.angleOpen) return;
            if (state.quoteOpen) {
                state.quoteOpen = false;
                state.closeQuote = i;
                state.quoteSeen = true;
            } else {
                state.quoteOpen = true;
                state.openQuote = i;
            }
        }
    }

    // The text from a to b (cut to 255 bytes); empty when b lies before a.
    Str255 part(std::size_t a, std::size_t b) const
    {
        if (a == 0 || b < a || a > text_.size()) return {};
        return Str255(text_.substr(a - 1, b - a + 1));
    }

    void convert(std::size_t s, std::size_t e, const ItemState& state)
    {
        if (list_.size() >= maxRecords_) return;
        AddressRecord record;
        if (!state.angleSeen && !state.quoteSeen) {
            if (state.firstBlank == 0) {
                record.address = part(s, e);
            } else {
                record.address = part(s, state.firstBlank - 1);
                record.name = part(state.firstBlank + 1, e);
                record.form = hasName | nameFollows;
            }
        } else if (state.angleSeen && !state.quoteSeen) {
            record.address = part(state.angleStart, state.angleEnd);
            const std::size_t openAngle = state.angleStart - 1;
            const std::size_t closeAngle = state.angleEnd + 1;
            if (openAngle != s) {
                record.name = trim(part(s, openAngle - 1));
                record.form = angleBrackets | hasName;
            } else if (closeAngle != e) {
                record.name = trim(part(closeAngle + 1, e));
                record.form = angleBrackets | hasName | nameFollows;
            } else {
                record.form = angleBrackets;
            }
        } else if (state.quoteSeen && !state.angleSeen) {
            record.name = part(state.openQuote, state.closeQuote);
            if (state.openQuote != s) {
                record.address = trim(part(s, state.openQuote - 1));
                record.form = hasName | nameFollows;
            } else if (state.closeQuote != e) {
                record.address = trim(part(state.closeQuote + 1, e));
                record.form = hasName;
            } else {
                return;  // a quoted name alone is no address
            }
        } else {
            record.address = part(state.angleStart, state.angleEnd);
            record.name = part(state.openQuote, state.closeQuote);
            record.form = angleBrackets | hasName;
            if (state.openQuote > state.angleStart) record.form |= nameFollows;
        }
        if (record.address.empty()) return;
        if (!keepAtSign_ && record.address == "@") return;
        list_.add(record);
    }

    std::string_view text_;
    AddressList& list_;
    bool keepAtSign_;
    std::size_t maxRecords_;
};

}  // namespace

void parseAddressList(AddressList& list, std::string_view text, std::size_t maxRecords)
{
    // The text is one Str255 value: only its first 255 bytes count.
    ItemParser(text.substr(0, Str255::capacity), list, false, maxRecords).run();
}

void parseAddressLines(AddressList& list, TextList& valueLines, std::size_t totalLength, std::size_t maxRecords)
{
    if (totalLength == 0) return;
    std::size_t length = 0;
    for (const std::string& line : valueLines) length += line.size();
    std::string joined;
    joined.reserve(length);
    for (const std::string& line : valueLines) joined += line;
    listClear(valueLines);
    ItemParser(joined, list, true, maxRecords).run();
}

void copyAddresses(AddressList& destination, const AddressList& source)
{
    for (const AddressRecord& record : source) destination.add(record);
}

void loadListFile(std::string_view name, AddressList& list)
{
    forEachListFileLine(name, [&list](const Str255& line) { parseAddressList(list, line.view()); });
}

}  // namespace qp
