#include "delivery/layout.hpp"

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ownership.hpp"
#include "support/system.hpp"
#include "support/text.hpp"
#include "log/log.hpp"
#include "compose/time_stamps.hpp"
#include "delivery/mailbox.hpp"

namespace qp {
namespace {

constexpr std::array<LayoutRow, 5> kLayouts = {{
    {Pop3Type::POP3D, Storage::pop3d, false, false},
    {Pop3Type::OS2POPS, Storage::messageFiles, false, true},
    {Pop3Type::WEASEL, Storage::messageFiles, false, true},
    {Pop3Type::MAILDIR, Storage::maildir, true, true},
    {Pop3Type::MBOX, Storage::mbox, true, false},
}};

constexpr std::string_view kPop3dSeparator = "\r\n\r\n";
constexpr std::string_view kFromWord = "From ";
constexpr std::string_view kDotLockSuffix = ".lock";
// A dot-lock left by a writer that died is taken over after five minutes,
// the limit mail readers use for theirs; no append takes that long.
constexpr std::int64_t kStaleDotLockSeconds = 300;
constexpr int kDotLockAttempts = 20;
constexpr std::uint32_t kDotLockPollMs = 10;
constexpr std::uint32_t kDotLockPauseMs = 1000;
constexpr int kNameAttempts = 256;
constexpr std::uint32_t kUniqueNameRange = 100000000;
constexpr std::size_t kBufferBytes = 65536;

// Distinguishes the files one process writes in the same second.
std::uint32_t nameCounter = 0;

// Plain pointer, constant-initialised: no constructor runs before main.
DirectoryCheckedSeam directoryCheckedSeam = nullptr;

// A temporary file of a writer killed with SIGKILL stays behind. A writer
// removes such files of this naming scheme once they are older than the
// 36 hours Maildir readers allow for tmp/. Maildir's tmp/ holds only files
// being written, so it is looked through at every delivery; a message-file
// directory holds every message of the mailbox, so it is looked through at
// one delivery in kSweepOneIn (a full read of the directory each time is
// what large mailboxes cannot afford).
constexpr std::int64_t kStaleTempSeconds = 36 * 60 * 60;
constexpr std::uint32_t kSweepOneIn = 512;

bool allDigits(std::string_view text)
{
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// ".qp<pid>-<n><extension>.tmp"
bool isOwnHiddenTemp(std::string_view name)
{
    if (!name.starts_with(".qp") || !name.ends_with(".tmp")) return false;
    name = name.substr(3, name.size() - 7);
    const std::size_t dash = name.find('-');
    const std::size_t dot = name.find('.');
    if (dash == std::string_view::npos || dot == std::string_view::npos || dot < dash) return false;
    return allDigits(name.substr(0, dash)) && allDigits(name.substr(dash + 1, dot - dash - 1));
}

// "<seconds>.M<micro>P<pid>Q<n>.<host>"
bool isOwnMaildirTemp(std::string_view name)
{
    const std::size_t m = name.find(".M");
    const std::size_t p = name.find('P', m == std::string_view::npos ? 0 : m);
    const std::size_t q = name.find('Q', p == std::string_view::npos ? 0 : p);
    if (m == std::string_view::npos || p == std::string_view::npos || q == std::string_view::npos) return false;
    const std::size_t host = name.find('.', q);
    if (host == std::string_view::npos || host + 1 >= name.size()) return false;
    return allDigits(name.substr(0, m)) && allDigits(name.substr(m + 2, p - m - 2)) &&
           allDigits(name.substr(p + 1, q - p - 1)) && allDigits(name.substr(q + 1, host - q - 1));
}

constexpr std::string_view kForeignLink = "a symbolic link owned by another user";
constexpr std::string_view kForeignOwner = "owned by another user";

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string twoDigits(int n)
{
    std::string text = std::to_string(n);
    if (text.size() < 2) text.insert(0, 1, '0');
    return text;
}

bool startsEnvelope(const char* bytes, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (upperChar(bytes[i]) != upperChar(kFromWord[i])) return false;
    }
    return true;
}

// The directory a system path names, without the trailing separator.
std::string withoutSeparator(std::string_view path)
{
    while (path.size() > 1 && isSeparator(path.back())) path.remove_suffix(1);
    return std::string(path);
}

std::string parentOf(std::string_view path)
{
    const std::string entry = withoutSeparator(path);
    const std::size_t cut = entry.find_last_of("\\/");
    return cut == std::string::npos ? std::string(".") : entry.substr(0, cut + 1);
}

// A mailbox file is never reached through a link, and a file that another
// user planted under the mailbox name receives nothing. Asked only when an
// open of the name failed: an open that works has already answered both on
// its descriptor (O_NOFOLLOW, and the owner from the open's fstat).
std::string_view fileRefusal(std::string_view path)
{
    platform::EntryInfo info;
    if (platform::inspectEntry(path, info) != platform::kNoError) return {};
    if (info.kind == platform::EntryKind::link) return "a symbolic link";
    if (info.kind == platform::EntryKind::file && !platform::isTrustedOwner(info.owner)) return "owned by another user";
    return {};
}

// One block of `from` put into `sink`, counted in `progress`: false when the
// copy is over, with `rc` the failed read's code or kNoError at the end.
bool putNextBlock(MessageSink& sink, platform::File& from, char* block, std::size_t blockSize,
                  platform::CopyProgress& progress, ErrorCode& rc)
{
    std::size_t got = 0;
    rc = from.read(block, blockSize, got);
    if (rc != platform::kNoError) {
        progress.readFailed = true;
        return false;
    }
    if (got == 0) return false;
    sink.put(std::string_view(block, got));
    progress.copied += got;
    return true;
}

}  // namespace

const LayoutRow& layoutOf(Pop3Type type)
{
    for (const LayoutRow& row : kLayouts) {
        if (row.type == type) return row;
    }
    return kLayouts[0];
}

std::string mboxFromLine(std::string_view sender, const platform::DateTime& when)
{
    std::string line = "From ";
    if (sender.empty()) sender = "MAILER-DAEMON";
    for (const char c : sender) {
        const auto byte = static_cast<unsigned char>(c);
        line.push_back(byte <= 0x20 || byte == 0x7F ? '_' : c);
    }
    const int day = when.weekday >= 0 && when.weekday < 7 ? when.weekday : 0;
    const int month = when.month >= 1 && when.month <= 12 ? when.month - 1 : 0;
    line.append(" ").append(kDayNames[day]).append(" ").append(kMonthNames[month]).append(" ");
    if (when.day < 10) line.push_back(' ');
    line.append(std::to_string(when.day)).append(" ");
    line.append(twoDigits(when.hours)).append(":").append(twoDigits(when.minutes)).append(":");
    line.append(twoDigits(when.seconds)).append(" ").append(std::to_string(when.year)).append("\n");
    return line;
}

std::string maildirName(std::int64_t seconds, std::uint32_t micros, std::uint32_t pid, std::uint32_t counter,
                        std::string_view host)
{
    std::string name = std::to_string(seconds) + ".M" + std::to_string(micros) + "P" + std::to_string(pid) + "Q" +
                       std::to_string(counter) + ".";
    for (const char c : host) {
        if (c == '/') {
            name += "\\057";
        } else if (c == ':') {
            name += "\\072";
        } else {
            name += c;
        }
    }
    return name;
}

void setDirectoryCheckedSeam(DirectoryCheckedSeam seam)
{
    directoryCheckedSeam = seam;
}

Str255 refusalText(std::string_view path, std::string_view why)
{
    // The reason goes first, so that a long path cut at 255 bytes still
    // leaves it readable.
    Str255 text("Refused destination (");
    text += why;
    text += "): \"";
    text += path;
    text += "\".";
    return text;
}

MailboxWriter::MailboxWriter(const Destination& destination) : to_(destination) {}

MailboxWriter::~MailboxWriter()
{
    if (open_) rollBack();
}

bool MailboxWriter::open(Str255& refusal)
{
    // A run ended by a signal during the write undoes it first.
    platform::installTerminationHandlers();
    const bool appends = to_.storage == Storage::pop3d || to_.storage == Storage::mbox;
    if (appends) {
        if (!openAppend(refusal)) return false;
    } else if (!openNewFile(refusal)) {
        return false;
    }
    // Every byte of the buffer is written before it is read.
    buffer_ = std::make_unique_for_overwrite<char[]>(kBufferBytes);
    buffered_ = 0;
    lead_ = to_.storage == Storage::mbox || to_.storage == Storage::maildir ? Lead::checking : Lead::done;
    if (to_.storage == Storage::pop3d && startSize_ != 0) put(kPop3dSeparator);
    if (to_.storage == Storage::mbox) {
        const std::string line = mboxFromLine(to_.sender.view(), platform::localDateTime());
        for (const char c : line) emit(c);
    }
    if (to_.envelope && (to_.storage == Storage::pop3d || to_.storage == Storage::messageFiles)) {
        put(envelopeFromLine().view());
    }
    return true;
}

// The mailbox is opened by its name at once (never through a link: the
// open refuses one); only when that fails is the name looked at, so that a
// link or another user's file is refused rather than retried.
bool MailboxWriter::openAppend(Str255& refusal)
{
    bool created = false;
    const ErrorCode first = openFirstAttempt(file_, to_.path, created);
    if (first != platform::kNoError) {
        const std::string_view why = fileRefusal(to_.path.view());
        if (!why.empty()) {
            refusal = refusalText(to_.path.view(), why);
            return false;
        }
        openAfterFirstAttempt(file_, to_.path, first, created);
    }
    // The owner of the file opened, from the open's look at its descriptor:
    // the name may have been swapped between a look by name and the open.
    std::uint32_t owner = 0;
    if (platform::fileOwner(file_, owner) == platform::kNoError && !platform::isTrustedOwner(owner)) {
        // Nothing was written: the file is left untouched, not even cut.
        (void)file_.close();
        refusal = refusalText(to_.path.view(), kForeignOwner);
        return false;
    }
    // The end, found under the lock, is the size the message is cut back to.
    // Until it is known nothing may be cut: a failure only closes the file.
    const ErrorCode rc = file_.seekToEnd(startSize_);
    if (rc != platform::kNoError) {
        (void)file_.close();
        fatalIoError("", rc);
    }
    open_ = true;
    // Only a file this open made is removed again: one that another writer
    // made in the meantime is theirs.
    createdMailbox_ = created;
    truncationSlot_ = platform::addTruncationOnFailure(file_, startSize_);
    if (createdMailbox_) mailboxRemovalSlot_ = platform::addRemovalOnFailure(to_.path.view());
    if (to_.storage == Storage::mbox) takeDotLock();
    return true;
}

// The dot-lock is taken after the fcntl lock, as mbox readers take theirs,
// and created exclusively; one older than the stale limit belongs to a
// writer that died and is removed.
void MailboxWriter::takeDotLock()
{
    const std::string name = to_.path.str() + std::string(kDotLockSuffix);
    ErrorCode rc = platform::kNoError;
    for (int attempt = 1; attempt <= kDotLockAttempts; ++attempt) {
        const std::uint32_t pause = kDotLockPauseMs / 2 + randomBelow(kDotLockPauseMs);
        const std::uint32_t started = platform::millisecondCounter();
        for (;;) {
            platform::File lock;
            rc = platform::openFile(name, platform::OpenAction::createNew,
                                    platform::OpenMode{platform::Access::writeOnly, platform::Share::denyNone}, lock);
            if (rc == platform::kNoError) {
                (void)lock.close();
                dotLock_ = name;
                (void)platform::addRemovalOnFailure(name);
                return;
            }
            if (rc != platform::kFileExists) break;
            platform::EntryInfo info;
            std::int64_t now = 0;
            std::uint32_t micros = 0;
            platform::wallClock(now, micros);
            if (platform::inspectEntry(name, info) == platform::kNoError && info.kind == platform::EntryKind::file &&
                now - info.modified > kStaleDotLockSeconds) {
                (void)platform::deleteFile(name);
                continue;
            }
            if (platform::millisecondCounter() - started >= pause) break;
            platform::sleepMilliseconds(kDotLockPollMs);
        }
    }
    fail("Cannot open file " + name, rc == platform::kFileExists ? platform::kSharingViolation : rc);
}

void MailboxWriter::dropDotLock()
{
    if (dotLock_.empty()) return;
    (void)platform::deleteFile(dotLock_);
    dotLock_.clear();
}

ErrorCode MailboxWriter::useDirectory(const platform::Directory& directory)
{
    return directory.duplicate(home_);
}

// Opens the directory once. A symbolic link at its name is followed only
// when root or the running account made it; a mailbox directory must belong
// to one of them as well. What is checked here is the directory written.
bool MailboxWriter::openHome(Str255& refusal)
{
    if (home_.isOpen()) return true;
    const bool durable = to_.durable || to_.storage == Storage::maildir;
    if (to_.mailbox) {
        // It usually exists already; a directory that cannot be made shows
        // up as the invalid path below. A new one is an entry of MAILDIR
        // that must last as well.
        if (platform::createDirectory(withoutSeparator(directory_)) == platform::kNoError && durable) {
            fatalIoError("", platform::syncDirectory(parentOf(directory_)));
        }
    }
    platform::DirectoryLink link = platform::DirectoryLink::none;
    const ErrorCode rc = home_.open(directory_, link);
    if (link == platform::DirectoryLink::foreign) {
        refusal = refusalText(to_.path.view(), kForeignLink);
        return false;
    }
    if (rc == platform::kPathNotFound || rc == platform::kFileNotFound) fatalError("Invalid path: " + to_.path.str());
    if (rc != platform::kNoError) fatalIoError("Cannot open file " + to_.path.str(), rc);
    std::uint32_t owner = 0;
    if (to_.mailbox && home_.owner(owner) == platform::kNoError && !platform::isTrustedOwner(owner)) {
        home_.close();
        refusal = refusalText(to_.path.view(), kForeignOwner);
        return false;
    }
    if (directoryCheckedSeam != nullptr) directoryCheckedSeam(directory_);
    return true;
}

bool MailboxWriter::openNewFile(Str255& refusal)
{
    directory_ = to_.path.str();
    if (!openHome(refusal)) return false;
    const char separator = separatorOf(directory_);
    if (to_.storage == Storage::maildir) {
        bool made = false;
        for (const char* sub : {"tmp", "new", "cur"}) {
            made = home_.createDirectoryIn(sub) == platform::kNoError || made;
        }
        if (made) fatalIoError("", home_.sync());
        for (const auto& [sub, handle] : {std::pair{"tmp", &tmpDir_}, std::pair{"new", &newDir_}}) {
            platform::DirectoryLink link = platform::DirectoryLink::none;
            const ErrorCode rc = handle->openIn(home_, sub, link);
            if (link == platform::DirectoryLink::foreign) {
                refusal = refusalText(directory_ + sub, kForeignLink);
                return false;
            }
            if (rc == platform::kPathNotFound) fatalError("Invalid path: " + to_.path.str());
            if (rc != platform::kNoError) fatalIoError("Cannot open file " + directory_ + sub, rc);
        }
    }
    const platform::Directory& in = to_.storage == Storage::maildir ? tmpDir_ : home_;
    if (to_.storage == Storage::maildir) {
        (void)in.removeStaleFiles(isOwnMaildirTemp, kStaleTempSeconds);
    } else if (randomBelow(kSweepOneIn) == 0) {
        (void)in.removeStaleFiles(isOwnHiddenTemp, kStaleTempSeconds);
    }
    const platform::OpenMode mode{platform::Access::writeOnly, platform::Share::denyWrite, false, true};
    ErrorCode rc = platform::kNoError;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        // The file is written under a name no reader takes for a message:
        // a hidden name (".qp<pid>-<n><ext>.tmp") beside its final place, or
        // Maildir's tmp/. It gets its final name only when complete.
        ++nameCounter;
        if (to_.storage == Storage::maildir) {
            std::int64_t seconds = 0;
            std::uint32_t micros = 0;
            platform::wallClock(seconds, micros);
            uniqueStem_ = maildirName(seconds, micros, platform::processId(), nameCounter, platform::hostName());
            tempLeaf_ = uniqueStem_;
            tempName_ = directory_ + "tmp" + separator + tempLeaf_;
        } else {
            tempLeaf_ = ".qp" + std::to_string(platform::processId()) + "-" + std::to_string(nameCounter) +
                        std::string(to_.extension) + ".tmp";
            tempName_ = directory_ + tempLeaf_;
        }
        rc = in.openFileIn(tempLeaf_, platform::OpenAction::createNew, mode, file_);
        if (rc == platform::kNoError) {
            open_ = true;
            tempRemovalSlot_ = platform::addRemovalInOnFailure(in, tempLeaf_);
            return true;
        }
        if (rc == platform::kPathNotFound) break;
    }
    if (rc == platform::kPathNotFound) fatalError("Invalid path: " + to_.path.str());
    fatalIoError("Cannot open file " + tempName_, rc);
    fatalError("Cannot open file " + tempName_);
}

