// address.hpp - address records and the parsers that make them.
//
// An AddressRecord keeps an address with the name or comment written beside
// it and the shape it was written in, so that a header can be written back
// the same way. Callers: the header scanner (header values), the command
// line (-t, -f, the -w address file), list files of addresses and
// delivery-error mail. The parsers never fail: malformed text yields fewer
// records. loadListFile ends the run on an unreadable file (config/list_file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/str255.hpp"
#include "support/string_list.hpp"

namespace qp {

// Bytes of a header value as the scanner gathers them. They grow in place
// where the allocator can (std::realloc: a large block is moved by the
// kernel, not copied), so a value of tens of MB is never held twice while
// it grows, as a std::string is at each doubling.
class AddressBytes {
public:
    AddressBytes() = default;
    AddressBytes(AddressBytes&& other) noexcept;
    AddressBytes& operator=(AddressBytes&& other) noexcept;
    AddressBytes(const AddressBytes&) = delete;
    AddressBytes& operator=(const AddressBytes&) = delete;
    ~AddressBytes();

    void append(std::string_view text);
    void append(char c) { append(std::string_view(&c, 1)); }
    void reserve(std::size_t bytes);
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data_, size_}; }
    operator std::string_view() const { return view(); }  // NOLINT

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Form flags.
inline constexpr std::uint8_t angleBrackets = 1;  // written in angle brackets
inline constexpr std::uint8_t hasName = 2;        // a name accompanies it
inline constexpr std::uint8_t nameFollows = 4;    // the name stands after the address

// A part of an address (the address or its name): at most 255 bytes, used
// as a Str255 is (it converts to one and to a std::string_view, compares and
// is assigned like one), but stored as 8 bytes that point into a shared,
// counted block of bytes: the header value it was cut from, or a block of
// short texts. A header of 100,000 addresses so costs its own bytes once
// and a few bytes per record, where 255-byte fields cost half a KiB each.
//
// Packed (7 bytes, no alignment) so that a record of two of them and its
// flags takes 16 bytes.
class [[gnu::packed]] AddressText {
public:
    AddressText() = default;
    AddressText(std::string_view text);  // NOLINT: implicit, as Str255 is
    AddressText(const Str255& text) : AddressText(text.view()) {}  // NOLINT
    AddressText(const char* text) : AddressText(std::string_view(text)) {}  // NOLINT
    AddressText(const std::string& text) : AddressText(std::string_view(text)) {}  // NOLINT
    AddressText(const AddressText& other);
    AddressText(AddressText&& other) noexcept;
    AddressText& operator=(const AddressText& other);
    AddressText& operator=(AddressText&& other) noexcept;
    ~AddressText();

    std::string_view view() const;
    operator std::string_view() const { return view(); }  // NOLINT
    operator Str255() const { return Str255(view()); }     // NOLINT
    std::string str() const { return std::string(view()); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    char operator[](std::size_t index) const { return view()[index]; }
    char front() const { return size_ == 0 ? char(0) : view().front(); }
    char back() const { return size_ == 0 ? char(0) : view().back(); }
    void clear() { *this = AddressText(); }
    // Appends as much of `text` as fits in 255 bytes.
    AddressText& append(std::string_view text);
    AddressText& operator+=(std::string_view text) { return append(text); }

    friend bool operator==(const AddressText& a, const AddressText& b) { return a.view() == b.view(); }
    friend bool operator==(const AddressText& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const AddressText& a, const Str255& b) { return a.view() == b.view(); }
    friend bool operator==(const AddressText& a, const char* b) { return a.view() == std::string_view(b); }
    friend bool operator==(const AddressText& a, const std::string& b) { return a.view() == std::string_view(b); }
    friend Str255 operator+(const AddressText& left, std::string_view right) { return Str255(left.view()) + right; }

    // The bytes [offset, offset + size) of the block `block` (for the
    // parser, which cuts a header value held in a block).
    static AddressText inBlock(std::uint16_t block, std::uint32_t offset, std::size_t size);

private:
    std::uint32_t offset_ = 0;
    std::uint16_t block_ = 0;  // 0: the empty text
    std::uint8_t size_ = 0;
};

struct AddressRecord {
    AddressText address;
    AddressText name;
    std::uint8_t form = 0;
    bool rewritten = false;
};
static_assert(sizeof(AddressRecord) == 16, "an address record is 16 bytes");

// The number of text blocks alive and the bytes they hold (for tests and
// benchmarks of the memory a message's addresses take).
struct AddressTextUsage {
    std::size_t blocks = 0;
    std::size_t bytes = 0;
};
AddressTextUsage addressTextUsage();

// The address records of a header, of the command line, of a list file.
//
// Records added one by one are kept as they are. The records of a header
// value (parseAddressValue) are not: the list keeps the value's bytes, the
// number of records and, every kChunkRecords records, where the next one
// starts, and makes a record from the bytes when it is asked for. A record
// asked for through at(), front() or an iterator is made once, with its
// neighbours in a chunk, and then kept at a fixed address for the life of
// the list, so it can be changed and pointed to as any stored record. A
// walk with findIf keeps nothing: each record lives for its call only. So
// a header of a million short addresses costs its own bytes and a few bytes
// per chunk, where one stored record per address (16 bytes) would cost
// several times the bytes of the header; a copy of the list (the
// recipients drawn from the headers) shares the bytes and copies only the
// records made so far.
class AddressList {
public:
    static constexpr std::size_t kChunkRecords = 64;

