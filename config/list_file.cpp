/*
 * Reads lists of words and alias groups, given directly in a setting or in a file named with a
 * leading "%". Both kinds of file go through forEachListFileLine, which hands each logical line to
 * a callback that stores it. Entries are added to what the caller's list already holds.
 */
#include "config/list_file.hpp"

#include <string_view>

#include "support/text.hpp"
#include "log/log.hpp"
#include "config/config_reader.hpp"
#include "config/main_config.hpp"

namespace qp {

namespace {

// Opens the list file as named, then under programDir(). Standard input
// ("%" alone) has no second place to look: prefixing programDir() to an
// empty name would name a directory, not a list.
void openListFile(const Str255& name, ConfigReader& reader)
{
    ErrorCode code = openConfig(name, reader);
    // The second open replaces the first one's result, so the error reported is that of the last
    // place tried.
    if (code != platform::kNoError && !name.empty()) code = openConfig(programDir() + name.view(), reader);
    if (code != platform::kNoError) fatalIoError(Str255("Cannot open file ") + name.view(), code);
}

// The words of a text split at single blanks, empty ones skipped.
AliasGroup wordGroup(std::string_view text)
{
    AliasGroup group;
    Str255 rest(text);
    Str255 word;
    while (nextWord(rest, word)) {
        if (!word.empty()) listAddString(group, word);
    }
    return group;
}

}  // namespace

void forEachListFileLine(std::string_view nameText, const std::function<void(const Str255&)>& take)
{
    // Tested before the "%" is removed: an empty text reads nothing, while "%" alone goes on with
    // an empty name.
    if (nameText.empty()) return;
    Str255 name(nameText);
    if (name[0] == '%') name = name.view().substr(1);

    ConfigReader reader;
    openListFile(name, reader);
    // Must follow the open, which resets the options to include upper-casing; set earlier, they
    // would be lost.
    setConfigOptions(reader, CollapseBlanks | TrimValues);

    Str255 line;
    for (;;) {
        const ConfigStatus status = readConfigLine(reader, line);
        if (status == ConfigStatus::end) break;
        if (status != ConfigStatus::ok) checkIo(Str255("Reading file ") + name.view() + " error", configError(reader));
        take(line);
    }
    closeConfig(reader);
}

void loadListFile(std::string_view name, TextList& list, bool* starSwitch)
{
    // A line is stored whole, blanks included, and one that starts with "%" is not opened as a
    // further file. The switch is only ever set, not cleared; without one, "*" is an ordinary
    // entry.
    forEachListFileLine(name, [&](const Str255& line) {
        if (starSwitch != nullptr && line == "*") {
            *starSwitch = true;
            return;
        }
        listAddString(list, line);
    });
}

void loadListFile(std::string_view name, AliasGroups& groups)
{
    forEachListFileLine(name, [&](const Str255& line) { listAddBlock(groups, wordGroup(line.view())); });
}

bool isListFileWord(std::string_view word)
{
    return !word.empty() && word.front() == '%';
}

void addListWords(std::string_view words, TextList& list, bool* starSwitch)
{
    Str255 rest(words);
    Str255 word;
    while (nextWord(rest, word)) {
        if (word.empty()) continue;
        if (isListFileWord(word.view())) {
            loadListFile(word.view(), list, starSwitch);
        } else if (starSwitch != nullptr && word == "*") {
            *starSwitch = true;
        } else {
            listAddString(list, word);
        }
    }
}

void addAliasGroups(std::string_view value, AliasGroups& groups)
{
    // The whole value is the file name here: "%a b" opens "a b", whereas addListWords would load
    // "a" and add "b".
    if (isListFileWord(value)) {
        loadListFile(value, groups);
        return;
    }
    listAddBlock(groups, wordGroup(value));
}

}  // namespace qp
