// address.cpp - cutting address texts into AddressRecords.
#include "message/address.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <new>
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
    AddressBytes bytes;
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

std::uint16_t newBlock(AddressBytes bytes)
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
    block.bytes = AddressBytes();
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
    AddressBytes bytes;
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

AddressBytes::AddressBytes(AddressBytes&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_)
{
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
}

AddressBytes& AddressBytes::operator=(AddressBytes&& other) noexcept
{
    if (this == &other) return *this;
    std::free(data_);
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
    return *this;
}

AddressBytes::~AddressBytes()
{
    std::free(data_);
}

void AddressBytes::reserve(std::size_t bytes)
{
    if (bytes <= capacity_) return;
    void* grown = std::realloc(data_, bytes);
    // As for any allocation that fails: exhausted memory ends the process.
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = bytes;
}

void AddressBytes::append(std::string_view text)
{
    if (text.empty()) return;
    if (text.size() > capacity_ - size_) reserve(std::max(size_ + text.size(), std::max<std::size_t>(64, capacity_ * 2)));
    std::memcpy(data_ + size_, text.data(), text.size());
    size_ += text.size();
}

AddressText::AddressText(std::string_view text)
{
    text = text.substr(0, Str255::capacity);
    if (text.empty()) return;
    const std::uint16_t index = shortBlockFor(text.size());
    AddressBytes& bytes = store().blocks[index].bytes;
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
    return store().blocks[block_].bytes.view().substr(offset_, size_);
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

// One address as the parser cuts it: views into the text parsed, and the
// offset (0-based, in that text) where its item starts.
struct Item {
    std::size_t start = 0;
    std::string_view address;
    std::string_view name;
    std::uint8_t form = 0;
};

// Told of each address in order; false stops the parse.
class ItemSink {
public:
    virtual bool take(const Item& item) = 0;

protected:
    ~ItemSink() = default;
};

// Cuts values into items. With `lineFeedsSeparate`, a line feed ends a
// value and the next is parsed on its own, as if it were a text by itself;
// without, a line feed is a byte as any other. The items are independent:
// a parse may start at the start of any item and finds the same items from
// there on.
class ItemParser {
public:
    // `text`: from the item the parse starts at to the end; `base`: its
    // offset in the text the sink is told about.
    ItemParser(std::string_view text, std::size_t base, bool keepAtSign, bool lineFeedsSeparate, ItemSink& sink)
        : text_(text), base_(base), keepAtSign_(keepAtSign), lineFeedsSeparate_(lineFeedsSeparate), sink_(sink)
    {
    }

    // False when the sink stopped it.
    bool run()
    {
        const std::size_t total = text_.size();
        std::size_t valueStart = 1;
        for (;;) {
            std::size_t start = valueStart;
            ItemState state;
            std::size_t i = valueStart;
            while (i <= total && !endsValue(i)) {
                const char c = at(i);
                if (c == ',' && !state.angleOpen && !state.quoteOpen) {
                    if (!convert(start, i - 1, state)) return false;
                    state = ItemState{};
                    // The next item starts at the first non-blank after the
                    // comma; the last position of the value starts it
                    // whatever it holds.
                    std::size_t next = i + 1;
                    while (next < total && !endsValue(next + 1) && at(next) == ' ') ++next;
                    start = next;
                    i = next;
                    continue;
                }
                step(c, i, state);
                ++i;
            }
            // A trailing comma takes no further item, even one inside
            // brackets or quotes: the scan above then never closed the item.
            const std::size_t last = i - 1;
            if (last < valueStart || at(last) != ',') {
                if (!convert(start, last, state)) return false;
            }
            if (i > total) return true;
            valueStart = i + 1;
        }
    }

private:
    char at(std::size_t position) const { return text_[position - 1]; }
    bool endsValue(std::size_t position) const { return lineFeedsSeparate_ && at(position) == '\n'; }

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

    bool convert(std::size_t s, std::size_t e, const ItemState& state)
    {
        Item item;
        item.start = base_ + s - 1;
        if (!state.angleSeen && !state.quoteSeen) {
            if (state.firstBlank == 0) {
                item.address = part(s, e);
            } else {
                item.address = part(s, state.firstBlank - 1);
                item.name = part(state.firstBlank + 1, e);
                item.form = hasName | nameFollows;
            }
        } else if (state.angleSeen && !state.quoteSeen) {
            item.address = part(state.angleStart, state.angleEnd);
            const std::size_t openAngle = state.angleStart - 1;
            const std::size_t closeAngle = state.angleEnd + 1;
            if (openAngle != s) {
                item.name = trimmed(part(s, openAngle - 1));
                item.form = angleBrackets | hasName;
            } else if (closeAngle != e) {
                item.name = trimmed(part(closeAngle + 1, e));
                item.form = angleBrackets | hasName | nameFollows;
            } else {
                item.form = angleBrackets;
            }
        } else if (state.quoteSeen && !state.angleSeen) {
            item.name = part(state.openQuote, state.closeQuote);
            if (state.openQuote != s) {
                item.address = trimmed(part(s, state.openQuote - 1));
                item.form = hasName | nameFollows;
            } else if (state.closeQuote != e) {
                item.address = trimmed(part(state.closeQuote + 1, e));
                item.form = hasName;
            } else {
                return true;  // a quoted name alone is no address
            }
        } else {
            item.address = part(state.angleStart, state.angleEnd);
            item.name = part(state.openQuote, state.closeQuote);
            item.form = angleBrackets | hasName;
            if (state.openQuote > state.angleStart) item.form |= nameFollows;
        }
        if (item.address.empty()) return true;
        if (!keepAtSign_ && item.address == "@") return true;
        return sink_.take(item);
    }

    std::string_view text_;
    std::size_t base_;
    bool keepAtSign_;
    bool lineFeedsSeparate_;
    ItemSink& sink_;
};

// Parses `text` from offset `from` (the start of an item, or of a value)
// to its end. A line feed separates values, each parsed on its own (the
// header scanner hands all values of a header kind over as one text so).
// False when the sink stopped it.
bool parseValues(std::string_view text, std::size_t from, bool keepAtSign, ItemSink& sink)
{
    return ItemParser(text.substr(from), from, keepAtSign, true, sink).run();
}

// A record of an item: its parts point into the block the text is, or are
// copies (block 0).
AddressRecord recordOf(const Item& item, std::string_view text, std::uint16_t block)
{
    const auto textOf = [&](std::string_view piece) {
        if (piece.empty()) return AddressText();
        if (block == 0) return AddressText(piece);
        return AddressText::inBlock(block, static_cast<std::uint32_t>(piece.data() - text.data()), piece.size());
    };
    return AddressRecord{textOf(item.address), textOf(item.name), item.form, false};
}

// Adds a stored record per item, up to a number of records in the list.
class AddingSink final : public ItemSink {
public:
    AddingSink(AddressList& list, std::string_view text, std::uint16_t block, std::size_t maxRecords)
        : list_(list), text_(text), block_(block), maxRecords_(maxRecords)
    {
    }
    bool take(const Item& item) override
    {
        if (list_.size() >= maxRecords_) return false;
        list_.add(recordOf(item, text_, block_));
        return true;
    }

private:
    AddressList& list_;
    std::string_view text_;
    std::uint16_t block_;
    std::size_t maxRecords_;
};

// True once any item is found.
class AnySink final : public ItemSink {
public:
    bool take(const Item& /*item*/) override
    {
        found = true;
        return false;
    }
    bool found = false;
};

}  // namespace