void MailboxWriter::flushBuffer()
{
    if (buffered_ == 0) return;
    const ErrorCode rc = file_.writeAll(buffer_.get(), buffered_);
    buffered_ = 0;
    if (rc != platform::kNoError) fail("", rc);
}

void MailboxWriter::emit(char c)
{
    if (buffered_ == kBufferBytes) flushBuffer();
    buffer_[buffered_++] = c;
    lastEmitted_ = c;
}

// Reversible quoting: a line of any number of '>' followed by "From " gets
// one more '>'. The marks are counted, not kept, so no line needs memory.
void MailboxWriter::quoteMbox(char c)
{
    if (atLineStart_) {
        if (fromMatched_ == 0 && c == '>') {
            ++quoteMarks_;
            return;
        }
        if (c == kFromWord[fromMatched_]) {
            if (++fromMatched_ < kFromWord.size()) return;
            emit('>');
        }
        for (; quoteMarks_ > 0; --quoteMarks_) emit('>');
        for (std::size_t i = 0; i < fromMatched_; ++i) emit(kFromWord[i]);
        const bool matchedWhole = fromMatched_ == kFromWord.size();
        fromMatched_ = 0;
        atLineStart_ = false;
        if (matchedWhole) return;
    }
    emit(c);
    if (c == '\n') atLineStart_ = true;
}

