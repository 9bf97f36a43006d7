#include "driver/command_line.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "qp_version.hpp"
#include "support/system.hpp"
#include "support/text.hpp"
#include "log/log.hpp"
#include "config/list_file.hpp"
#include "config/main_config.hpp"

namespace qp {

namespace {

// The options that take a value in the next word.
enum class Pending : std::uint8_t { none, cfgName, to, from, subject, encoding };

enum class Flag : std::uint8_t { kill, list, build, weasel, noLog, zero };

struct FlagOption {
    std::string_view word;  // upper case
    Flag flag;
};

struct ValueOption {
    std::string_view word;  // upper case
    Pending pending;
};

constexpr std::array<FlagOption, 6> kFlagOptions{{
    {"-K", Flag::kill},
    {"-L", Flag::list},
    {"-B", Flag::build},
    {"-W", Flag::weasel},
    {"-N", Flag::noLog},
    {"-0", Flag::zero},
}};

constexpr std::array<ValueOption, 5> kValueOptions{{
    {"-C", Pending::cfgName},
    {"-T", Pending::to},
    {"-F", Pending::from},
    {"-S", Pending::subject},
    {"-E", Pending::encoding},
}};

constexpr std::array<std::string_view, 16> kUsageLines{{
    kBanner,
    "",
    "Usage:    QUILLPST [-k] [-l] [-0] [-b] [-w] [-n] [-c cfgname] [-t To] [-f From]",
    "                   [-s Subject] [-e XLAT] <Config> [Filename] [Filename2]",
    "",
    "   -k          Kill original msg's",
    "   -l          Filename parameter is list of msg files",
    "   -c cfgname  Set other config file name",
    "   -0          Always return ERRORLEVEL=0 for not-fatal errors",
    "   -b          Build (create) new mail",
    "   -w          Weasel mode, with Filename & Filename2 parameters",
    "   -n          Do not log this msg's",
    "   -t To       Define recipient of mail (or -t %filename)",
    "   -f From     Define sender of mail",
    "   -s Subject  Define subject for created mail",
    "   -e XLAT     Define mail encoding (none, alt, koi, win, utf)",
}};

// The first of the option lines in kUsageLines.
constexpr std::size_t kFirstOptionLine = 5;

bool usageOnStandardError = false;

void setFlag(RunSettings& settings, Flag flag)
{
    switch (flag) {
    case Flag::kill: settings.killMessages = true; break;
    case Flag::list: settings.listMode = true; break;
    case Flag::build: settings.buildMode = true; break;
    case Flag::weasel: settings.weaselMode = true; break;
    case Flag::noLog: settings.suppressLog = true; break;
    case Flag::zero: settings.zeroExitCode = true; break;
    }
}

// The value word is taken as typed, whatever it looks like.
void takeValue(RunSettings& settings, Pending pending, const Str255& word, bool cut)
{
    switch (pending) {
    case Pending::none: break;
    case Pending::cfgName:
        // A cut name would be another file's: reported as a path not found.
        if (cut) fatalIoError("Error opening config file " + word.str(), platform::kPathNotFound);
        settings.cfgName = word;
        break;
    case Pending::to:
        if (isListFileWord(word.view())) {
            if (cut) fatalIoError("Cannot open file " + word.str().substr(1), platform::kPathNotFound);
            loadListFile(word.view(), settings.toList);
        } else {
            parseAddressList(settings.toList, word.view());
        }
        break;
    case Pending::from: parseAddressList(settings.fromList, word.view()); break;
    case Pending::subject: settings.subject = word; break;
    case Pending::encoding:
        if (!parseXlat(word.view(), settings.encoding)) showUsage();
        break;
    }
}

// Options are whole words in any case: "-kl" is not an option but a
// positional argument.
bool takeOption(RunSettings& settings, std::string_view key, Pending& pending)
{
    for (const FlagOption& option : kFlagOptions) {
        if (option.word != key) continue;
        setFlag(settings, option.flag);
        return true;
    }
    for (const ValueOption& option : kValueOptions) {
        if (option.word != key) continue;
        pending = option.pending;
        return true;
    }
    return false;
}

// Which of the two file names was cut at 255 bytes on the command line.
struct CutNames {
    bool filename = false;
    bool filename2 = false;
};

// A third positional is the address file only when -w stands before it.
void takePositional(RunSettings& settings, const Str255& word, const Str255& key, bool cut, CutNames& cutNames)
{
    if (settings.config.empty()) {
        settings.config = word;
    } else if (settings.filename.empty()) {
        settings.filename = key;
        settings.filenameAsTyped = word;
        cutNames.filename = cut;
    } else if (settings.weaselMode) {
        settings.filename2 = key;
        settings.filename2AsTyped = word;
        cutNames.filename2 = cut;
    } else {
        showUsage();
    }
}

// A name longer than 255 bytes names no file the system can reach: it is
// reported as a missing path, never used cut short. A message pattern gets
// the text of a pattern that finds nothing; a file that is opened by name
// (the -l list, the -w message and address files) the open's "path not
// found".
void refuseCutNames(const RunSettings& settings, const CutNames& cutNames)
{
    if (cutNames.filename) {
        if (!settings.listMode && !settings.weaselMode) {
            fatalError("File or path " + settings.filename.str() + " not found");
        }
        fatalIoError("Cannot open file " + settings.filename.str(), platform::kPathNotFound);
    }
    if (cutNames.filename2) fatalIoError("Cannot open file " + settings.filename2.str(), platform::kPathNotFound);
}

bool unusable(const RunSettings& settings, Pending pending)
{
    return pending != Pending::none || settings.config.empty() ||
           (settings.listMode && settings.filename.empty()) ||
           (settings.weaselMode && settings.filename2.empty());
}

// The address file of -w: its first address is the sender, the others the
// recipients; -t and -f are discarded.
void loadWeaselAddresses(RunSettings& settings)
{
    settings.fromList.clear();
    settings.toList.clear();
    AddressList all;
    loadListFile(settings.filename2.view(), all);
    if (all.empty()) fatalError("No addresses in " + settings.filename2.str() + " found");

    AddressList recipients;
    bool first = true;
    for (AddressRecord& record : all) {
        if (first) {
            settings.fromList.add(std::move(record));
            first = false;
        } else {
            recipients.add(std::move(record));
        }
    }
    settings.toList = std::move(recipients);
    if (settings.toList.empty()) fatalError("No recipient addresses in " + settings.filename2.str() + " found");
}

}  // namespace

RunSettings& runSettings()
{
    static RunSettings settings;
    return settings;
}

void initProgram()
{
    platform::installTerminationHandlers();
    seedRandom();
    // An installed build looks in its configuration folder where the
    // program's own folder would be: never in /usr/bin.
    setProgramDir(kConfigDir.empty() ? programDirectory() : Str255(kConfigDir));
}

ArgumentVector splitCommandLine(int argc, char** argv)
{
    // The shell has already split and unquoted the words; an empty argument
    // ("") is dropped as an empty quoted word would be.
    ArgumentVector vector;
    vector.words.emplace_back(argc > 0 && argv[0] != nullptr ? Str255(argv[0]) : Str255());
    vector.cut.push_back(false);
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr || argv[i][0] == '\0') continue;
        const std::string_view word = argv[i];
        vector.words.emplace_back(word);
        vector.cut.push_back(word.size() > Str255::capacity);
    }
    return vector;
}

