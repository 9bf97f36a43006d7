// config_reader.hpp - the reader of all configuration text.
//
// Turns physical lines into logical ones: ";" starts a comment, blank lines
// are skipped, settings are key = value with the key collapsed, trimmed and
// upper-cased and the value treated by the reader's options. It counts
// physical lines for error messages. A file that is read again and again
// (the route file, once per route pass) can keep its lines in a ConfigCopy:
// openConfigCopy then reads the file only when it has changed, and the
// lines come from memory through the same logical-line rules. openConfig
// and openConfigCopy return the platform ErrorCode of the open; the reads
// return a ConfigStatus, and configError gives the code behind
// ConfigStatus::readError. It never prints, logs or ends the process;
// callers turn a bad status into configLineError.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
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
    // Physical lines already split off the file (see ConfigCopy), read
    // before anything still left in `file`; null when all come from `file`.
    std::shared_ptr<const std::string> lines;
    std::size_t linePosition = 0;
    // The read that ended `lines` failed with this code: it is reported as
    // the line after them.
    ErrorCode linesError = platform::kNoError;
    // The lines came from a copy kept from an earlier read: the file was
    // not opened.
    bool fromCopy = false;
    ConfigStatus status = ConfigStatus::ok;
    ErrorCode error = platform::kNoError;  // of the last open or read; kNoError unless status is readError
    std::int32_t lineNumber = 0;
    // The line readConfigPair refused for having no "=" (blanks collapsed,
    // trimmed), for the error message.
    Str255 refusedLine;
    std::uint8_t options = CollapseBlanks | UpperValues | TrimValues;
};

// Opens `name` read-only, shared with every other process, for reading.
// Returns and stores the open's result; a failed open leaves no open file.
[[nodiscard]] ErrorCode openConfig(std::string_view name, ConfigReader& reader);
void closeConfig(ConfigReader& reader);

// The largest file whose lines a ConfigCopy keeps, and how long before the
// moment it is read a file must have last changed for its copy to be
// trusted (a file rewritten twice within one tick of the file system's
// clock, with the same size, shows the same identity both times).
inline constexpr std::uint64_t kConfigCopyLimit = 1024 * 1024;
inline constexpr std::int64_t kConfigCopySettle = 2'000'000'000;  // nanoseconds

// The lines of one configuration file kept from one read to the next, with
// the identity of the file they were read from. Each physical line is kept
// as the reader split it: one length byte (lines are cut to 255 bytes),
// then its bytes, so a copy is never larger than its file plus one byte.
// A reader holds its own reference to the lines it reads: a later read
// that replaces them (an error message routed in the middle of a pass)
// leaves the earlier reader's lines alone.
struct ConfigCopy {
    std::string name;
    platform::FileIdentity identity;
    std::shared_ptr<const std::string> lines;  // null: nothing kept
    std::uint64_t sizeLimit = kConfigCopyLimit;
    std::int64_t settleNanoseconds = kConfigCopySettle;
};

// openConfig for a file whose lines `copy` may hold. When `copy` holds the
// lines of `name` and one stat shows the file's identity unchanged, the
// reader reads them and the file is not opened. Otherwise the file is
// opened as openConfig opens it (same result for a file that cannot be
// opened) and, when it is no larger than the copy's limit, read to its end
// at once; its lines are kept in `copy` for the next call when the file had
// last changed at least the settling time before the read began. A read
// error is reported when the reader reaches the line that could not be
// read, as openConfig's reader reports it; a file that grows past the limit
// while it is read is read on from the file.
[[nodiscard]] ErrorCode openConfigCopy(std::string_view name, ConfigCopy& copy, ConfigReader& reader);
void setConfigOptions(ConfigReader& reader, std::uint8_t options);
// The next logical line (list files): ok, end or readError.
[[nodiscard]] ConfigStatus readConfigLine(ConfigReader& reader, Str255& line);
// The next key = value line (main configuration and route file); on
// noEquals the key and value are unchanged and configRefusedLine gives the
// line.
[[nodiscard]] ConfigStatus readConfigPair(ConfigReader& reader, Str255& key, Str255& value);
// The code of the failed open or read behind ConfigStatus::readError; 0
// after any other status.
ErrorCode configError(const ConfigReader& reader);
std::int32_t configLineNumber(const ConfigReader& reader);
const Str255& configRefusedLine(const ConfigReader& reader);

// Line helpers shared with the header scanner.
Str255 collapseBlanks(std::string_view text);
void stripComment(Str255& text);
bool splitPair(std::string_view line, Str255& key, Str255& value);

}  // namespace qp
