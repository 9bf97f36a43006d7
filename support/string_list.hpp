// string_list.hpp - the ordered lists of the system.
//
// A StringList owns its items and keeps them in the order they were appended
// (constant-time append at the tail, walked from the head). Items have stable
// addresses for the life of the list, so views (ListView) can point at them.
// A TextList holds texts, each stored at its own size; other lists hold
// records (address records, nested word lists). A list is never copied by
// accident: code that only reads a list takes it by const reference, and a
// view holds pointers to records it does not own and never frees them.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qp {

template <typename Item>
class StringList {
public:
    StringList() = default;
    StringList(StringList&&) noexcept = default;
    StringList& operator=(StringList&&) noexcept = default;
    StringList(const StringList&) = delete;
    StringList& operator=(const StringList&) = delete;

    Item& add(Item item) { return items_.emplace_back(std::move(item)); }
    void clear() { items_.clear(); }

    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    Item& front() { return items_.front(); }
    const Item& front() const { return items_.front(); }

    auto begin() { return items_.begin(); }
    auto end() { return items_.end(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::deque<Item> items_;
};

// A list of texts.
using TextList = StringList<std::string>;

// Records of another list, in order, not owned.
template <typename Item>
using ListView = std::vector<Item*>;

// Free-function forms used across the program. A list is empty from its
// construction; listClear frees every item, nested lists included, and the
// list can be refilled at once.
inline void listAddString(TextList& list, std::string_view text)
{
    list.add(std::string(text));
}

template <typename Item>
Item& listAddBlock(StringList<Item>& list, Item block)
{
    return list.add(std::move(block));
}

template <typename Item>
void listClear(StringList<Item>& list)
{
    list.clear();
}

}  // namespace qp