using Chunk = std::array<AddressRecord, AddressList::kChunkRecords>;

// A run of records of the list: stored ones, or the items of a parsed text
// (a block of its own, held while the segment lives).
struct AddressList::Segment {
    Segment() = default;
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;
    ~Segment() { release(block); }

    std::string_view text() const { return store().blocks[block].bytes.view(); }
    bool parsed() const { return block != 0; }

    std::size_t first = 0;  // the list index of its first record
    std::size_t count = 0;
    std::deque<AddressRecord> stored;  // when not parsed
    std::uint16_t block = 0;
    // Where the item of record k * kChunkRecords starts in the text; shared
    // by the copies of the segment.
    std::shared_ptr<const std::vector<std::uint32_t>> starts;
    // The records made so far, a chunk at a time; null: not made.
    mutable std::vector<std::unique_ptr<Chunk>> chunks;
};

namespace {

// Makes records [skip, ...) of chunk `chunk` of a parsed segment, handing
// each to `emit`, which returns false to stop.
template <typename Emit>
void parseChunk(const AddressList::Segment& segment, std::size_t chunk, std::size_t skip, Emit emit)
{
    class ChunkSink final : public ItemSink {
    public:
        ChunkSink(std::string_view text, std::uint16_t block, std::size_t count, std::size_t skip, Emit& emit)
            : text_(text), block_(block), left_(count), skip_(skip), emit_(emit)
        {
        }
        bool take(const Item& item) override
        {
            if (left_ == 0) return false;
            --left_;
            if (skip_ != 0) {
                --skip_;
                return true;
            }
            return emit_(recordOf(item, text_, block_)) && left_ != 0;
        }

    private:
        std::string_view text_;
        std::uint16_t block_;
        std::size_t left_;
        std::size_t skip_;
        Emit& emit_;
    };
    const std::size_t first = chunk * AddressList::kChunkRecords;
    const std::size_t count = std::min(AddressList::kChunkRecords, segment.count - first);
    ChunkSink sink(segment.text(), segment.block, count, skip, emit);
    parseValues(segment.text(), (*segment.starts)[chunk], true, sink);
}

// The chunk of a parsed segment, made now if it was not yet.
Chunk& chunkOf(const AddressList::Segment& segment, std::size_t chunk)
{
    if (segment.chunks.empty()) segment.chunks.resize(segment.starts->size());
    std::unique_ptr<Chunk>& made = segment.chunks[chunk];
    if (made == nullptr) {
        auto records = std::make_unique<Chunk>();
        std::size_t next = 0;
        parseChunk(segment, chunk, 0, [&](AddressRecord record) {
            (*records)[next++] = std::move(record);
            return true;
        });
        made = std::move(records);
    }
    return *made;
}

// The records a parse would append, counted, with where every
// kChunkRecords-th starts.
class CountingSink final : public ItemSink {
public:
    explicit CountingSink(std::size_t most) : most_(most) {}
    bool take(const Item& item) override
    {
        if (count >= most_) return false;
        if (count % AddressList::kChunkRecords == 0) starts.push_back(static_cast<std::uint32_t>(item.start));
        ++count;
        return true;
    }
    std::size_t count = 0;
    std::vector<std::uint32_t> starts;

private:
    std::size_t most_;
};

}  // namespace