    AddressList();
    AddressList(AddressList&& other) noexcept;
    AddressList& operator=(AddressList&& other) noexcept;
    AddressList(const AddressList&) = delete;
    AddressList& operator=(const AddressList&) = delete;
    ~AddressList();

    AddressRecord& add(AddressRecord record);
    void clear();

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    // The record `index` (below size()), made and kept if it was not yet.
    AddressRecord& at(std::size_t index);
    const AddressRecord& at(std::size_t index) const;
    AddressRecord& operator[](std::size_t index) { return at(index); }
    const AddressRecord& operator[](std::size_t index) const { return at(index); }
    AddressRecord& front() { return at(0); }
    const AddressRecord& front() const { return at(0); }

    // How many records are made and kept (stored ones included): for tests
    // and benchmarks of the memory a list takes.
    std::size_t recordsMade() const;

    // Visits the records from `from` in order until `visit` returns true:
    // the index of that record, or size(). A record not made yet is made for
    // the call only; a reference to it must not outlive the call.
    template <typename Visit>
    std::size_t findIf(std::size_t from, Visit&& visit) const
    {
        return findIf(from, size_, std::forward<Visit>(visit));
    }
    // The same over the records [from, to): `to` when none is found.
    template <typename Visit>
    std::size_t findIf(std::size_t from, std::size_t to, Visit&& visit) const
    {
        using Function = std::remove_reference_t<Visit>;
        return scan(
            from, to,
            [](void* context, const AddressRecord& record) { return (*static_cast<Function*>(context))(record); },
            const_cast<void*>(static_cast<const void*>(std::addressof(visit))));
    }

    // Random access by index; each step asks at() for its record.
    template <typename List, typename Record>
    class Iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = AddressRecord;
        using difference_type = std::ptrdiff_t;
        using pointer = Record*;
        using reference = Record&;

        Iterator() = default;
        Iterator(List* list, std::size_t index) : list_(list), index_(index) {}
        template <typename Other, typename OtherRecord>
        Iterator(const Iterator<Other, OtherRecord>& other) : list_(other.list_), index_(other.index_)  // NOLINT
        {
        }

        reference operator*() const { return list_->at(index_); }
        pointer operator->() const { return &list_->at(index_); }
        reference operator[](difference_type n) const { return list_->at(index_ + static_cast<std::size_t>(n)); }
        Iterator& operator++()
        {
            ++index_;
            return *this;
        }
        Iterator operator++(int)
        {
            Iterator before = *this;
            ++index_;
            return before;
        }
        Iterator& operator--()
        {
            --index_;
            return *this;
        }
        Iterator operator--(int)
        {
            Iterator before = *this;
            --index_;
            return before;
        }
        Iterator& operator+=(difference_type n)
        {
            index_ = static_cast<std::size_t>(static_cast<difference_type>(index_) + n);
            return *this;
        }
        Iterator& operator-=(difference_type n) { return *this += -n; }
        friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
        friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
        friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const Iterator& a, const Iterator& b)
        {
            return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }
        friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.index_ <=> b.index_; }

    private:
        template <typename, typename>
        friend class Iterator;
        List* list_ = nullptr;
        std::size_t index_ = 0;
    };
    using iterator = Iterator<AddressList, AddressRecord>;
    using const_iterator = Iterator<const AddressList, const AddressRecord>;

    iterator begin() { return {this, 0}; }
    iterator end() { return {this, size_}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }

    struct Segment;

private:
    friend void appendParsedValue(AddressList& list, std::uint16_t block, std::size_t maxRecords);
    friend // Appends the records of `source`: the records of a parsed value share its