// CR LF becomes LF; a CR on its own stays.
void MailboxWriter::encodeMbox(char c)
{
    if (pendingCr_) {
        pendingCr_ = false;
        if (c != '\n') quoteMbox('\r');
    }
    if (c == '\r') {
        pendingCr_ = true;
        return;
    }
    quoteMbox(c);
}

void MailboxWriter::finishMbox()
{
    if (pendingCr_) quoteMbox('\r');
    pendingCr_ = false;
    for (; quoteMarks_ > 0; --quoteMarks_) emit('>');
    for (std::size_t i = 0; i < fromMatched_; ++i) emit(kFromWord[i]);
    fromMatched_ = 0;
    // The message ends with a line end and one empty line, so the next
    // "From " line starts a message.
    if (lastEmitted_ != '\n') emit('\n');
    emit('\n');
}

void MailboxWriter::filter(std::string_view bytes)
{
    for (const char c : bytes) {
        if (lead_ == Lead::checking) {
            leadBytes_[leadCount_++] = c;
            if (!startsEnvelope(leadBytes_, leadCount_)) {
                lead_ = Lead::done;
                const std::size_t held = leadCount_;
                leadCount_ = 0;
                filter(std::string_view(leadBytes_, held));
                continue;
            }
            if (leadCount_ == kFromWord.size()) lead_ = Lead::skipping;
            continue;
        }
        if (lead_ == Lead::skipping) {
            if (c == '\n') lead_ = Lead::done;
            continue;
        }
        if (to_.storage == Storage::mbox) {
            encodeMbox(c);
        } else {
            emit(c);
        }
    }
}