AddressList::AddressList(AddressList&& other) noexcept : segments_(std::move(other.segments_)), size_(other.size_)
{
    other.segments_.clear();
    other.size_ = 0;
}

AddressList& AddressList::operator=(AddressList&& other) noexcept
{
    if (this == &other) return *this;
    segments_ = std::move(other.segments_);
    size_ = other.size_;
    other.segments_.clear();
    other.size_ = 0;
    return *this;
}

AddressList::AddressList() = default;
AddressList::~AddressList() = default;

AddressRecord& AddressList::add(AddressRecord record)
{
    if (segments_.empty() || segments_.back()->parsed()) {
        auto segment = std::make_unique<Segment>();
        segment->first = size_;
        segments_.push_back(std::move(segment));
    }
    Segment& last = *segments_.back();
    AddressRecord& added = last.stored.emplace_back(std::move(record));
    ++last.count;
    ++size_;
    return added;
}

void AddressList::clear()
{
    segments_.clear();
    size_ = 0;
}

std::size_t AddressList::recordsMade() const
{
    std::size_t made = 0;
    for (const std::unique_ptr<Segment>& segment : segments_) {
        if (!segment->parsed()) {
            made += segment->count;
            continue;
        }
        for (std::size_t chunk = 0; chunk < segment->chunks.size(); ++chunk) {
            if (segment->chunks[chunk] != nullptr) made += std::min(kChunkRecords, segment->count - chunk * kChunkRecords);
        }
    }
    return made;
}

const AddressList::Segment& AddressList::segmentOf(std::size_t index) const
{
    // The last segment whose first record is at or before `index`.
    const auto after = std::upper_bound(segments_.begin(), segments_.end(), index,
                                        [](std::size_t i, const std::unique_ptr<Segment>& s) { return i < s->first; });
    return **std::prev(after);
}

const AddressRecord& AddressList::at(std::size_t index) const
{
    const Segment& segment = segmentOf(index);
    const std::size_t offset = index - segment.first;
    if (!segment.parsed()) return segment.stored[offset];
    return chunkOf(segment, offset / kChunkRecords)[offset % kChunkRecords];
}

AddressRecord& AddressList::at(std::size_t index)
{
    return const_cast<AddressRecord&>(static_cast<const AddressList&>(*this).at(index));
}

std::size_t AddressList::scan(std::size_t from, std::size_t to, bool (*visit)(void*, const AddressRecord&),
                              void* context) const
{
    to = std::min(to, size_);
    std::size_t index = from;
    while (index < to) {
        const Segment& segment = segmentOf(index);
        const std::size_t end = std::min(to, segment.first + segment.count);
        if (!segment.parsed()) {
            for (; index < end; ++index) {
                if (visit(context, segment.stored[index - segment.first])) return index;
            }
            continue;
        }
        while (index < end) {
            const std::size_t offset = index - segment.first;
            const std::size_t chunk = offset / kChunkRecords;
            const std::size_t chunkEnd = std::min(end, segment.first + (chunk + 1) * kChunkRecords);
            if (!segment.chunks.empty() && segment.chunks[chunk] != nullptr) {
                const Chunk& made = *segment.chunks[chunk];
                for (; index < chunkEnd; ++index) {
                    if (visit(context, made[(index - segment.first) % kChunkRecords])) return index;
                }
                continue;
            }
            bool found = false;
            parseChunk(segment, chunk, offset % kChunkRecords, [&](const AddressRecord& record) {
                if (index >= chunkEnd) return false;
                if (visit(context, record)) {
                    found = true;
                    return false;
                }
                ++index;
                return true;
            });
            if (found) return index;
            index = chunkEnd;
        }
    }
    return to;
}

