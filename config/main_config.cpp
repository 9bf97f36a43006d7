#include "config/main_config.hpp"

#include <array>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ownership.hpp"
#include "platform/platform.hpp"
#include "platform/syslog.hpp"
#include "platform/test_seams.hpp"
#include "support/text.hpp"
#include "log/log.hpp"
#include "config/config_reader.hpp"
#include "config/list_file.hpp"
#include "config/run_state.hpp"

namespace qp {

namespace {

inline constexpr std::string_view kConfigFileName = "QUILLPST.CFG";
inline constexpr std::string_view kRouteFileName = "QUILLPS2.CFG";

// ---------------------------------------------------------------------------
// Named values

struct NamedValue {
    std::string_view name;
    std::uint8_t value;
};

inline constexpr std::array<NamedValue, 4> kErrorReports = {{
    {"NONE", 0},
    {"BODY", 1},
    {"HEADER", 2},
    {"FILE", 3},
}};

// A number from `lowest` to `highest`, or one of the names. The number is
// range-checked as written: taking only its low byte would let
// POP3TYPE = 258 pass as OS2POPS. `out` changes only when the text is
// acceptable.
template <typename Choice>
bool parseChoice(const Str255& text, std::span<const NamedValue> names, std::uint8_t lowest,
                 std::uint8_t highest, Choice& out)
{
    std::int32_t number = 0;
    if (strToInt(text, number)) {
        if (number < lowest || number > highest) return false;
        out = static_cast<Choice>(number);
        return true;
    }
    const Str255 upper = upperStr(text);
    for (const NamedValue& named : names) {
        if (upper == named.name) {
            out = static_cast<Choice>(named.value);
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Key handlers: each applies one value and says whether it was acceptable.

using KeyHandler = bool (*)(MainConfig& config, const Str255& value);

// A directory is kept with its closing separator.
template <Str255 MainConfig::*directory>
bool setDirectory(MainConfig& config, const Str255& value)
{
    config.*directory = value;
    addBackslash(config.*directory);
    return true;
}

template <Str255 MainConfig::*field>
bool setText(MainConfig& config, const Str255& value)
{
    config.*field = value;
    return true;
}

template <TextList MainConfig::*list>
bool addWords(MainConfig& config, const Str255& value)
{
    addListWords(value.view(), config.*list);
    return true;
}

template <XlatCode MainConfig::*field>
bool setXlatCode(MainConfig& config, const Str255& value)
{
    return parseXlat(value, config.*field);
}

// A word "*" asks for the scan of MAILDIR, as a "*" line of a list file does.
bool addUsers(MainConfig& config, const Str255& value)
{
    addListWords(value.view(), config.users, &config.scanUserDirectories);
    return true;
}

// The log learns its name at once, so that an error on a later line of this
// very file is already logged.
bool setLogFile(MainConfig& config, const Str255& value)
{
    config.logFile = value;
    setLogFileName(config.logFile);
    return true;
}

bool addAlias(MainConfig& config, const Str255& value)
{
    addAliasGroups(value.view(), config.aliases);
    return true;
}

// The names and numbers are the layout table's.
bool setPop3Type(MainConfig& config, const Str255& value)
{
    const std::optional<Pop3Type> type = pop3TypeNamed(value.view());
    if (type) config.pop3Type = *type;
    return type.has_value();
}

// Section names written here are stored upper-cased; a list file's lines are
// taken as written.
bool addNoLog(MainConfig& config, const Str255& value)
{
    addListWords(upperStr(value).view(), config.noLog);
    return true;
}

// A facility name turns the system log on; NONE keeps it off.
bool setSyslog(MainConfig& config, const Str255& value)
{
    if (upperStr(value) == "NONE") {
        config.syslogFacility.reset();
    } else {
        const std::optional<std::uint8_t> facility = platform::syslogFacilityNamed(value.view());
        if (!facility) return false;
        config.syslogFacility = facility;
    }
    setSyslogFacility(config.syslogFacility);
    return true;
}

bool setErrUser(MainConfig& config, const Str255& value)
{
    // FILE is for the postmasters only.
    return parseChoice(value, std::span(kErrorReports).first(3), 0, 2, config.errUser);
}

bool setErrPostmaster(MainConfig& config, const Str255& value)
{
    return parseChoice(value, kErrorReports, 0, 3, config.errPostmaster);
}

struct KeyEntry {
    std::string_view key;
    KeyHandler apply;
};

// In lookup order.
inline constexpr std::array<KeyEntry, 16> kKeys = {{
    {"MAILDIR", setDirectory<&MainConfig::mailDir>},
    {"SPOOLDIR", setDirectory<&MainConfig::spoolDir>},
    {"USERS", addUsers},
    {"LOCALS", addWords<&MainConfig::locals>},
    {"POSTMASTERS", addWords<&MainConfig::postmasters>},
    {"CONFIGFILE", setText<&MainConfig::routeFile>},
    {"LOGFILE", setLogFile},
    {"ALIAS", addAlias},
    {"POP3TYPE", setPop3Type},
    {"XLAT", setXlatCode<&MainConfig::xlat>},
    {"BUILDENC", setXlatCode<&MainConfig::buildEnc>},
    {"NOLOG", addNoLog},
    {"ERRCFG", setText<&MainConfig::errCfg>},
    {"ERRUSER", setErrUser},
    {"ERRPOSTMASTER", setErrPostmaster},
    {"SYSLOG", setSyslog},
}};

// What a value refused by its key's handler is not, for the line error.
struct WantedValue {
    std::string_view key;
    std::string_view text;
};

inline constexpr std::array<WantedValue, 6> kWantedValues = {{
    {"POP3TYPE", "a mailbox layout"},
    {"XLAT", "a translation table"},
    {"BUILDENC", "a translation table"},
    {"ERRUSER", "NONE, BODY or HEADER (0 to 2)"},
    {"ERRPOSTMASTER", "NONE, BODY, HEADER or FILE (0 to 3)"},
    {"SYSLOG", "a syslog facility (USER, MAIL, DAEMON, LOCAL0 to LOCAL7, or NONE)"},
}};

std::string_view wantedValue(std::string_view key)
{
    for (const WantedValue& wanted : kWantedValues) {
        if (wanted.key == key) return wanted.text;
    }
    return "acceptable";
}

const KeyEntry* findKey(const Str255& key)
{
    for (const KeyEntry& entry : kKeys) {
        if (key == entry.key) return &entry;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Phases of the load

// Opens the file of -c, or QUILLPST.CFG through ETC and then in the
// program's directory; sets config.configFile to the name that was opened.
void openMainConfig(const Str255& cfgName, MainConfig& config, ConfigReader& reader)
{
    if (!cfgName.empty()) {
        config.configFile = cfgName;
        const ErrorCode code = openConfig(config.configFile, reader);
        checkIo(Str255("Error opening config file ") + config.configFile.view(), code);
        return;
    }

    std::string etc;
    Str255 directory;
    if (platform::environmentValue("ETC", etc)) directory = etc;
    if (!directory.empty()) addBackslash(directory);
    config.configFile = directory + kConfigFileName;
    if (openConfig(config.configFile, reader) == platform::kNoError) return;

    config.configFile = programDir() + kConfigFileName;
    const ErrorCode code = openConfig(config.configFile, reader);
    checkIo(Str255("Error opening config file ") + kConfigFileName, code);
}

// The directory part of a path, its last separator included; empty when the
// path has none.
Str255 directoryOf(const Str255& path)
{
    const std::string_view text = path.view();
    for (std::size_t i = text.size(); i > 0; --i) {
        if (isSeparator(text[i - 1])) return Str255(text.substr(0, i));
    }
    return Str255();
}

std::string quoted(std::string_view text)
{
    return "\"" + std::string(text) + "\"";
}

// Why a line that is not an acceptable setting was refused: the key or the
// word that was wrong.
std::string lineErrorReason(ConfigStatus status, const ConfigReader& reader, const Str255& key,
                            const Str255& value, const KeyEntry* entry)
{
    if (status == ConfigStatus::readError) {
        return "cannot be read (" + std::string(trim(systemMessageText(configError(reader))).view()) + ")";
    }
    if (status == ConfigStatus::noEquals) return "no \"=\" in " + quoted(configRefusedLine(reader).view());
    if (key.empty()) return "no key before \"=\"";
    if (entry == nullptr) return "unknown key " + quoted(key.view());
    if (value.empty()) return std::string(key.view()) + " has no value";
    return std::string(key.view()) + " " + quoted(value.view()) + " is not " + std::string(wantedValue(entry->key));
}

void readSettings(MainConfig& config, ConfigReader& reader)
{
    setConfigOptions(reader, CollapseBlanks | TrimValues);
    Str255 key;
    Str255 value;
    for (;;) {
        const ConfigStatus status = readConfigPair(reader, key, value);
        if (status == ConfigStatus::end) break;
        const KeyEntry* entry = status == ConfigStatus::ok ? findKey(key) : nullptr;
        if (entry == nullptr || value.empty() || !entry->apply(config, value)) {
            configLineError(config.configFile, configLineNumber(reader),
                            lineErrorReason(status, reader, key, value, entry));
        }
    }
}

platform::EntryKind mailboxKind(const LayoutRow& row)
{
    return row.mailboxIsDirectory ? platform::EntryKind::directory : platform::EntryKind::file;
}

// Users are what the layout calls a mailbox under MAILDIR: files or
// directories as its row says, without the names it skips. A symbolic link
// is never counted, whatever it points to, and hidden names never are
// either. A MAILDIR that cannot be listed adds no names.
void scanUsers(const MainConfig& config, TextList& users)
{
    const LayoutRow& row = layoutOf(config.pop3Type);
    std::vector<std::string> names;
    if (platform::listEntries(config.mailDir.view(), mailboxKind(row), names) != platform::kNoError) return;
    for (const std::string& name : names) {
        if (scanCountsName(row, name)) listAddString(users, name);
    }
}

MainConfig& processConfig()
{
    static MainConfig config;
    return config;
}

// The settings everyone reads: a test's own while it has installed them
// (ScopedMainConfig), else the process's. The only writable way to them,
// and only loadMainConfig takes it.
MainConfig& configToLoad()
{
    MainConfig* const installed = testSeams().mainConfig;
    return installed != nullptr ? *installed : processConfig();
}

}  // namespace

const MainConfig& mainConfig()
{
    return configToLoad();
}

namespace {

Str255& storedProgramDir()
{
    static Str255 directory;
    return directory;
}

}  // namespace

const Str255& programDir()
{
    return storedProgramDir();
}

void setProgramDir(const Str255& directory)
{
    storedProgramDir() = directory;
}

void loadMainConfig(const Str255& cfgName)
{
    MainConfig& config = configToLoad();
    config = MainConfig{};
    // The scan of MAILDIR is of the old settings; a new one waits until a
    // run needs the whole list.
    RunState& state = runState();
    state.usersScanned = false;
    state.scannedUsers.clear();
    platform::clearTrustedDirectories();
    setLogFileName(config.logFile);
    setSyslogFacility(config.syslogFacility);

    ConfigReader reader;
    openMainConfig(cfgName, config, reader);
    setProgramDir(directoryOf(config.configFile));

    readSettings(config, reader);
    closeConfig(reader);
    // Mail is written only below directories reached along trusted paths.
    platform::addTrustedDirectory(config.mailDir.view());
    platform::addTrustedDirectory(config.spoolDir.view());

    if (config.locals.empty()) listAddString(config.locals, "localhost");
    if (config.postmasters.empty()) listAddString(config.postmasters, "postmaster");
    // Without CONFIGFILE the route file is the one beside this file.
    if (config.routeFile.empty()) config.routeFile = programDir() + kRouteFileName;
}

const TextList& localUsers()
{
    const MainConfig& config = mainConfig();
    if (!config.scanUserDirectories) return config.users;
    RunState& state = runState();
    if (!state.usersScanned) {
        state.usersScanned = true;
        state.scannedUsers.clear();
        for (const std::string& user : config.users) listAddString(state.scannedUsers, user);
        scanUsers(config, state.scannedUsers);
    }
    return state.scannedUsers;
}

bool isLocalUser(std::string_view upperName)
{
    const MainConfig& config = mainConfig();
    for (const std::string& entry : config.users) {
        if (equalsUpper(entry, upperName)) return true;
    }
    if (!config.scanUserDirectories) return false;
    if (runState().usersScanned) {
        for (const std::string& entry : runState().scannedUsers) {
            if (equalsUpper(entry, upperName)) return true;
        }
        return false;
    }
    // The mailbox of that name, found in any letter case as the scan would
    // find it: the right kind, no link, not hidden.
    if (!upperName.empty() && upperName.front() != '.') {
        const LayoutRow& row = layoutOf(config.pop3Type);
        const std::string name = mailboxName(row, upperName);
        platform::EntryInfo info;
        const bool inspected = platform::inspectEntry((config.mailDir + name).view(), info) == platform::kNoError;
        const bool found = inspected && info.kind == mailboxKind(row) && scanCountsName(row, name);
        if (found) return true;
        // No entry of that name in any letter case: the scan cannot find
        // one either. (An entry of the wrong kind may hide a case twin of
        // the right kind behind it: the scan decides that.)
        if (inspected && info.kind == platform::EntryKind::missing) return false;
    }
    // Not found by the look-up: the scan gives the exact answer.
    for (const std::string& entry : localUsers()) {
        if (equalsUpper(entry, upperName)) return true;
    }
    return false;
}

}  // namespace qp
