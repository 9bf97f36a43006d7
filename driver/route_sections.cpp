/*
 * Scans the route file ahead of any routing, either to find one section or to collect list entries
 * that can never match. Both scans read with their own ConfigReader, opened with the same options
 * and closed after the loop, so neither leaves a position behind for the other. The section scan
 * stops at its first match; the list scan goes through the whole file and takes the NOLOG entries
 * first, from the configuration already in memory.
 */
#include "driver/route_sections.hpp"

#include <string_view>

#include "support/text.hpp"
#include "log/log.hpp"
#include "config/config_reader.hpp"
#include "config/list_file.hpp"
#include "config/main_config.hpp"
#include "route/route.hpp"

namespace qp {

namespace {

// Tests ASCII letters only: "Anna" gives true, while "ANNA" and bytes above 0x7F give false.
bool hasLowerCaseLetter(std::string_view text)
{
    for (const char c : text) {
        if (c >= 'a' && c <= 'z') return true;
    }
    return false;
}

// Opens the route file as the pass opens it: a failure is a configuration
// error with the pass's text.
void openRouteFileForReading(ConfigReader& reader)
{
    const Str255& name = routeFileName();
    const ConfigurationScope scope;
    checkIo("Error opening config file " + name.str(), openConfig(name.view(), reader));
    setConfigOptions(reader, CollapseBlanks | TrimValues);
}

// The list-file words of a FROM or TO value, as written (the pass opens
// them upper-cased with the whole value, which names the same file).
std::vector<Str255> listFileWords(const Str255& value)
{
    std::vector<Str255> words;
    // nextWord takes words off its argument, so it works on a copy and the caller's value stays
    // whole.
    Str255 rest = value;
    Str255 word;
    while (nextWord(rest, word)) {
        if (isListFileWord(word.view())) words.push_back(word);
    }
    return words;
}

}  // namespace

bool routeFileHasSection(const Str255& section)
{
    ConfigReader reader;
    openRouteFileForReading(reader);
    const Str255 wanted = upperStr(section.view());
    bool found = false;
    Str255 key;
    Str255 value;
    for (;;) {
        const ConfigStatus status = readConfigPair(reader, key, value);
        if (status == ConfigStatus::end) break;
        if (status != ConfigStatus::ok) {
            found = true;   // the pass reports the bad line
            break;
        }
        if (key == "CONFIG" && upperStr(value.view()) == wanted) {
            found = true;
            break;
        }
    }
    closeConfig(reader);
    return found;
}

void requireRouteSection(const Str255& section)
{
    if (routeFileHasSection(section)) return;
    // Declared before the fatal call so that the scope is in force while the run ends.
    const ConfigurationScope scope;
    fatalError("No section " + section.str() + " in route file " + routeFileName().str());
}

std::vector<UnmatchableEntry> unmatchableListEntries()
{
    std::vector<UnmatchableEntry> found;
    const MainConfig& config = mainConfig();
    for (const std::string& entry : config.noLog) {
        if (hasLowerCaseLetter(entry)) found.push_back({config.configFile, 0, "NOLOG", "", Str255(entry)});
    }

    ConfigReader reader;
    openRouteFileForReading(reader);
    Str255 key;
    Str255 value;
    // A bad line ends the loop just as the end of the file does: entries found above it are still
    // returned, those below are not looked at.
    while (readConfigPair(reader, key, value) == ConfigStatus::ok) {
        if (key != "FROM" && key != "TO") continue;
        const std::int32_t line = configLineNumber(reader);
        for (const Str255& word : listFileWords(value)) {
            const ConfigurationScope scope;
            // The file is opened under the upper-cased word but reported as written.
            forEachListFileLine(upperStr(word.view()).view(), [&](const Str255& entry) {
                if (!hasLowerCaseLetter(entry.view())) return;
                found.push_back({routeFileName(), line, key, Str255(word.view().substr(1)), entry});
            });
        }
    }
    closeConfig(reader);
    return found;
}

}  // namespace qp
