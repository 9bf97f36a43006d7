/*
 * Builds the text pieces of mailbox delivery (the mbox separator line, Maildir names, refusal
 * messages) and forwards a writer's calls to one backend. The backend is chosen from the
 * destination when the writer is constructed and holds the state of the message. A caller opens
 * the writer, puts or copies the bytes, then commits; destruction rolls back.
 */
#include "delivery/layout.hpp"

#include <string>
#include <string_view>

#include "support/text.hpp"
#include "log/log.hpp"
#include "delivery/backend.hpp"

namespace qp {
namespace {

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// Sender "a b" on Wednesday 5 June 2024 at 07:08:09 gives "From a_b Wed Jun  5 07:08:09 2024" and
// LF.
std::string mboxFromLine(std::string_view sender, const platform::DateTime& when)
{
    std::string line = "From ";
    if (sender.empty()) sender = "MAILER-DAEMON";
    for (const char c : sender) {
        // Where char is signed, a byte such as 0xC3 would be negative and pass the <= 0x20 test;
        // the cast keeps non-ASCII sender bytes as they are.
        const auto byte = static_cast<unsigned char>(c);
        line.push_back(byte <= 0x20 || byte == 0x7F ? '_' : c);
    }
    // An out-of-range weekday or month falls back to Sun or Jan, so the tables are not read past
    // their ends. Weekdays count from 0, months from 1: month 12 reads index 11.
    const int day = when.weekday >= 0 && when.weekday < 7 ? when.weekday : 0;
    const int month = when.month >= 1 && when.month <= 12 ? when.month - 1 : 0;
    line.append(" ").append(kDayNames[day]).append(" ").append(kMonthNames[month]).append(" ");
    // The asctime day is two columns wide, padded with a blank rather than a zero.
    if (when.day < 10) line.push_back(' ');
    line.append(std::to_string(when.day)).append(" ");
    line.append(twoDigits(when.hours).view()).append(":").append(twoDigits(when.minutes).view()).append(":");
    line.append(twoDigits(when.seconds).view()).append(" ").append(std::to_string(when.year)).append("\n");
    return line;
}

std::string maildirName(std::int64_t seconds, std::uint32_t micros, std::uint32_t pid, std::uint32_t counter,
                        std::string_view host)
{
    std::string name = std::to_string(seconds) + ".M" + std::to_string(micros) + "P" + std::to_string(pid) + "Q" +
                       std::to_string(counter) + ".";
    for (const char c : host) {
        // A '/' would split the name into path components, and ':' starts the flags part of a
        // Maildir name. Each becomes four characters, a backslash and three octal digits: "a:b"
        // gives "a\072b".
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

Destination messageFilesIn(const Str255& dir, bool durable)
{
    Destination destination;
    destination.storage = Storage::messageFiles;
    destination.path = dir;
    destination.durable = durable;
    return destination;
}

std::string destinationShown(const Destination& destination)
{
    return makeBackend(destination)->destinationShown();
}

MailboxWriter::MailboxWriter(const Destination& destination) : backend_(makeBackend(destination)) {}

MailboxWriter::~MailboxWriter()
{
    // While the whole backend still stands: its locks go with the message.
    backend_->rollBack();
}

bool MailboxWriter::open(Str255& refusal)
{
    return backend_->open(refusal);
}

void MailboxWriter::put(std::string_view bytes)
{
    backend_->put(bytes);
}

ErrorCode MailboxWriter::putRest(platform::File& from, char* block, std::size_t blockSize,
                                 platform::CopyProgress& progress)
{
    return backend_->putRest(from, block, blockSize, progress);
}

void MailboxWriter::copyFrom(BufferedTextFile& copy)
{
    // The buffered reader has already taken these bytes from the file, so they go out before
    // putRest continues at the raw file position; otherwise they would be lost or out of order.
    const std::string_view pending = copy.pendingBytes();
    if (!pending.empty()) put(pending);
    copy.discardPending();
    platform::CopyProgress progress;
    const ErrorCode rc = putRest(copy.rawFile(), copy.rawBuffer(), kBufferSize, progress);
    // fail does not return, so the close below is reached only after a complete copy.
    if (rc != platform::kNoError) fail("", rc);
    // The copy was only read: its close has nothing left to lose.
    (void)copy.closeBuffered();
}

Str255 MailboxWriter::commit()
{
    return backend_->commit();
}

void MailboxWriter::rollBack()
{
    backend_->rollBack();
}

void MailboxWriter::fail(std::string_view message, ErrorCode code)
{
    backend_->fail(message, code);
    fatalError(message);   // not reached: the backend's fail ends the run
}

ErrorCode MailboxWriter::useDirectory(const platform::Directory& directory)
{
    return backend_->useDirectory(directory);
}

const platform::Directory& MailboxWriter::directory() const
{
    return backend_->directory();
}

const std::string& MailboxWriter::fileNameInDirectory() const
{
    return backend_->fileNameInDirectory();
}

}  // namespace qp
