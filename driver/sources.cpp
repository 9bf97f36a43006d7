#include "driver/sources.hpp"

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "support/buffered_file.hpp"
#include "support/str255.hpp"
#include "log/log.hpp"
#include "driver/command_line.hpp"
#include "driver/cycle.hpp"

namespace qp {

namespace {

// The one directory search of the program. It lives only between findFirst
// and findClose; `present` stands for the record existing at all.
struct SearchState {
    bool present = false;
    Str255 pendingName;
    platform::DirectorySearch search;
};

SearchState& searchState()
{
    static SearchState state;
    return state;
}

void releaseSearch(SearchState& state)
{
    if (state.search.isOpen()) state.search.close();
    state.pendingName.clear();
    state.present = false;
}

bool isPatternSeparator(char c)
{
    return c == '\\' || c == '/';
}

bool isAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Everything up to and including the last separator, or a leading drive
// prefix ("c:") when there is none; the names a search returns are relative
// to it. A colon anywhere else is part of a name on this host, as it is for
// the directory search, so it must not cut the pattern: the name found would
// be handed on under another file's name.
Str255 directoryPart(const Str255& pattern)
{
    std::size_t end = pattern.size();
    while (end != 0 && !isPatternSeparator(pattern[end - 1])) --end;
    if (end == 0 && pattern.size() >= 2 && pattern[1] == ':' && isAsciiLetter(pattern[0])) end = 2;
    return Str255(pattern.view().substr(0, end));
}

std::string withName(std::string_view text, const Str255& name)
{
    std::string message(text);
    message += name.view();
    return message;
}

// Writes all of `bytes`. A write that stores nothing without reporting an
// error means the disk is full: that is reported as such, so a partial copy
// is never taken for the whole message.
[[nodiscard]] ErrorCode writeAll(platform::File& file, const char* bytes, std::size_t size)
{
    while (size != 0) {
        std::size_t written = 0;
        const ErrorCode code = file.write(bytes, size, written);
        if (code != 0) return code;
        if (written == 0) return platform::kDiskFull;
        bytes += written;
        size -= written;
    }
    return 0;
}

}  // namespace

void processPattern(const Str255& pattern)
{
    const Str255 directory = directoryPart(pattern);
    if (!findFirst(pattern)) fatalError("File or path " + pattern.str() + " not found");

    const RunSettings& settings = runSettings();
    Str255 name;
    while (findNext(name)) {
        processMessage(settings.config, settings.fromList, settings.toList, directory + name.view(),
                       settings.buildMode, settings.killMessages, settings.suppressLog, settings.encoding,
                       settings.subject);
    }
    findClose();
}

void processListFile()
{
    RunSettings& settings = runSettings();
    BufferedTextFile list;
    const ErrorCode opened = list.openBuffered(settings.filename, BufferedMode::processDefault);
    fatalIoError(withName("Cannot open file ", settings.filename), opened);

    // Each line as read, blanks and all: a list file is not configuration
    // text, and an empty line is reported like any pattern that finds nothing.
    while (!list.atEnd()) {
        Str255 line;
        const ErrorCode code = list.readLine(line);
        if (code != 0) {
            list.closeBuffered();
            fatalIoError("", code);
        }
        processPattern(line);
    }
    list.closeBuffered();

    if (settings.killMessages) deleteAndClear(settings.filename);
}

void captureStandardInput(platform::File target)
{
    const Str255& filename = runSettings().filename;
    auto buffer = std::make_unique<std::array<char, kBufferSize>>();

    platform::File input;
    fatalIoError("Error reading StdIn", platform::openStandardInput(input));

    if (!target.isOpen()) fatalIoError(withName("Cannot open temporary file ", filename), platform::kFileNotFound);

    ErrorCode failure = 0;
    for (;;) {
        std::size_t got = 0;
        failure = input.read(buffer->data(), buffer->size(), got);
        if (failure != 0 || got == 0) break;
        failure = writeAll(target, buffer->data(), got);
        if (failure != 0) break;
    }

    // A failed close can mean the last bytes never reached the disk.
    const ErrorCode closed = target.close();
    if (failure == 0) failure = closed;
    (void)input.close();

    fatalIoError("", failure);
}

void deleteAndClear(Str255& name)
{
    if (name.empty()) return;
    (void)platform::deleteFile(name);
    name.clear();
}

bool findFirst(const Str255& pattern)
{
    SearchState& state = searchState();
    state.present = true;
    state.pendingName.clear();

    std::string first;
    if (state.search.first(pattern, platform::SearchKind::files, first) != 0) {
        releaseSearch(state);
        return false;
    }
    state.pendingName = first;
    return true;
}

bool findNext(Str255& name)
{
    SearchState& state = searchState();
    if (!state.present || !state.search.isOpen()) return false;
    if (!state.pendingName.empty()) {
        name = state.pendingName;
        state.pendingName.clear();
        return true;
    }
    std::string next;
    if (state.search.next(next) != 0) return false;
    name = next;
    return true;
}

void findClose()
{
    SearchState& state = searchState();
    if (state.present) releaseSearch(state);
}

}  // namespace qp