void MailboxWriter::put(std::string_view bytes)
{
    if (lead_ != Lead::done || to_.storage == Storage::mbox) {
        filter(bytes);
        return;
    }
    if (bytes.size() >= kBufferBytes - buffered_) {
        flushBuffer();
        if (bytes.size() >= kBufferBytes) {
            const ErrorCode rc = file_.writeAll(bytes.data(), bytes.size());
            if (rc != platform::kNoError) fail("", rc);
            if (!bytes.empty()) lastEmitted_ = bytes.back();
            return;
        }
    }
    std::memcpy(buffer_.get() + buffered_, bytes.data(), bytes.size());
    buffered_ += bytes.size();
    if (!bytes.empty()) lastEmitted_ = bytes.back();
}

ErrorCode MessageSink::putRest(platform::File& from, char* block, std::size_t blockSize,
                               platform::CopyProgress& progress)
{
    progress = platform::CopyProgress{};
    ErrorCode rc = platform::kNoError;
    while (putNextBlock(*this, from, block, blockSize, progress, rc)) {
    }
    return rc;
}

ErrorCode MailboxWriter::putRest(platform::File& from, char* block, std::size_t blockSize,
                                 platform::CopyProgress& progress)
{
    progress = platform::CopyProgress{};
    // Blocks go through the filters while they change bytes: the mbox
    // encoding always, the envelope check until it has decided.
    while (lead_ != Lead::done || to_.storage == Storage::mbox) {
        ErrorCode rc = platform::kNoError;
        if (!putNextBlock(*this, from, block, blockSize, progress, rc)) return rc;
    }
    flushBuffer();
    platform::CopyProgress kernel;
    const ErrorCode rc = platform::copyFileData(from, file_, block, blockSize, kernel,
                                                to_.durable ? platform::WriteBehind::yes : platform::WriteBehind::no);
    progress.copied += kernel.copied;
    progress.readFailed = kernel.readFailed;
    return rc;
}

