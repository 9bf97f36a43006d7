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
    std::int32_t status = openConfig(name, reader);
    if (status != 0 && !name.empty()) status = openConfig(programDir() + name.view(), reader);
    fatalIoError(Str255("Cannot open file ") + name.view(), static_cast<ErrorCode>(status));
}

}  // namespace

void forEachListFileLine(std::string_view nameText, const std::function<void(const Str255&)>& take)
{
    if (nameText.empty()) return;
    Str255 name(nameText);
    if (name[0] == '%') name = name.view().substr(1);

    ConfigReader reader;
    openListFile(name, reader);
    setConfigOptions(reader, CollapseBlanks | TrimValues);

    Str255 line;
    while (readConfigLine(reader, line) != kConfigEnd) {
        const std::int32_t status = takeConfigStatus(reader);
        fatalIoError(Str255("Reading file ") + name.view() + " error", static_cast<ErrorCode>(status));
        take(line);
    }
    closeConfig(reader);
}

void loadListFile(std::string_view name, TextList& list, bool* starSwitch)
{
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
    forEachListFileLine(name, [&](const Str255& line) {
        AliasGroup group;
        Str255 rest = line;
        Str255 word;
        while (nextWord(rest, word)) listAddString(group, word);
        listAddBlock(groups, std::move(group));
    });
}

}  // namespace qp
