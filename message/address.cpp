// address.cpp - cutting address texts into AddressRecords.
#include "message/address.hpp"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "config/list_file.hpp"
#include "support/text.hpp"

namespace qp {

namespace {

// ---------------------------------------------------------------------------
// The blocks AddressTexts point into. Block 0 is the empty text. A block
// lives while texts point into it: each text counts itself in its block.
// Short texts (values given as Str255, rewritten addresses) are appended to
// the current short-text block, which is replaced once it has grown past
// kShortBlockBytes; a header value parsed by parseAddressValue (the scanner
// hands each address header over so) or parseAddressLines becomes a
// block of its own. Single-threaded, as the whole program is.

constexpr std::size_t kShortBlockBytes = 64 * 1024;
constexpr std::size_t kMostBlocks = 65535;

struct TextBlock {
    std::string bytes;
    std::uint32_t refs = 0;
    bool inUse = false;
};

// A deque: a block never moves, so a view of its bytes stays good while
// other blocks are made.
struct TextStore {
    std::deque<TextBlock> blocks;    // [0] unused
    std::vector<std::uint16_t> free;
    std::uint16_t shortBlock = 0;    // the block short texts go to, 0 for none yet
};

// Never destroyed: records in lists with static storage (the command
// line's) are destroyed at exit after any local static would be.
TextStore& store()
{
    static TextStore* texts = new TextStore;
    return *texts;
}

std::uint16_t newBlock(std::string bytes)
{
    TextStore& texts = store();
    if (texts.blocks.empty()) texts.blocks.emplace_back();
    std::uint16_t index = 0;
    if (!texts.free.empty()) {
        index = texts.free.back();
        texts.free.pop_back();
    } else {
        // Every one of 65,535 blocks alive means more address text than
        // memory holds: exhausted memory ends the process.
        if (texts.blocks.size() > kMostBlocks) std::abort();
        index = static_cast<std::uint16_t>(texts.blocks.size());
        texts.blocks.emplace_back();
    }
    TextBlock& block = texts.blocks[index];
    block.bytes = std::move(bytes);
    block.refs = 0;
    block.inUse = true;
    return index;
}

void retain(std::uint16_t index)
{
    if (index != 0) ++store().blocks[index].refs;
}

void release(std::uint16_t index)
{
    if (index == 0) return;
    TextStore& texts = store();
    TextBlock& block = texts.blocks[index];
    if (--block.refs != 0 || index == texts.shortBlock) return;
    block.bytes = std::string();
    block.inUse = false;
    texts.free.push_back(index);
}

// Room for `size` more bytes in the short-text block: its index.
std::uint16_t shortBlockFor(std::size_t size)
{
    TextStore& texts = store();
    if (texts.shortBlock != 0 && texts.blocks[texts.shortBlock].bytes.size() + size <= kShortBlockBytes) {
        return texts.shortBlock;
    }
    const std::uint16_t old = texts.shortBlock;
    std::string bytes;
    bytes.reserve(kShortBlockBytes);
    texts.shortBlock = newBlock(std::move(bytes));
    // The old block goes once nothing points into it any more.
    if (old != 0) {
        ++texts.blocks[old].refs;
        release(old);
    }
    return texts.shortBlock;
}

}  // namespace

AddressText::AddressText(std::string_view text)
{
    text = text.substr(0, Str255::capacity);
    if (text.empty()) return;
    const std::uint16_t index = shortBlockFor(text.size());
    std::string& bytes = store().blocks[index].bytes;
    offset_ = static_cast<std::uint32_t>(bytes.size());
    bytes.append(text);
    block_ = index;
    size_ = static_cast<std::uint8_t>(text.size());
    retain(block_);
}

AddressText AddressText::inBlock(std::uint16_t block, std::uint32_t offset, std::size_t size)
{
    AddressText text;
    size = std::min(size, Str255::capacity);
    if (size == 0) return text;
    text.block_ = block;
    text.offset_ = offset;
    text.size_ = static_cast<std::uint8_t>(size);
    retain(block);
    return text;
}

AddressText::AddressText(const AddressText& other) : offset_(other.offset_), block_(other.block_), size_(other.size_)
{
    retain(block_);
}

AddressText::AddressText(AddressText&& other) noexcept
    : offset_(other.offset_), block_(other.block_), size_(other.size_)
{
    other.block_ = 0;
    other.offset_ = 0;
    other.size_ = 0;
}

AddressText& AddressText::operator=(const AddressText& other)
{
    if (this == &other) return *this;
    retain(other.block_);
    release(block_);
    offset_ = other.offset_;
    block_ = other.block_;
    size_ = other.size_;
    return *this;
}

AddressText& AddressText::operator=(AddressText&& other) noexcept
{
    if (this == &other) return *this;
    release(block_);
    offset_ = other.offset_;
    block_ = other.block_;
    size_ = other.size_;
    other.block_ = 0;
    other.offset_ = 0;
    other.size_ = 0;
    return *this;
}

AddressText::~AddressText()
{
    release(block_);
}

std::string_view AddressText::view() const
{
    if (block_ == 0) return {};
    return std::string_view(store().blocks[block_].bytes).substr(offset_, size_);
}

AddressText& AddressText::append(std::string_view text)
{
    Str255 joined(view());
    joined.append(text);
    *this = AddressText(joined.view());
    return *this;
}

AddressTextUsage addressTextUsage()
{
    AddressTextUsage usage;
    for (const TextBlock& block : store().blocks) {
        if (!block.inUse) continue;
        ++usage.blocks;
        usage.bytes += block.bytes.capacity();
    }
    return usage;
}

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
    // `block`: the text block `text` is (0: the parts are copied out).
    ItemParser(std::string_view text, AddressList& list, bool keepAtSign, std::size_t maxRecords,
               std::uint16_t block = 0)
        : text_(text), list_(list), keepAtSign_(keepAtSign), maxRecords_(maxRecords), block_(block)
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
    std::string_view part(std::size_t a, std::size_t b) const
    {
        if (a == 0 || b < a || a > text_.size()) return {};
        return text_.substr(a - 1, std::min(b - a + 1, Str255::capacity));
    }

