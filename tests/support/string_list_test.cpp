// Tests of the ordered lists: order, clearing and refilling, views that do
// not own, and nested lists.
#include "support/string_list.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/str255.hpp"

namespace qp {
namespace {

struct Record {
    Str255 address;
    int tag = 0;
};
using RecordList = StringList<Record>;
using WordGroups = StringList<TextList>;

std::vector<std::string> texts(const TextList& list)
{
    return std::vector<std::string>(list.begin(), list.end());
}

// A list is never shared by accident: only moves are possible, so exactly
// one owner can free the items.
static_assert(!std::is_copy_constructible_v<TextList>);
static_assert(!std::is_copy_assignable_v<RecordList>);

TEST(StringList, KeepsAppendOrderAndDuplicates)
{
    TextList list;
    EXPECT_TRUE(list.empty());
    for (const char* text : {"b", "a", "b", "", "c"}) listAddString(list, text);
    EXPECT_EQ(texts(list), (std::vector<std::string>{"b", "a", "b", "", "c"}));
    EXPECT_EQ(list.size(), 5u);
    EXPECT_EQ(list.front(), "b");
}

TEST(StringList, StoresTextBytesAsGiven)
{
    TextList list;
    const std::string withNul("a\0b", 3);
    listAddString(list, withNul);
    listAddString(list, Str255(std::string(255, 'x')));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.front(), withNul);
    EXPECT_EQ(std::next(list.begin())->size(), 255u);
}

TEST(StringList, ClearThenRefill)
{
    TextList empty;
    listClear(empty);
    EXPECT_TRUE(empty.empty());

    TextList list;
    listAddString(list, "one");
    listAddString(list, "two");
    listClear(list);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.begin(), list.end());
    listAddString(list, "three");
    EXPECT_EQ(texts(list), std::vector<std::string>{"three"});
}

TEST(StringList, ViewsPointAtRecordsTheyDoNotOwn)
{
    RecordList owner;
    ListView<Record> view;
    for (int i = 0; i < 100; ++i) {
        Record& added = listAddBlock(owner, Record{Str255("user" + std::to_string(i) + "@host"), i});
        if (i % 10 == 0) view.push_back(&added);
    }
    // Later appends must not move records a view already points at.
    for (int i = 100; i < 5000; ++i) listAddBlock(owner, Record{Str255("x"), i});
    ASSERT_EQ(view.size(), 10u);
    for (std::size_t i = 0; i < view.size(); ++i) {
        EXPECT_EQ(view[i]->tag, static_cast<int>(i * 10));
        EXPECT_EQ(view[i]->address, "user" + std::to_string(i * 10) + "@host");
    }

    // Dropping the view frees nothing of the owner.
    view[0]->address = "rewritten@host";
    view.clear();
    ASSERT_EQ(owner.size(), 5000u);
    EXPECT_EQ(owner.front().address, "rewritten@host");

    // Moving the owner keeps the records where they are.
    view.push_back(&owner.front());
    RecordList moved = std::move(owner);
    EXPECT_EQ(view[0], &moved.front());
}

TEST(StringList, NestedListsInOrder)
{
    WordGroups groups;
    const std::vector<std::vector<std::string>> lines = {{"x", "y", "z"}, {"postmaster", "root"}, {"solo"}};
    for (const auto& words : lines) {
        TextList group;
        for (const std::string& word : words) listAddString(group, word);
        listAddBlock(groups, std::move(group));
    }
    ASSERT_EQ(groups.size(), lines.size());
    std::size_t index = 0;
    for (const TextList& group : groups) EXPECT_EQ(texts(group), lines[index++]);

    // Clearing the outer list releases the nested ones with it (the sanitizer
    // build reports any leak), and the list is usable again at once.
    listClear(groups);
    EXPECT_TRUE(groups.empty());
    TextList again;
    listAddString(again, "a");
    listAddBlock(groups, std::move(again));
    EXPECT_EQ(texts(groups.front()), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace qp
