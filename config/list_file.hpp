// list_file.hpp - lists read from "%" + file name.
//
// A list file is configuration text: comments dropped, blanks collapsed and
// trimmed, empty lines skipped, letter case kept. The file is looked up as
// named, then in programDir(); "%" alone (an empty name after the "%") reads
// standard input. Every failure ends the run: "Cannot open file " + name, or
// "Reading file " + name + " error".
//
// Callers: the main configuration (USERS, LOCALS, POSTMASTERS, NOLOG,
// ALIASES), the route pass (FROM, TO, targets, aliases) and the command line
// (-t, the -w address file). Addresses are parsed by a layer above this one:
// message/address.hpp builds its list loader on forEachListFileLine.
#pragma once

#include <functional>
#include <string_view>

#include "support/str255.hpp"
#include "support/string_list.hpp"

namespace qp {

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

// Appends every line as a text. When `starSwitch` is given (the USERS list),
// a line that is exactly "*" sets it instead of being appended.
void loadListFile(std::string_view name, TextList& list, bool* starSwitch = nullptr);
// Appends one group per line: the line's words.
void loadListFile(std::string_view name, AliasGroups& groups);

// Whether a word of a setting names a list file: it begins with "%".
bool isListFileWord(std::string_view word);
// Splits `words` at single blanks and appends each word to `list`, or, for a
// list-file word, the lines of that file; empty words (from a run of
// blanks) are skipped. With `starSwitch`, a word "*" sets it instead of
// being appended, as a "*" line of a list file does.
void addListWords(std::string_view words, TextList& list, bool* starSwitch = nullptr);
// An alias setting: a value that is a list-file word appends one group per
// line of that file; any other value is one group of its words (split at
// single blanks, empty words skipped).
void addAliasGroups(std::string_view value, AliasGroups& groups);

}  // namespace qp
