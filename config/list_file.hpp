// list_file.hpp - lists read from "%" + file name.
//
// A list file is configuration text: comments dropped, blanks collapsed and
// trimmed, empty lines skipped, letter case kept. The file is looked up as
// named, then in programDir(); "%" alone (an empty name after the "%") reads
// standard input. Every failure ends the run: "Cannot open file " + name, or
// "Reading file " + name + " error".
//
// The `addresses` mode parses addresses, which this layer knows nothing of:
// it is built on forEachListFileLine in message/address.hpp.
#pragma once

#include <functional>
#include <string_view>

#include "support/str255.hpp"
#include "support/string_list.hpp"

namespace qp {

enum class ListFileMode : std::uint8_t { strings, addresses, wordGroups };

// An alias definition: its words in order, the first the target.
using AliasGroup = TextList;
using AliasGroups = StringList<AliasGroup>;

// Calls `take` with every logical line of the list file `name` (a leading
// "%" is dropped; nothing happens for an empty name). The file is opened as
// named, then as programDir() + name; standard input ("%" alone) is opened
// once, with no second place to look. Lines are read with CollapseBlanks and
// TrimValues. Ends the run with "Cannot open file " + name (the second
// attempt's code) or "Reading file " + name + " error".
void forEachListFileLine(std::string_view name, const std::function<void(const Str255&)>& take);

// `strings` mode. When `starSwitch` is given (the USERS list), a line that is
// exactly "*" sets it instead of being appended.
void loadListFile(std::string_view name, TextList& list, bool* starSwitch = nullptr);
// `wordGroups` mode: each line's words become one group.
void loadListFile(std::string_view name, AliasGroups& groups);

}  // namespace qp
