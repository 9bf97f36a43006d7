// layout.hpp - the one way a message is written into a mailbox or a spool
// directory.
//
// Every destination that outlives the run goes through a MailboxWriter:
// open it, append the message (or create its file), then commit, or roll
// back on any failure. The POP3TYPE layouts are rows of the layout table
// (config/layouts.hpp), each naming its storage kind; the spool drop uses
// the message-file kind. The writer hands the work to the backend of the
// kind (delivery/backend.hpp):
//   pop3d         one file per user, messages separated by CR LF CR LF
//   mbox          one Unix mbox file per user: "From sender date" LF, body
//                 lines ">*From " quoted with one more '>', LF line ends, one
//                 empty line after each message; fcntl lock, then dot-lock
//   messageFiles  one ".MSG" (or ".IDX") file per message in a directory
//                 (OS2POPS, WEASEL, the spool actions)
//   maildir       tmp/ -> new/ of a Maildir, always flushed
// Appends remember the size before the message and cut the file back on a
// failure (also from the handler of SIGTERM, SIGINT, SIGHUP and SIGXFSZ).
// One-file messages are written under a hidden name and renamed, never
// replacing anything, to their final name only when complete. Their
// directory is opened once and checked on its descriptor (a link only when
// root or the running account made it, a mailbox directory of one of
// them), and every file in it is made, renamed, removed and flushed through
// that descriptor: swapping the directory for a link after the check
// changes nothing. Bytes that reach the file unchanged are copied in the
// kernel (copy_file_range).
//
// Called by mailbox delivery, the spool drop, error mail and the trace
// (destinationShown). open() reports a refused destination (a link or a
// mailbox of another user) through its result; every I/O failure rolls back
// and ends the run (log/log.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "support/buffered_file.hpp"
#include "support/str255.hpp"
#include "support/system.hpp"
#include "config/layouts.hpp"
#include "config/main_config.hpp"

namespace qp {

// A writer of message bytes that rolls back and ends the run when a write
// fails (error mail writes through it as delivery does).
class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual void put(std::string_view bytes) = 0;
    // The rest of `from`, from its position to its end, as put() would write
    // it; `block` (`blockSize` bytes) is the caller's buffer. A failed write
    // may end the run itself, as put() does; otherwise the failure is
    // returned, progress.readFailed telling a failed read, and the caller
    // ends the run through fail(). This form reads and puts block by block.
    [[nodiscard]] virtual ErrorCode putRest(platform::File& from, char* block, std::size_t blockSize,
                                            platform::CopyProgress& progress);
    // Rolls back what was written and ends the run with `message` and `code`.
    [[noreturn]] virtual void fail(std::string_view message, ErrorCode code) = 0;
};

// Where one message goes.
struct Destination {
    Storage storage = Storage::messageFiles;
    // pop3d, mbox: the mailbox file. messageFiles, maildir: the directory,
    // ending in a separator.
    Str255 path;
    std::string_view extension = ".MSG";   // messageFiles
    // pop3d, messageFiles: the CR LF envelope line of the message goes first.
    bool envelope = false;
    // mbox: the sender of the "From " line.
    Str255 sender;
    // Flushed (file and directory) before commit returns; maildir always is.
    bool durable = false;
    // The directory (messageFiles, maildir) is a user's mailbox: a directory
    // owned by another user is refused, and it is created when missing.
    bool mailbox = false;
};

// Message files in `dir` (ending in a separator), flushed when `durable`.
Destination messageFilesIn(const Str255& dir, bool durable);

class MailboxBackend;

class MailboxWriter final : public MessageSink {
public:
    explicit MailboxWriter(const Destination& destination);
    ~MailboxWriter() override;   // an uncommitted message is rolled back
    MailboxWriter(const MailboxWriter&) = delete;
    MailboxWriter& operator=(const MailboxWriter&) = delete;

    // Opens the mailbox (with the retries of openWithRetry and the locks of
    // the layout) or creates the new message file. False with `refusal` set
    // when the destination is refused; I/O failures end the run.
    [[nodiscard]] bool open(Str255& refusal);
    void put(std::string_view bytes) override;
    // Bytes that reach the file unchanged (POP3D, message files, Maildir
    // behind its header) are copied in the kernel.
    [[nodiscard]] ErrorCode putRest(platform::File& from, char* block, std::size_t blockSize,
                                    platform::CopyProgress& progress) override;
    // The rest of the opened working copy, in raw 64 KiB blocks; the copy is
    // closed afterwards. A read error rolls back and ends the run.
    void copyFrom(BufferedTextFile& copy);
    // Completes the message: flushes it when durable, closes it, gives a new
    // file its final name, releases the locks. Returns the name of the file
    // that holds the message (the final message file, or the mailbox).
    Str255 commit();
    // Undoes the message: the mailbox is cut back (a mailbox this writer
    // created is removed), a new file is removed.
    void rollBack();
    [[noreturn]] void fail(std::string_view message, ErrorCode code) override;

    // One-file kinds: writes into this already checked directory (the spool
    // drop's index file beside its message) instead of opening the
    // destination's path. Called before open().
    [[nodiscard]] ErrorCode useDirectory(const platform::Directory& directory);
    // The directory of a new message file (after open), and the file's name
    // in it (after commit).
    const platform::Directory& directory() const;
    const std::string& fileNameInDirectory() const;

private:
    std::unique_ptr<MailboxBackend> backend_;
};

// The file a writer of `destination` would write, as the trace shows it:
// the mailbox file, or the new file's path with "<unique>" for the part of
// its name made up when it is written (Maildir: the file in new/). Touches
// nothing on disk.
std::string destinationShown(const Destination& destination);

// The mbox "From " line for `sender` at the given local time: "From ",
// the sender (blanks and control characters as '_', "MAILER-DAEMON" when
// empty), the asctime date, LF.
std::string mboxFromLine(std::string_view sender, const platform::DateTime& when);

// The Maildir file name for the given moment and counter:
// seconds.M<micro>P<pid>Q<counter>.<host>, '/' and ':' in the host name
// written as \057 and \072.
std::string maildirName(std::int64_t seconds, std::uint32_t micros, std::uint32_t pid, std::uint32_t counter,
                        std::string_view host);

// A seam for tests: called with the directory's system path once a message
// directory has been opened and checked, before anything is made in it
// (writes testSeams().directoryChecked).
using DirectoryCheckedSeam = void (*)(const std::string& path);
void setDirectoryCheckedSeam(DirectoryCheckedSeam seam);

// The refusal text for a destination: "Refused destination (why): "PATH"."
Str255 refusalText(std::string_view path, std::string_view why);

}  // namespace qp