void MailboxWriter::copyFrom(BufferedTextFile& copy)
{
    const std::string_view pending = copy.pendingBytes();
    if (!pending.empty()) put(pending);
    copy.discardPending();
    platform::CopyProgress progress;
    const ErrorCode rc = putRest(copy.rawFile(), copy.rawBuffer(), kBufferSize, progress);
    if (rc != platform::kNoError) fail("", rc);
    (void)copy.closeBuffered();
}

Str255 MailboxWriter::commit()
{
    if (lead_ == Lead::checking) {
        // Fewer bytes than "From " in all: they are the message.
        lead_ = Lead::done;
        const std::size_t held = leadCount_;
        leadCount_ = 0;
        filter(std::string_view(leadBytes_, held));
    }
    if (to_.storage == Storage::mbox) finishMbox();
    flushBuffer();
    const bool durable = to_.durable || to_.storage == Storage::maildir;
    if (durable) {
        const ErrorCode rc = file_.sync();
        if (rc != platform::kNoError) fail("", rc);
    }

    if (to_.storage == Storage::pop3d || to_.storage == Storage::mbox) {
        // A close that fails may have lost data: a second descriptor still
        // cuts the mailbox back then.
        platform::FileHold hold;
        (void)hold.hold(file_);
        dropDotLock();
        const ErrorCode rc = file_.close();
        platform::dropCleanup(truncationSlot_);
        truncationSlot_ = -1;
        if (rc != platform::kNoError) {
            (void)hold.truncate(startSize_);
            if (createdMailbox_) (void)platform::deleteFile(to_.path.view());
            open_ = false;
            fatalIoError("", rc);
        }
        platform::dropCleanup(mailboxRemovalSlot_);
        mailboxRemovalSlot_ = -1;
        if (durable && createdMailbox_) {
            const ErrorCode synced = platform::syncDirectory(parentOf(to_.path.view()));
            if (synced != platform::kNoError) {
                (void)hold.truncate(startSize_);
                (void)platform::deleteFile(to_.path.view());
                open_ = false;
                fatalIoError("", synced);
            }
        }
        open_ = false;
        return to_.path;
    }

    ErrorCode rc = file_.close();
    if (rc != platform::kNoError) fail("", rc);
    const char separator = separatorOf(directory_);
    const platform::Directory& from = to_.storage == Storage::maildir ? tmpDir_ : home_;
    const platform::Directory& home = directory();
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        if (to_.storage == Storage::maildir) {
            if (attempt > 0) {
                std::int64_t seconds = 0;
                std::uint32_t micros = 0;
                platform::wallClock(seconds, micros);
                uniqueStem_ = maildirName(seconds, micros, platform::processId(), ++nameCounter, platform::hostName());
            }
            finalLeaf_ = uniqueStem_;
            finalName_ = directory_ + "new" + separator + finalLeaf_;
        } else {
            finalLeaf_ = std::to_string(randomBelow(kUniqueNameRange)) + std::string(to_.extension);
            finalName_ = directory_ + finalLeaf_;
        }
        rc = from.renameIn(tempLeaf_, home, finalLeaf_);
        if (rc != platform::kFileExists) break;
    }
    if (rc != platform::kNoError) fail("Cannot open file " + finalName_, rc);
    platform::dropCleanup(tempRemovalSlot_);
    tempRemovalSlot_ = -1;
    open_ = false;
    if (durable) {
        const ErrorCode synced = home.sync();
        if (synced != platform::kNoError) {
            (void)home.removeIn(finalLeaf_);
            fatalIoError("", synced);
        }
    }
    return Str255(finalName_);
}

