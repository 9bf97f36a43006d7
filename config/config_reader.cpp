#include "config/config_reader.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "support/text.hpp"

namespace qp {

namespace {

inline constexpr std::uint8_t kOptionMask = CollapseBlanks | UpperValues | TrimValues;

bool isBlankOrTab(char c)
{
    return c == ' ' || c == '\t';
}

// One physical line. The counter moves on every attempted read, a failed one
// included, so that an error names the line that could not be read; at the
// end of the file it stays put however often the caller asks again.
ConfigStatus setStatus(ConfigReader& reader, ConfigStatus status, ErrorCode error = platform::kNoError)
{
    reader.status = status;
    reader.error = error;
    return status;
}

// The next line of the reader's kept lines; false when none is left.
bool takeKeptLine(ConfigReader& reader, Str255& line)
{
    const std::string& lines = *reader.lines;
    if (reader.linePosition >= lines.size()) return false;
    const std::size_t length = static_cast<unsigned char>(lines[reader.linePosition]);
    line.assign(std::string_view(lines).substr(reader.linePosition + 1, length));
    reader.linePosition += 1 + length;
    return true;
}

ConfigStatus readRawLine(ConfigReader& reader, Str255& line)
{
    if (reader.lines != nullptr) {
        if (takeKeptLine(reader, line)) {
            ++reader.lineNumber;
            return setStatus(reader, ConfigStatus::ok);
        }
        const ErrorCode failed = reader.linesError;
        reader.lines.reset();
        reader.linesError = platform::kNoError;
        if (failed != platform::kNoError) {
            ++reader.lineNumber;
            return setStatus(reader, ConfigStatus::readError, failed);
        }
    }
    if (!reader.file.isOpen() || reader.file.atEnd()) return setStatus(reader, ConfigStatus::end);
    const ErrorCode code = reader.file.readLine(line);
    ++reader.lineNumber;
    return setStatus(reader, code == platform::kNoError ? ConfigStatus::ok : ConfigStatus::readError, code);
}

void keepLine(std::string& lines, const Str255& line)
{
    lines.push_back(static_cast<char>(static_cast<unsigned char>(line.size())));
    lines.append(line.view());
}

// Splits the whole of the reader's open file into kept lines, through the
// same line reader that serves a file read line by line. Stops at a read
// error (closing the file; the error waits behind the lines) and, leaving
// the file open behind the lines, when the lines pass `limit`. True when
// the file was read to its end and closed.
bool readAllLines(ConfigReader& reader, std::uint64_t limit)
{
    auto lines = std::make_shared<std::string>();
    Str255 line;
    bool complete = true;
    while (!reader.file.atEnd()) {
        if (const ErrorCode code = reader.file.readLine(line); code != platform::kNoError) {
            reader.linesError = code;
            complete = false;
            break;
        }
        keepLine(*lines, line);
        if (lines->size() > limit + 1) {
            reader.lines = std::move(lines);
            return false;
        }
    }
    // Opened for reading only and read to its end (or to the read error
    // kept above): a failing close cannot lose a byte.
    (void)reader.file.closeBuffered();
    reader.lines = std::move(lines);
    return complete;
}

Str255 applyOptions(std::string_view text, std::uint8_t options)
{
    Str255 result = (options & CollapseBlanks) != 0 ? collapseBlanks(text) : Str255(text);
    if ((options & TrimValues) != 0) result = trim(result);
    if ((options & UpperValues) != 0) upperInPlace(result);
    return result;
}

}  // namespace

ErrorCode openConfig(std::string_view name, ConfigReader& reader)
{
    closeConfig(reader);
    const ErrorCode code = reader.file.openBuffered(name, BufferedMode::readShared);
    // A configuration file is read whole once: the read that reaches the
    // size the open found is its end, with no further read to prove it.
    if (code == platform::kNoError) reader.file.endAtOpenedSize();
    setStatus(reader, code == platform::kNoError ? ConfigStatus::ok : ConfigStatus::readError, code);
    return code;
}

ErrorCode openConfigCopy(std::string_view name, ConfigCopy& copy, ConfigReader& reader)
{
    closeConfig(reader);
    platform::FileIdentity identity;
    if (copy.lines != nullptr && copy.name == name && platform::fileIdentity(name, identity) == platform::kNoError &&
        identity == copy.identity) {
        reader.lines = copy.lines;
        reader.fromCopy = true;
        return platform::kNoError;
    }
    copy.lines.reset();

    // The moment is taken before the file is looked at: a change made
    // after it gets a later change time than a file that had settled by then.
    const std::int64_t readStarted = platform::wallClockNanoseconds();
    if (const ErrorCode code = openConfig(name, reader); code != platform::kNoError) return code;
    if (platform::fileIdentity(reader.file.rawFile(), identity) != platform::kNoError || identity.size > copy.sizeLimit) return platform::kNoError;
    if (!readAllLines(reader, copy.sizeLimit)) return platform::kNoError;
    if (identity.changedAt() > readStarted - copy.settleNanoseconds) return platform::kNoError;
    copy.name = name;
    copy.identity = identity;
    copy.lines = reader.lines;
    return platform::kNoError;
}

void closeConfig(ConfigReader& reader)
{
    // A file opened for reading only: a failing close loses nothing.
    if (reader.file.isOpen()) (void)reader.file.closeBuffered();
    reader.lines.reset();
    reader.linePosition = 0;
    reader.linesError = platform::kNoError;
    reader.fromCopy = false;
    setStatus(reader, ConfigStatus::ok);
    reader.lineNumber = 0;
    reader.options = kOptionMask;
}

void setConfigOptions(ConfigReader& reader, std::uint8_t options)
{
    reader.options = options & kOptionMask;
}

ConfigStatus readConfigLine(ConfigReader& reader, Str255& line)
{
    Str255 raw;
    while (readRawLine(reader, raw) == ConfigStatus::ok) {
        stripComment(raw);
        line = applyOptions(raw, reader.options);
        if (!line.empty()) return reader.status;
    }
    return reader.status;
}

ConfigStatus readConfigPair(ConfigReader& reader, Str255& key, Str255& value)
{
    Str255 raw;
    while (readRawLine(reader, raw) == ConfigStatus::ok) {
        stripComment(raw);
        // The emptiness test looks at a normalised copy only: the split below
        // works on the line as written, blanks not yet collapsed.
        if (trim(collapseBlanks(raw)).empty()) continue;
        Str255 keyPart;
        Str255 valuePart;
        if (!splitPair(raw, keyPart, valuePart)) {
            reader.refusedLine = trim(collapseBlanks(raw));
            return setStatus(reader, ConfigStatus::noEquals);
        }
        key = applyOptions(keyPart, CollapseBlanks | TrimValues | UpperValues);
        value = applyOptions(valuePart, reader.options);
        return reader.status;
    }
    return reader.status;
}

ErrorCode configError(const ConfigReader& reader)
{
    return reader.error;
}

std::int32_t configLineNumber(const ConfigReader& reader)
{
    return reader.lineNumber;
}

const Str255& configRefusedLine(const ConfigReader& reader)
{
    return reader.refusedLine;
}

Str255 collapseBlanks(std::string_view text)
{
    Str255 result;
    bool inRun = false;
    for (const char c : text) {
        if (isBlankOrTab(c)) {
            if (!inRun) result.push_back(' ');
            inRun = true;
            continue;
        }
        inRun = false;
        result.push_back(c);
    }
    return result;
}

void stripComment(Str255& text)
{
    const std::size_t semicolon = text.view().find(';');
    if (semicolon != std::string_view::npos) text.truncate(semicolon);
}

bool splitPair(std::string_view line, Str255& key, Str255& value)
{
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    key = line.substr(0, equals);
    value = line.substr(equals + 1);
    return true;
}

}  // namespace qp