// Appends the items of the text of `block` as a parsed segment.
void appendParsedValue(AddressList& list, std::uint16_t block, std::size_t maxRecords)
{
    const std::size_t room = maxRecords > list.size_ ? maxRecords - list.size_ : 0;
    CountingSink counting(room);
    parseValues(store().blocks[block].bytes.view(), 0, true, counting);
    if (counting.count == 0) return;
    auto segment = std::make_unique<AddressList::Segment>();
    retain(block);
    segment->block = block;
    segment->first = list.size_;
    segment->count = counting.count;
    counting.starts.shrink_to_fit();
    segment->starts = std::make_shared<const std::vector<std::uint32_t>>(std::move(counting.starts));
    list.size_ += counting.count;
    list.segments_.push_back(std::move(segment));
}

void parseAddressList(AddressList& list, std::string_view text, std::size_t maxRecords)
{
    // The text is one Str255 value: only its first 255 bytes count. Line
    // feeds in it are bytes as any other.
    text = text.substr(0, Str255::capacity);
    AddingSink sink(list, text, 0, maxRecords);
    ItemParser(text, 0, false, false, sink).run();
}

void parseAddressLines(AddressList& list, TextList& valueLines, std::size_t totalLength, std::size_t maxRecords)
{
    if (totalLength == 0) return;
    std::size_t length = 0;
    for (const std::string& line : valueLines) length += line.size();
    // Each line is let go as soon as it is joined, so the value is held once
    // (not twice) while it is parsed; the records then point into it.
    AddressBytes joined;
    joined.reserve(length);
    for (std::string& line : valueLines) {
        joined.append(line);
        std::string().swap(line);
    }
    listClear(valueLines);
    parseAddressValue(list, std::move(joined), maxRecords);
}

void parseAddressValue(AddressList& list, std::string_view value, std::size_t maxRecords)
{
    AddressBytes bytes;
    bytes.append(value);
    parseAddressValue(list, std::move(bytes), maxRecords);
}

void parseAddressValue(AddressList& list, AddressBytes&& value, std::size_t maxRecords)
{
    if (value.empty()) return;
    // Offsets into a block are 32-bit: a larger value is parsed into copies.
    if (value.size() > 0xFFFFFFFFu) {
        AddingSink sink(list, value.view(), 0, maxRecords);
        parseValues(value.view(), 0, true, sink);
        return;
    }
    const std::uint16_t block = newBlock(std::move(value));
    retain(block);   // held while it is parsed
    appendParsedValue(list, block, maxRecords);
    release(block);
}

bool hasAddress(std::string_view value)
{
    AnySink sink;
    parseValues(value, 0, true, sink);
    return sink.found;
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

void AddressView::selectAll()
{
    records_.clear();
    run_ = source_ == nullptr ? 0 : source_->size();
}

void AddressView::push_back(AddressRecord* record)
{
    if (records_.empty() && source_ != nullptr && run_ < source_->size() &&
        record == &source_->at(run_)) {
        ++run_;
        return;
    }
    // Another record: the run so far becomes pointers.
    if (records_.empty() && run_ != 0) {
        std::vector<AddressRecord*> records;
        records.reserve(run_ + 1);
        for (std::size_t index = 0; index < run_; ++index) records.push_back(&source_->at(index));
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
    for (const std::unique_ptr<AddressList::Segment>& from : source.segments_) {
        if (!from->parsed()) {
            for (const AddressRecord& record : from->stored) destination.add(record);
            continue;
        }
        // The text and where its chunks start are shared; the records made
        // so far are copied, so that either list can change its own.
        auto segment = std::make_unique<AddressList::Segment>();
        retain(from->block);
        segment->block = from->block;
        segment->first = destination.size_;
        segment->count = from->count;
        segment->starts = from->starts;
        if (!from->chunks.empty()) {
            segment->chunks.resize(from->chunks.size());
            for (std::size_t chunk = 0; chunk < from->chunks.size(); ++chunk) {
                if (from->chunks[chunk] != nullptr) segment->chunks[chunk] = std::make_unique<Chunk>(*from->chunks[chunk]);
            }
        }
        destination.size_ += from->count;
        destination.segments_.push_back(std::move(segment));
    }
}

void loadListFile(std::string_view name, AddressList& list)
{
    forEachListFileLine(name, [&list](const Str255& line) { parseAddressList(list, line.view()); });
}

}  // namespace qp