void parseCommandLine(int argc, char** argv)
{
    const ArgumentVector arguments = splitCommandLine(argc, argv);
    if (arguments.argCount() == 0) showUsage();

    RunSettings& settings = runSettings();
    // The spellings of an earlier parse (tests parse many command lines in
    // one process) must not outlive it.
    if (!settings.filename.empty()) platform::dropCallerSpelling(settings.filename.view());
    if (!settings.filename2.empty()) platform::dropCallerSpelling(settings.filename2.view());
    settings = RunSettings{};
    Pending pending = Pending::none;
    CutNames cutNames;

    for (std::size_t i = 1; i < arguments.words.size(); ++i) {
        const Str255& word = arguments.words[i];
        const Str255 key = upperStr(word.view());
        if (pending != Pending::none) {
            const Pending taking = std::exchange(pending, Pending::none);
            takeValue(settings, taking, word, arguments.cut[i]);
        } else if (!takeOption(settings, key.view(), pending)) {
            takePositional(settings, word, key, arguments.cut[i], cutNames);
        }
    }
    if (unusable(settings, pending)) showUsage();
    refuseCutNames(settings, cutNames);

    // From here on the upper-cased names reach the files the caller named.
    if (!settings.filename.empty()) platform::useCallerSpelling(settings.filename.view(), settings.filenameAsTyped.view());
    if (!settings.filename2.empty()) {
        platform::useCallerSpelling(settings.filename2.view(), settings.filename2AsTyped.view());
    }

    if (settings.buildMode) {
        if (settings.toList.empty()) parseAddressList(settings.toList, "postmaster");
        if (settings.fromList.empty()) parseAddressList(settings.fromList, "Quillpost");
    }
    if (settings.weaselMode) loadWeaselAddresses(settings);
}

void showUsage()
{
    std::string text;
    for (std::string_view line : kUsageLines) {
        text.append(line);
        text.append("\r\n");
    }
    if (usageOnStandardError) {
        platform::writeStandardError(text);
    } else {
        platform::writeStandardOutput(text);
    }
    endRun(EndReason::usage);
}

void setUsageOnStandardError(bool onError)
{
    usageOnStandardError = onError;
}

InfoRequest infoRequest(int argc, char** argv)
{
    bool valuePending = false;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr || argv[i][0] == '\0') continue;
        const Str255 key = upperStr(argv[i]);
        if (valuePending) {
            valuePending = false;
            continue;
        }
        if (key == "--VERSION") return InfoRequest::version;
        if (key == "--HELP" || key == "-H") return InfoRequest::help;
        for (const ValueOption& option : kValueOptions) {
            if (option.word == key.view()) valuePending = true;
        }
    }
    return InfoRequest::none;
}

std::string usageOptionLines()
{
    std::string text;
    for (std::size_t i = kFirstOptionLine; i < kUsageLines.size(); ++i) {
        text.append(kUsageLines[i]);
        text += '\n';
    }
    return text;
}

}  // namespace qp
