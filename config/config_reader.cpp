#include "config/config_reader.hpp"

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
ConfigStatus setStatus(ConfigReader& reader, ConfigStatus status, ErrorCode error = 0)
{
    reader.status = status;
    reader.error = error;
    return status;
}

ConfigStatus readRawLine(ConfigReader& reader, Str255& line)
{
    if (!reader.file.isOpen() || reader.file.atEnd()) return setStatus(reader, ConfigStatus::end);
    const ErrorCode code = reader.file.readLine(line);
    ++reader.lineNumber;
    return setStatus(reader, code == 0 ? ConfigStatus::ok : ConfigStatus::readError, code);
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
    (void)setStatus(reader, code == 0 ? ConfigStatus::ok : ConfigStatus::readError, code);
    return code;
}

void closeConfig(ConfigReader& reader)
{
    if (reader.file.isOpen()) (void)reader.file.closeBuffered();
    (void)setStatus(reader, ConfigStatus::ok);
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
        if (!splitPair(raw, keyPart, valuePart)) return setStatus(reader, ConfigStatus::noEquals);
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