void MailboxWriter::cleanUpAppend()
{
    (void)file_.truncate(startSize_);
    if (createdMailbox_) (void)platform::deleteFile(to_.path.view());
    dropDotLock();
    (void)file_.close();
    platform::dropCleanup(truncationSlot_);
    platform::dropCleanup(mailboxRemovalSlot_);
    truncationSlot_ = -1;
    mailboxRemovalSlot_ = -1;
    open_ = false;
}

void MailboxWriter::rollBack()
{
    if (!open_) return;
    buffered_ = 0;
    if (to_.storage == Storage::pop3d || to_.storage == Storage::mbox) {
        cleanUpAppend();
        return;
    }
    if (file_.isOpen()) (void)file_.close();
    (void)(to_.storage == Storage::maildir ? tmpDir_ : home_).removeIn(tempLeaf_);
    platform::dropCleanup(tempRemovalSlot_);
    tempRemovalSlot_ = -1;
    open_ = false;
}

void MailboxWriter::fail(std::string_view message, ErrorCode code)
{
    rollBack();
    fatalIoError(message, code == platform::kNoError ? platform::kDiskFull : code);
    fatalError(message);
}

Destination messageFilesIn(const Str255& dir, bool durable)
{
    Destination destination;
    destination.storage = Storage::messageFiles;
    destination.path = dir;
    destination.durable = durable;
    return destination;
}

}  // namespace qp
