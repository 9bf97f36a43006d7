// files.hpp - open files: the open core, reads and writes, copies, and the
// operations on files by name.
//
// Every open of the system goes through one function that opens relative
// to a directory descriptor (internal.hpp): the access flags, the refusal of
// links for files that are created or written, the regular-file rule, the
// sharing lock and the one fstat whose identity the File keeps. Names below
// a trusted directory (trusted.hpp) are opened through its held
// descriptor, never through a link.
//
// Called by support/ (the buffered file), log/, and every layer that writes
// mail. Return convention: ErrorCode, 0 on success; an out-parameter is
// defined only when the call succeeded. Nothing here prints or ends the
// process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "platform/identity.hpp"

namespace qp::platform {

namespace detail {
struct FileAccess;
}

enum class OpenAction : std::uint8_t {
    openExisting,     // fails with kFileNotFound / kPathNotFound when missing
    createNew,        // create only if new: fails with kFileExists when present
    openOrCreate,     // open an existing file, or create it when missing (never truncates)
};

enum class Access : std::uint8_t { readOnly, writeOnly, readWrite };

// Which access the open denies to every other open of the file.
enum class Share : std::uint8_t { denyNone, denyWrite, denyReadWrite };

struct OpenMode {
    Access access = Access::readWrite;
    Share share = Share::denyNone;
    // Every write goes to the end of the file (O_APPEND), wherever another
    // writer left it.
    bool append = false;
    // The last component of the name is used as spelled, with no search of
    // its directory for a name differing in case: for names the system
    // makes up itself (unique file names), which are new by construction.
    bool nameAsSpelled = false;
    // How long the open may wait for a sharing lock that another process
    // holds (0: it never waits, and fails with kSharingViolation at once).
    // Only for callers that would pause that long before trying again.
    std::uint32_t lockWaitMs = 0;
};

// A move-only open file. Every descriptor is close-on-exec. The destructor
// closes a file that is still open; writers call close() to learn whether the
// data reached the file.
class File {
public:
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool isOpen() const { return fd_ >= 0; }

    // Reads up to `size` bytes; `got` is 0 at the end of the file.
    [[nodiscard]] ErrorCode read(void* buffer, std::size_t size, std::size_t& got);
    // Writes the bytes; `written` may be less than `size` (a full disk).
    [[nodiscard]] ErrorCode write(const void* buffer, std::size_t size, std::size_t& written);
    // Writes all the bytes or fails: a short write reports the error the
    // system gave for the write that stored nothing (kDiskFull when it gave
    // none). Bytes stored before the failure stay in the file.
    [[nodiscard]] ErrorCode writeAll(const void* buffer, std::size_t size);
    // Cuts the file back to `bytes` and moves to its new end (rolling back a
    // failed append through the descriptor that made it).
    [[nodiscard]] ErrorCode truncate(std::uint64_t bytes);
    // Flushes the file's data and size to the disk (fsync).
    [[nodiscard]] ErrorCode sync();
    // Moves to the end of the file (for appending); `end` is the offset
    // reached, the size of the file at that moment.
    [[nodiscard]] ErrorCode seekToEnd();
    [[nodiscard]] ErrorCode seekToEnd(std::uint64_t& end);
    [[nodiscard]] ErrorCode size(std::uint64_t& bytes) const;
    [[nodiscard]] ErrorCode close();

    // What the open learnt of an existing file from its one fstat, made after
    // the sharing lock was taken: its size and owner then. False when the
    // open made no such look (a file it created, standard input) or made it
    // before its lock (a lock that needed a second description).
    bool openedState(std::uint64_t& size, std::uint32_t& owner) const;
    // The whole identity from that same fstat (see identity.hpp); false
    // when the open made none.
    bool openedIdentity(FileIdentity& identity) const;