// text, and are copied only where they were made already.
void copyAddresses(AddressList& destination, const AddressList& source);
// Whether parseAddressValue would find an address in `value`, keeping nothing.
[[nodiscard]] bool hasAddress(std::string_view value);

    std::size_t scan(std::size_t from, std::size_t to, bool (*visit)(void*, const AddressRecord&), void* context) const;
    const Segment& segmentOf(std::size_t index) const;

    std::vector<std::unique_ptr<Segment>> segments_;
    std::size_t size_ = 0;
};

inline void listClear(AddressList& list)
{
    list.clear();
}

// Records of address lists, in order, not owned (the recipients of a route
// pass). A view bound to a list holds a run of that list's records from its
// first as a count alone: the pass over all recipients of a message, a
// million of them for a header of a million addresses, costs no pointer per
// record. Any other choice of records is held as pointers. Used like a
// vector of pointers: iteration yields AddressRecord*.
class AddressView {
public:
    AddressView() = default;
    explicit AddressView(AddressList& source) : source_(&source) {}
    AddressView(std::initializer_list<AddressRecord*> records) : records_(records) {}
    // A copy holds the same records as pointers and is bound to no list: the
    // list of the original may belong to an object that goes.
    AddressView(const AddressView& other);
    AddressView& operator=(const AddressView& other);
    AddressView(AddressView&& other) noexcept : AddressView(static_cast<const AddressView&>(other)) {}
    AddressView& operator=(AddressView&& other) noexcept { return *this = static_cast<const AddressView&>(other); }
    ~AddressView() = default;

    void clear();
    // Every record of the bound list, as a run (no record is made for it).
    void selectAll();
    void push_back(AddressRecord* record);
    void assign(std::size_t count, AddressRecord* record);

    std::size_t size() const { return records_.empty() ? run_ : records_.size(); }
    bool empty() const { return size() == 0; }
    AddressRecord* operator[](std::size_t index) const
    {
        return records_.empty() ? &source_->at(index) : records_[index];
    }
    AddressRecord* front() const { return (*this)[0]; }

    // As AddressList::findIf, over the records held (a null one is
    // skipped): a run of the bound list is walked without keeping records.
    template <typename Visit>
    std::size_t findIf(std::size_t from, Visit&& visit) const
    {
        if (records_.empty()) return run_ == 0 ? 0 : source_->findIf(from, run_, std::forward<Visit>(visit));
        for (std::size_t index = from; index < records_.size(); ++index) {
            if (records_[index] != nullptr && visit(*records_[index])) return index;
        }
        return records_.size();
    }

    class Iterator {
    public:
        Iterator(const AddressView* view, std::size_t index) : view_(view), index_(index) {}
        AddressRecord* operator*() const { return (*view_)[index_]; }
        Iterator& operator++()
        {
            ++index_;
            return *this;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

    private:
        const AddressView* view_;
        std::size_t index_;
    };
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, size()); }

private:
    AddressList* source_ = nullptr;
    std::size_t run_ = 0;                 // records of source_ from its first, while records_ is empty
    std::vector<AddressRecord*> records_;
};

// Appends one record per address of `text` (its first 255 bytes); items
// whose address is empty or exactly "@" are dropped. Nothing is appended once
// `list` holds `maxRecords` records (none of the system's callers sets one:
// the header scanner keeps every address of a header).
void parseAddressList(AddressList& list, std::string_view text,
                      std::size_t maxRecords = static_cast<std::size_t>(-1));
// Joins the value lines (emptying them) into one text of `totalLength` bytes,
// of any length, and parses it; an address of exactly "@" is kept. The
// record bound is as for parseAddressList.
void parseAddressLines(AddressList& list, TextList& valueLines, std::size_t totalLength,
                       std::size_t maxRecords = static_cast<std::size_t>(-1));
// The same for a value already joined into one text, which the records then
// point into without a copy (a header scanner that keeps a value whole
// hands it over so). A line feed in it separates values, each parsed on its
// own: the scanner hands every value of one header kind over as one text.
void parseAddressValue(AddressList& list, AddressBytes&& value,
                       std::size_t maxRecords = static_cast<std::size_t>(-1));
void parseAddressValue(AddressList& list, std::string_view value,
                       std::size_t maxRecords = static_cast<std::size_t>(-1));
// Appends the records of `source`: the records of a parsed value share its
// text, and are copied only where they were made already.
void copyAddresses(AddressList& destination, const AddressList& source);
// Whether parseAddressValue would find an address in `value`, keeping nothing.
[[nodiscard]] bool hasAddress(std::string_view value);

// Appends every address of every line of the list file (config/list_file).
void loadListFile(std::string_view name, AddressList& list);

}  // namespace qp
