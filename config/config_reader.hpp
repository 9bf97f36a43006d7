// config_reader.hpp - the reader of all configuration text.
//
// Turns physical lines into logical ones: ";" starts a comment, blank lines
// are skipped, settings are key = value with the key collapsed, trimmed and
// upper-cased and the value treated by the reader's options. It counts
// physical lines for error messages and reports only through its status:
// 0 success, 254 a line without "=", 255 the end of the file (also on every
// later call), any other value the error code of the open or read. It never
// prints, logs or ends the process; callers turn a bad status into
// configLineError.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/buffered_file.hpp"
#include "support/str255.hpp"

namespace qp {

inline constexpr std::int32_t kConfigNoEquals = 254;
inline constexpr std::int32_t kConfigEnd = 255;

// Option bits.
inline constexpr std::uint8_t CollapseBlanks = 1;  // runs of blanks and tabs become one blank
inline constexpr std::uint8_t UpperValues = 2;     // a..z become A..Z
inline constexpr std::uint8_t TrimValues = 4;      // bytes <= 0x20 removed at both ends

struct ConfigReader {
    BufferedTextFile file;
    std::int32_t status = 0;
    std::int32_t lineNumber = 0;
    std::uint8_t options = CollapseBlanks | UpperValues | TrimValues;
};

// Opens `name` read-only, shared with every other process, for reading.
// Returns and stores the open's result; a failed open leaves no open file.
[[nodiscard]] std::int32_t openConfig(std::string_view name, ConfigReader& reader);
void closeConfig(ConfigReader& reader);
void setConfigOptions(ConfigReader& reader, std::uint8_t options);
// The next logical line (list files).
std::int32_t readConfigLine(ConfigReader& reader, Str255& line);
// The next key = value line (main configuration and route file); on 254 the
// key and value are unchanged.
std::int32_t readConfigPair(ConfigReader& reader, Str255& key, Str255& value);
std::int32_t takeConfigStatus(ConfigReader& reader);
std::int32_t configLineNumber(const ConfigReader& reader);

// Line helpers shared with the header scanner.
Str255 collapseBlanks(std::string_view text);
void stripComment(Str255& text);
bool splitPair(std::string_view line, Str255& key, Str255& value);

}  // namespace qp
