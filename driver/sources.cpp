#include "driver/sources.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "platform/probes.hpp"
#include "support/buffered_file.hpp"
#include "support/str255.hpp"
#include "support/system.hpp"
#include "support/text.hpp"
#include "log/log.hpp"
#include "delivery/group_flush.hpp"
#include "driver/command_line.hpp"

namespace qp {

namespace {

// Everything up to and including the last separator, or a leading drive
// prefix ("c:") when there is none; the names a search returns are relative
// to it. A colon anywhere else is part of a name on this host, as it is for
// the directory search, so it must not cut the pattern: the name found would
// be handed on under another file's name.
Str255 directoryPart(const Str255& pattern)
{
    std::size_t end = pattern.size();
    while (end != 0 && !isSeparator(pattern[end - 1])) --end;
    if (end == 0 && pattern.size() >= 2 && pattern[1] == ':' && isAsciiLetter(pattern[0])) end = 2;
    return Str255(pattern.view().substr(0, end));
}

std::string withName(std::string_view text, const Str255& name)
{
    std::string message(text);
    message += name.view();
    return message;
}

// Names handed to the cycle are at most 255 bytes; a longer one is never cut
// into another file's name.
bool fitsName(std::size_t length)
{
    return length <= Str255::capacity;
}

// The messages of one batch (a pattern, or every pattern of a list file):
// from the second message on, Maildir deliveries are flushed in groups
// (delivery/group_flush.hpp), so a run of one message is flushed as it
// always was. The end of the outermost batch flushes what is held, before
// anything else is deleted and before the run ends.
int openBatches = 0;
std::uint64_t batchMessages = 0;

class Batch {
public:
    Batch()
    {
        if (openBatches++ == 0) batchMessages = 0;
    }
    ~Batch() { close(); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    void close()
    {
        if (closed_) return;
        closed_ = true;
        if (--openBatches == 0) closeDeliveryGroup();
    }
    static void noteMessage()
    {
        if (++batchMessages == 2) openDeliveryGroup();
    }

private:
    bool closed_ = false;
};

[[noreturn]] void notFound(std::string_view pattern)
{
    // The messages before it were delivered and logged: what the batch
    // holds for them is published (and they are deleted) before the run
    // ends, as it would have been without the group.
    flushDeliveryGroup();
    std::string message = "File or path ";
    message += pattern;
    message += " not found";
    fatalError(message);
}

}  // namespace

void processPattern(const Str255& pattern)
{
    const RunSettings& settings = runSettings();
    // The name from the command line is shown upper-cased but searched in
    // the caller's own spelling: a file that differs from it only in case
    // is never taken for the caller's file.
    const bool typedByCaller = !settings.listMode && pattern == settings.filename && !settings.filenameAsTyped.empty();
    const Str255& search = typedByCaller ? settings.filenameAsTyped : pattern;
    const Str255 directory = directoryPart(pattern);
    const Str255 typedDirectory = directoryPart(search);
    MessageSearch files;
    if (!files.first(search)) notFound(pattern.view());

    Batch batch;
    Str255 name;
    while (files.next(name)) {
        // The directory part and the name found must fit together: a
        // shorter, cut path would name some other file.
        if (!fitsName(directory.size() + name.size())) notFound((directory + name.view()).view());
        const Str255 messageFile = directory + name.view();
        const bool respelled = typedDirectory != directory;
        if (respelled) platform::useCallerSpelling(messageFile.view(), (typedDirectory + name.view()).view());
        Batch::noteMessage();
        processPinnedMessage(commandLineRequest(messageFile));
        if (respelled) platform::dropCallerSpelling(messageFile.view());
    }
}

void processPinnedMessage(const MessageRequest& request)
{
    // What the analysis reads is what every delivery copies: the file is
    // held to the bytes it has now, whatever a rule's program does to it.
    const int pin = platform::pinMessage(request.messageFile.view());
    processMessage(request);
    platform::unpinMessage(pin);
}

MessageRequest commandLineRequest(const Str255& messageFile)
{
    const RunSettings& settings = runSettings();
    MessageRequest request;
    request.config = settings.config;
    request.givenSenders = &settings.fromList;
    request.givenRecipients = &settings.toList;
    request.messageFile = messageFile;
    request.buildMode = settings.buildMode;
    request.killMessages = settings.killMessages;
    request.suppressLog = settings.suppressLog;
    request.encoding = settings.encoding;
    request.subject = settings.subject;
    return request;
}

void processListFile()
{
    RunSettings& settings = runSettings();
    BufferedTextFile list;
    const ErrorCode opened = list.openBuffered(settings.filename, BufferedMode::processDefault);
    if (opened != platform::kNoError) fatalIoError(withName("Cannot open file ", settings.filename), opened);

    // Each line as read, blanks and all: a list file is not configuration
    // text, and an empty line is reported like any pattern that finds nothing.
    // A line longer than a name can be is reported as a name that does not
    // exist, never searched cut short.
    Batch batch;
    std::string line;
    while (!list.atEnd()) {
        const ErrorCode code = list.readLine(line, Str255::capacity + 1);
        if (code != platform::kNoError) {
            // Read only: the read error is the one to report.
            (void)list.closeBuffered();
            checkIo("", code);
        }
        if (!fitsName(line.size())) {
            // Read only: a failed close loses nothing.
            (void)list.closeBuffered();
            notFound(Str255(line).view());
        }
        processPattern(Str255(line));
    }
    // Read only, and read to its end: a failed close loses nothing.
    (void)list.closeBuffered();
    batch.close();

    if (settings.killMessages) deleteAndClear(settings.filename);
}

namespace {

// Copies all of standard input into `target`; the first failure's code.
ErrorCode copyStandardInput(platform::File& target)
{
    platform::File input;
    checkIo("Error reading StdIn", platform::openStandardInput(input));
    auto buffer = std::make_unique_for_overwrite<std::array<char, kBufferSize>>();
    // A pipe is spliced and a file copied in the kernel; a terminal or a
    // socket goes through the buffer.
    platform::CopyProgress progress;
    const ErrorCode failure = platform::copyFileData(input, target, buffer->data(), buffer->size(), progress);
    // A second descriptor of standard input, only read: its close says nothing.
    (void)input.close();
    return failure;
}

}  // namespace

void captureStandardInput(platform::File target)
{
    const Str255& filename = runSettings().filename;

    // A regular file on standard input is read where it lies: the empty
    // file just made stands for it, and the message is not written twice.
    if (target.isOpen() && platform::readStandardInputAs(filename.view())) {
        checkIo("", target.close());
        // Nor does the empty file stay: a killed run leaves nothing behind.
        // Where it cannot go, it stays an empty file of the run's name,
        // which the deletion at the end of the run removes.
        (void)platform::removeStandardInputPlaceholder();
        return;
    }
    if (!target.isOpen()) fatalIoError(withName("Cannot open temporary file ", filename), platform::kFileNotFound);

    // The copy is a file without a name where the file system allows it, so
    // that a run killed in any way (kill -9 too) leaves nothing in SPOOLDIR;
    // the name just made goes again at once and only stands for the copy.
    platform::File unnamed;
    if (platform::makeUnnamedFile(filename.view(), unnamed) == platform::kNoError) {
        if (platform::deleteFile(filename) == platform::kNoError) {
            // Empty and nameless now: nothing of it can be lost.
            (void)target.close();
            checkIo(withName("Cannot open temporary file ", filename),
                         platform::standInForUnnamed(filename.view(), unnamed));
            ErrorCode failure = copyStandardInput(unnamed);
            const ErrorCode closed = unnamed.close();
            if (failure == platform::kNoError) failure = closed;
            checkIo("", failure);
            platform::pinStandardInputCopy();
            return;
        }
        // Empty, never written: the named copy below is used instead.
        (void)unnamed.close();
    }

    ErrorCode failure = copyStandardInput(target);
    // A failed close can mean the last bytes never reached the disk.
    const ErrorCode closed = target.close();
    if (failure == platform::kNoError) failure = closed;
    checkIo("", failure);
}

namespace {

// The names of the standard-input copy: digits, as makeUniqueFile names the
// spool directory's files, drawn from the same range.
constexpr std::uint32_t kStandInNameRange = 100000000;
constexpr int kStandInNameAttempts = 64;
// A message up to this size is kept in memory: no file is made on disk for
// it at all. A longer one goes on into a file in SPOOLDIR, so the memory a
// run needs stays the same whatever the message.
constexpr std::uint64_t kInMemoryBytes = 128 * 1024;

// The bytes of the memory copy, from its first, at the position of `disk`.
ErrorCode moveToDisk(platform::File& memory, std::uint64_t size, platform::File& disk, char* buffer,
                     std::size_t bufferSize)
{
    for (std::uint64_t at = 0; at < size;) {
        std::size_t got = 0;
        const std::size_t asked = static_cast<std::size_t>(std::min<std::uint64_t>(bufferSize, size - at));
        if (const ErrorCode rc = platform::readAt(memory, at, buffer, asked, got); rc != platform::kNoError) return rc;
        if (got == 0) return platform::kFileChanged;
        if (const ErrorCode rc = disk.writeAll(buffer, got); rc != platform::kNoError) return rc;
        at += got;
    }
    return platform::kNoError;
}

// The copy into `disk` (its position at 0), the bytes already in `memory`
// first.
ErrorCode copyIntoDisk(platform::File& input, platform::File& memory, std::uint64_t held, platform::File& disk,
                       char* buffer, std::size_t bufferSize)
{
    if (const ErrorCode rc = moveToDisk(memory, held, disk, buffer, bufferSize); rc != platform::kNoError) return rc;
    platform::CopyProgress progress;
    return platform::copyFileData(input, disk, buffer, bufferSize, progress);
}

}  // namespace

Str255 captureStandardInputIn(const Str255& spoolDir)
{
    // The copy is a file without a name, and so is the name that stands for
    // it: no file is made under it, so none has to go again and a run
    // killed in any way (kill -9 too) leaves nothing in SPOOLDIR. A name
    // already taken there is never used.
    Str255 name;
    ErrorCode looked = platform::kFileExists;
    for (int attempt = 0; attempt < kStandInNameAttempts && looked == platform::kFileExists; ++attempt) {
        name = spoolDir;
        name += intToStr(randomBelow(kStandInNameRange)).view();
        looked = platform::checkStandInName(name.view());
    }
    // A regular file on standard input is read where it lies.
    if (looked == platform::kNoError && platform::readStandardInputAs(name.view(), false)) return name;

    platform::File memory;
    std::uint64_t held = 0;
    auto buffer = std::make_unique_for_overwrite<std::array<char, kBufferSize>>();
    platform::File input;
    checkIo("Error reading StdIn", platform::openStandardInput(input));
    if (looked == platform::kNoError && platform::makeMemoryFile(memory) == platform::kNoError) {
        platform::CopyProgress progress;
        checkIo("", platform::copyFileData(input, memory, buffer->data(), buffer->size(), progress,
                                           platform::WriteBehind::no, kInMemoryBytes));
        held = progress.copied;
        if (held < kInMemoryBytes) {
            // All of it: the memory copy is the message.
            checkIo(withName("Cannot open temporary file ", name), platform::standInForUnnamed(name.view(), memory));
            checkIo("", memory.close());
            platform::pinStandardInputCopy();
            return name;
        }
    }

    // A large message, or no memory file: an unnamed file in SPOOLDIR.
    platform::File unnamed;
    if (looked == platform::kNoError && platform::makeUnnamedFileAs(name.view(), unnamed) == platform::kNoError) {
        checkIo(withName("Cannot open temporary file ", name), platform::standInForUnnamed(name.view(), unnamed));
        ErrorCode failure = copyIntoDisk(input, memory, held, unnamed, buffer->data(), buffer->size());
        const ErrorCode closed = unnamed.close();
        if (failure == platform::kNoError) failure = closed;
        checkIo("", failure);
        platform::pinStandardInputCopy();
        return name;
    }

    // No unnamed file here (or no free name): a named copy, made and
    // reported as every file of the spool directory is.
    platform::File copy;
    runSettings().filename = makeUniqueFile(spoolDir, "", copy);
    if (!memory.isOpen()) {
        // Only read, and unread so far: captureStandardInput reads standard
        // input afresh through a descriptor of its own.
        (void)input.close();
        captureStandardInput(std::move(copy));
        return runSettings().filename;
    }
    ErrorCode failure = copyIntoDisk(input, memory, held, copy, buffer->data(), buffer->size());
    const ErrorCode closed = copy.close();
    if (failure == platform::kNoError) failure = closed;
    checkIo("", failure);
    return runSettings().filename;
}

void deleteAndClear(Str255& name)
{
    if (name.empty()) return;
    // A message or working copy that cannot be deleted stays where it is,
    // as every failed deletion of a message does: nothing is lost by it.
    (void)platform::deleteFile(name);
    name.clear();
}

bool MessageSearch::first(const Str255& pattern)
{
    close();
    std::string found;
    if (search_.first(pattern, platform::SearchKind::files, found) != platform::kNoError) {
        close();
        return false;
    }
    pendingName_ = found;
    return true;
}

bool MessageSearch::next(Str255& name)
{
    if (!search_.isOpen()) return false;
    if (!pendingName_.empty()) {
        name = pendingName_;
        pendingName_.clear();
        return true;
    }
    std::string found;
    if (search_.next(found) != platform::kNoError) return false;
    name = found;
    return true;
}

void MessageSearch::close()
{
    if (search_.isOpen()) search_.close();
    pendingName_.clear();
}

}  // namespace qp