    // The descriptor, for the platform's own use (clean-up registrations).
    int descriptor() const { return fd_; }

private:
    friend struct detail::FileAccess;
    File(int fd, int lockFd) : fd_(fd), lockFd_(lockFd) {}
    void closeDescriptors();
    // A read of a pinned message: at most the pinned length, and at its end
    // the check that the file is still what was pinned.
    ErrorCode readPinned(void* buffer, std::size_t size, std::size_t& got);
    int fd_ = -1;
    int lockFd_ = -1;   // a second description of the file that holds the sharing lock, when fd_ cannot
    bool stateKnown_ = false;      // identity_ is set (see openedIdentity)
    bool sizeUnderLock_ = false;   // and its size was read under the sharing lock (see openedState)
    FileIdentity identity_;
    int createdSlot_ = -1;         // the removal registered when the open created the file, or -1
    int pin_ = -1;                 // the message pin this file reads under, or -1
    std::uint64_t position_ = 0;   // the read offset, kept only while pin_ is set
};

// What copyFileData did: the bytes that reached the target, and whether a
// failure came from reading the source (else from writing the target).
struct CopyProgress {
    std::uint64_t copied = 0;
    bool readFailed = false;
};

// Copies the bytes of `from`, from its current position to its end, into
// `to` at its current position; both positions end behind the bytes copied.
// The kernel moves the bytes where it can, so they never pass through the
// process: copy_file_range between regular files (a clone of the blocks on
// file systems that share them), splice out of a pipe. Where it cannot
// (other file systems on older kernels, a terminal or socket, a target
// opened for appending) the copy goes on through `buffer` (`bufferSize`
// bytes, the caller's 64 KiB block) in reads and whole writes of one buffer.
// Results are those of that loop: a write that stores nothing fails with the
// system's error (kDiskFull when it gives none), a read with its own error
// and progress.readFailed; bytes stored before a failure stay. Under the
// IoFaults seam every copy is the read/write loop, so that File::write
// counts each block as before (IoFaults::kernelCopies keeps the kernel copy,
// each of its kernel calls counted as one write).
//
// `writeBehind`: the target will be flushed once the copy is done. The copy
// then goes in pieces of a few MiB, and the writing of each whole piece to
// the disk is started (not waited for) as soon as it is copied, so that the
// disk works while a large copy goes on and the flush has little left to
// wait for. Nothing else changes: the flush itself is still the caller's.
//
// `upTo`: the copy stops once that many bytes are copied (the rest of the
// source is left where it is, for a later copy).
enum class WriteBehind : std::uint8_t { no, yes };
inline constexpr std::uint64_t kWholeFile = ~std::uint64_t{0};
[[nodiscard]] ErrorCode copyFileData(File& from, File& to, char* buffer, std::size_t bufferSize,
                                     CopyProgress& progress, WriteBehind writeBehind = WriteBehind::no,
                                     std::uint64_t upTo = kWholeFile);

// The same start of the writing for a file written piece by piece: the
// bytes from `behind` up to the file's current position go to the disk
// (started, not waited for) once they make a whole piece of a few MiB, and
// `behind` moves past them. Only a start: errors show in the caller's
// flush, and a file with no position starts nothing.
void startWriteBehind(File& file, std::uint64_t& behind);

// Opens `name` (a system path, resolved as resolvePath does). A file that is
// created gets mode 0600 less the umask; a symbolic link at the name is never
// followed when the open creates or writes (kAccessDenied). Below a trusted
// directory (trusted.hpp) the name is opened through its held descriptor and
// no link anywhere on the way is followed (kAccessDenied); in a trusted
// directory the walk refused, nothing opens (kAccessDenied). A read-only
// open of an existing file (Access::readOnly), which writes nothing, is
// made by path as anywhere else.
// The sharing mode is enforced against every other open of the file in any
// process through fcntl open-file-description locks, never waiting; a
// conflict fails with kSharingViolation. Only regular files open: a
// directory, FIFO, device or socket fails with kAccessDenied, and the open
// never waits on one. A file created with createNew is registered for
// removal at an early end in the same step as the create (cleanup.hpp)
// until the caller registers it itself or closes it and goes on.
[[nodiscard]] ErrorCode openFile(std::string_view name, OpenAction action, OpenMode mode, File& file);

// Standard input as a read-only File of its own (the process's descriptor 0
// stays open).
[[nodiscard]] ErrorCode openStandardInput(File& file);

// Standard input read where it lies instead of copied. When standard input
// is a regular file that can be read in place (read from its first byte,
// owned by the running account or root, and openable for reading and
// writing by this account), `placeholder` (an existing file the caller
// made) stands for that file from now on: openFile of that name with
// OpenAction::openExisting opens standard input's file afresh, and
// deleteFile of the name removes the placeholder and ends the standing-in.
// Standard input is left at its end, as a copy leaves it. Returns false when
// the message must be copied.
// `placeholderExists` false: the caller made no file of that name (a free
// name), which then stands for standard input's file as for the unnamed
// copy below.
bool readStandardInputAs(std::string_view placeholder, bool placeholderExists = true);
// Removes the placeholder file of readStandardInputAs, so that a run killed
// in any way leaves nothing behind; its name still stands for standard
// input's file, as for the unnamed copy below (deleteFile then only ends
// the standing-in).
[[nodiscard]] ErrorCode removeStandardInputPlaceholder();
// Ends the standing-in of readStandardInputAs or standInForUnnamed
// (nothing when there is none).
void dropStandardInputName();

// The copy of standard input without a name, so that a run killed in any
// way leaves nothing behind: makeUnnamedFile makes an unnamed regular file
// (O_TMPFILE, mode 0600 less the umask, open for reading and writing) in
// the directory that holds the system path `beside`; kAccessDenied or
// another code where the file system has no unnamed files (the caller then
// makes a named copy). standInForUnnamed lets the name `placeholder` stand
// for that file from now on, as readStandardInputAs does for standard
// input's own file: openFile of it with OpenAction::openExisting opens the
// file afresh, and deleteFile of it only ends the standing-in (there is no
// name to remove; the file goes with its last descriptor). The copy is
// pinned (identity.hpp) once it is complete, by pinStandardInputCopy.
[[nodiscard]] ErrorCode makeUnnamedFile(std::string_view beside, File& file);
// makeUnnamedFileAs makes that file in the directory of the system path
// `name`, which is to stand for it: kFileExists when an entry of that name
// is there already (no file of the name is made, nor ever exists).
[[nodiscard]] ErrorCode makeUnnamedFileAs(std::string_view name, File& file);
// Whether the system path `name` is free to stand for such a file:
// kNoError when nothing of that name is in its directory, kFileExists when
// something is, another code when the directory cannot be looked at.
[[nodiscard]] ErrorCode checkStandInName(std::string_view name);
// An unnamed file in memory (memfd), open for reading and writing, for a
// copy of standard input small enough to be kept there; a code where the
// system has none.
[[nodiscard]] ErrorCode makeMemoryFile(File& file);
[[nodiscard]] ErrorCode standInForUnnamed(std::string_view placeholder, const File& file);
void pinStandardInputCopy();

[[nodiscard]] ErrorCode deleteFile(std::string_view name);
// Creates a directory, mode 0700 less the umask.
[[nodiscard]] ErrorCode createDirectory(std::string_view name);
// Removes an empty directory (rmdir): a directory that still holds entries
// stays (a stable code of its own), a symbolic link at the name is not
// followed (it is no directory).
[[nodiscard]] ErrorCode removeDirectory(std::string_view name);

// Flushes a directory's entries to the disk (after a file was created,
// renamed or removed in it): `name` names the directory itself.
[[nodiscard]] ErrorCode syncDirectory(std::string_view name);

// Gives the file `from` the name `to` in the same file system, never
// replacing anything: kFileExists when `to` is taken.
[[nodiscard]] ErrorCode renameNoReplace(std::string_view from, std::string_view to);

// Writes bytes to standard output as they are (usage text, fatal reports).
void writeStandardOutput(std::string_view bytes);
// Writes bytes to standard error as they are (the mail-transport reason line).
void writeStandardError(std::string_view bytes);

}  // namespace qp::platform