    // Blanks (any byte up to 0x20) off both ends, as trim does.
    static std::string_view trimmed(std::string_view text)
    {
        while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
        while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
        return text;
    }

    // The part as a record's text: a pointer into the block the text is,
    // or a copy.
    AddressText textOf(std::string_view piece) const
    {
        if (piece.empty()) return {};
        if (block_ == 0) return AddressText(piece);
        return AddressText::inBlock(block_, static_cast<std::uint32_t>(piece.data() - text_.data()), piece.size());
    }

    void convert(std::size_t s, std::size_t e, const ItemState& state)
    {
        if (list_.size() >= maxRecords_) return;
        std::string_view address;
        std::string_view name;
        std::uint8_t form = 0;
        if (!state.angleSeen && !state.quoteSeen) {
            if (state.firstBlank == 0) {
                address = part(s, e);
            } else {
                address = part(s, state.firstBlank - 1);
                name = part(state.firstBlank + 1, e);
                form = hasName | nameFollows;
            }
        } else if (state.angleSeen && !state.quoteSeen) {
            address = part(state.angleStart, state.angleEnd);
            const std::size_t openAngle = state.angleStart - 1;
            const std::size_t closeAngle = state.angleEnd + 1;
            if (openAngle != s) {
                name = trimmed(part(s, openAngle - 1));
                form = angleBrackets | hasName;
            } else if (closeAngle != e) {
                name = trimmed(part(closeAngle + 1, e));
                form = angleBrackets | hasName | nameFollows;
            } else {
                form = angleBrackets;
            }
        } else if (state.quoteSeen && !state.angleSeen) {
            name = part(state.openQuote, state.closeQuote);
            if (state.openQuote != s) {
                address = trimmed(part(s, state.openQuote - 1));
                form = hasName | nameFollows;
            } else if (state.closeQuote != e) {
                address = trimmed(part(state.closeQuote + 1, e));
                form = hasName;
            } else {
                return;  // a quoted name alone is no address
            }
        } else {
            address = part(state.angleStart, state.angleEnd);
            name = part(state.openQuote, state.closeQuote);
            form = angleBrackets | hasName;
            if (state.openQuote > state.angleStart) form |= nameFollows;
        }
        if (address.empty()) return;
        if (!keepAtSign_ && address == "@") return;
        list_.add(AddressRecord{textOf(address), textOf(name), form, false});
    }

    std::string_view text_;
    AddressList& list_;
    bool keepAtSign_;
    std::size_t maxRecords_;
    std::uint16_t block_;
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
    // Each line is let go as soon as it is joined, so the value is held once
    // (not twice) while it is parsed; the records then point into it.
    std::string joined;
    joined.reserve(length);
    for (std::string& line : valueLines) {
        joined += line;
        std::string().swap(line);
    }
    listClear(valueLines);
    parseAddressValue(list, std::move(joined), maxRecords);
}

void parseAddressValue(AddressList& list, std::string&& value, std::size_t maxRecords)
{
    if (value.empty()) return;
    // Offsets into a block are 32-bit: a larger value is parsed into copies.
    if (value.size() > 0xFFFFFFFFu) {
        ItemParser(value, list, true, maxRecords).run();
        return;
    }
    const std::uint16_t block = newBlock(std::move(value));
    retain(block);   // held while it is parsed
    ItemParser(store().blocks[block].bytes, list, true, maxRecords, block).run();
    release(block);
}

AddressView::AddressView(const AddressView& other)
{
    *this = other;
}

AddressView& AddressView::operator=(const AddressView& other)
{
    if (this == &other) return *this;
    std::vector<AddressRecord*> records;
    records.reserve(other.size());
    for (AddressRecord* record : other) records.push_back(record);
    source_ = nullptr;
    run_ = 0;
    records_ = std::move(records);
    return *this;
}

void AddressView::clear()
{
    run_ = 0;
    records_.clear();
}

void AddressView::push_back(AddressRecord* record)
{
    if (records_.empty() && source_ != nullptr && run_ < source_->size() &&
        record == &*(source_->begin() + static_cast<std::ptrdiff_t>(run_))) {
        ++run_;
        return;
    }
    // Another record: the run so far becomes pointers.
    if (records_.empty() && run_ != 0) {
        std::vector<AddressRecord*> records;
        records.reserve(run_ + 1);
        for (auto it = source_->begin(); records.size() < run_; ++it) records.push_back(&*it);
        records_ = std::move(records);
        run_ = 0;
    }
    records_.push_back(record);
}

void AddressView::assign(std::size_t count, AddressRecord* record)
{
    clear();
    for (std::size_t index = 0; index < count; ++index) push_back(record);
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
