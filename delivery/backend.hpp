// backend.hpp - the writers behind MailboxWriter, one per storage kind.
//
// A backend writes one message into one destination: open it (with the
// retries and locks of its kind), put bytes or copy the rest of a file,
// then commit, or roll back on any failure. The layout table
// (config/layouts.hpp) names the storage kind of each POP3TYPE; makeBackend
// turns the kind into its backend, and a kind without one does not compile
// (the switch names every kind). The kinds:
//   append kinds (delivery/append_file.hpp): POP3D (backend_pop3d.cpp), MBOX
//     with its dot-lock and framing filter (backend_mbox.cpp)
//   one-file kinds (delivery/new_file.hpp): message files of OS2POPS,
//     WEASEL and the spool drop (backend_message_files.cpp), Maildir
//     (backend_maildir.cpp)
// Every failure to write rolls back and ends the run (fail); open() reports
// a refused destination through its result. Used by delivery/layout.cpp.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "support/str255.hpp"
#include "delivery/layout.hpp"

namespace qp {

// What every backend does; the rest of MessageSink (put, putRest, fail)
// is inherited.
class MailboxBackend : public MessageSink {
public:
    // Opens the destination. False with `refusal` set when it is refused
    // (a link, another user's file); I/O failures end the run.
    [[nodiscard]] virtual bool open(Str255& refusal) = 0;
    // Completes the message and returns the name of the file that holds it.
    virtual Str255 commit() = 0;
    // Undoes an uncommitted message; nothing when there is none.
    virtual void rollBack() = 0;
    // The file this backend would write, as the trace shows it: the
    // mailbox, or the new file with kUniquePart for the part made up when
    // it is written. Touches nothing on disk.
    virtual std::string destinationShown() const = 0;

    // One-file kinds only: write into this already checked directory, and
    // the directory and name of the file after commit.
    [[nodiscard]] virtual ErrorCode useDirectory(const platform::Directory& directory);
    virtual const platform::Directory& directory() const;
    virtual const std::string& fileNameInDirectory() const;

    [[noreturn]] void fail(std::string_view message, ErrorCode code) override;
};

// The backend for `destination`'s storage kind.
std::unique_ptr<MailboxBackend> makeBackend(const Destination& destination);
std::unique_ptr<MailboxBackend> makePop3dBackend(const Destination& destination);
std::unique_ptr<MailboxBackend> makeMboxBackend(const Destination& destination);
std::unique_ptr<MailboxBackend> makeMessageFilesBackend(const Destination& destination);
std::unique_ptr<MailboxBackend> makeMaildirBackend(const Destination& destination);

// Where the trace's destinations show the part of a name that is made up
// when the file is written.
inline constexpr std::string_view kUniquePart = "<unique>";

// Where filters write.
class ByteSink {
public:
    virtual void write(std::string_view bytes) = 0;

protected:
    ~ByteSink() = default;
};

// The 64 KiB block between the filters and the file: every write of it that
// fails goes to `owner.fail`, which rolls back and ends the run.
class FileOutput final : public ByteSink {
public:
    FileOutput(platform::File& file, MessageSink& owner) : file_(file), owner_(owner) {}
    void write(std::string_view bytes) override;
    void flush();
    void discard() { used_ = 0; }
    // Flushes the block, then copies the rest of `from` straight into the
    // file, starting the write to the disk behind it when `durable`; the
    // copy's code, with `progress` counting what it moved.
    [[nodiscard]] ErrorCode copyRest(platform::File& from, char* block, std::size_t blockSize,
                                     platform::CopyProgress& progress, bool durable);

private:
    platform::File& file_;
    MessageSink& owner_;
    std::unique_ptr<char[]> block_;
    std::size_t used_ = 0;
};

// One block of `from` put into `sink`: false when the copy is over, with
// `rc` the failed read's code or kNoError at the end.
bool putNextBlock(MessageSink& sink, platform::File& from, char* block, std::size_t blockSize,
                  platform::CopyProgress& progress, ErrorCode& rc);

// Whether `text` is one or more decimal digits (the names of temporaries).
bool allDigits(std::string_view text);

// The directory a system path names, without its trailing separator, and
// the directory that holds it (with its separator; "." when none).
std::string withoutSeparator(std::string_view path);
std::string parentOf(std::string_view path);

// Why the destinations are refused.
inline constexpr std::string_view kForeignLink = "a symbolic link owned by another user";
inline constexpr std::string_view kForeignOwner = "owned by another user";

// Why a destination was refused: where the trusted walk stopped and why
// ("/x/home: a directory owned by another account") when it refused an
// operation since the last platform::clearTrustRefusal, else `fallback`.
std::string refusalReason(std::string_view fallback);

// The seam of layout.hpp, called once a message directory is checked.
void noteDirectoryChecked(const std::string& path);

}  // namespace qp
