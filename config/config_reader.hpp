// config_reader.hpp - the reader of all configuration text.
//
// Turns physical lines into logical ones: ";" starts a comment, blank lines
// are skipped, settings are key = value with the key collapsed, trimmed and
// upper-cased and the value treated by the reader's options. It counts
// physical lines for error messages. openConfig returns the platform
// ErrorCode of the open; the reads return a ConfigStatus, and configError
// gives the code behind ConfigStatus::readError. It never prints, logs or
// ends the process; callers turn a bad status into configLineError.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/platform.hpp"
#include "support/buffered_file.hpp"
#include "support/str255.hpp"

namespace qp {

enum class ConfigStatus : std::uint8_t {
    ok,         // a line was read
    noEquals,   // readConfigPair: a line without "="
    end,        // the end of the file, also on every later call
    readError,  // the open or the read failed: configError() says how
};

// Option bits.
inline constexpr std::uint8_t CollapseBlanks = 1;  // runs of blanks and tabs become one blank
inline constexpr std::uint8_t UpperValues = 2;     // a..z become A..Z
inline constexpr std::uint8_t TrimValues = 4;      // bytes <= 0x20 removed at both ends

struct ConfigReader {
    BufferedTextFile file;
    ConfigStatus status = ConfigStatus::ok;
    ErrorCode error = 0;  // of the last open or read; 0 unless status is readError
    std::int32_t lineNumber = 0;
    std::uint8_t options = CollapseBlanks | UpperValues | TrimValues;
};

// Opens `name` read-only, shared with every other process, for reading.
// Returns and stores the open's result; a failed open leaves no open file.
[[nodiscard]] ErrorCode openConfig(std::string_view name, ConfigReader& reader);
void closeConfig(ConfigReader& reader);
void setConfigOptions(ConfigReader& reader, std::uint8_t options);
// The next logical line (list files): ok, end or readError.
[[nodiscard]] ConfigStatus readConfigLine(ConfigReader& reader, Str255& line);
// The next key = value line (main configuration and route file); on
// noEquals the key and value are unchanged.
[[nodiscard]] ConfigStatus readConfigPair(ConfigReader& reader, Str255& key, Str255& value);
// The code of the failed open or read behind ConfigStatus::readError; 0
// after any other status.
ErrorCode configError(const ConfigReader& reader);
std::int32_t configLineNumber(const ConfigReader& reader);

// Line helpers shared with the header scanner.
Str255 collapseBlanks(std::string_view text);
void stripComment(Str255& text);
bool splitPair(std::string_view line, Str255& key, Str255& value);

}  // namespace qp
