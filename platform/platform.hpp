// platform.hpp - the operating-system services of Quillpost, built on POSIX.
//
// This folder is the only code that calls POSIX file, process or semaphore
// functions. Everything above it speaks in the system's own terms: paths as
// the user wrote them (either separator, an optional drive prefix, any letter
// case), open actions with access and sharing modes, and the system's error
// numbers.
//
// Return convention: I/O operations return an ErrorCode, 0 on success. An
// out-parameter is defined only when the call succeeded. Nothing here prints
// or ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qp::platform {

// ---------------------------------------------------------------------------
// Error codes

using ErrorCode = std::uint32_t;

inline constexpr ErrorCode kNoError = 0;
inline constexpr ErrorCode kFileNotFound = 2;      // the file is missing, its directory exists
inline constexpr ErrorCode kPathNotFound = 3;      // a directory on the way is missing
inline constexpr ErrorCode kAccessDenied = 5;
inline constexpr ErrorCode kSharingViolation = 32;
inline constexpr ErrorCode kNoMoreFiles = 18;      // a directory search has no further entry
inline constexpr ErrorCode kFileExists = 80;
inline constexpr ErrorCode kDiskFull = 112;
inline constexpr ErrorCode kNotExecutable = 193;
inline constexpr ErrorCode kNotOwner = 288;        // releasing a mutex semaphore that is not owned
inline constexpr ErrorCode kTimeout = 640;         // a semaphore request timed out

// The one translation of a host errno value into the system's error numbers.
// Conditions without a number of their own get a stable positive number.
ErrorCode errorFromErrno(int hostErrno);

// The platform's short explanation of an error code, ending in CR LF; empty
// when the code has no text of its own.
std::string_view errorText(ErrorCode code);

// ---------------------------------------------------------------------------
// Paths

// The host path for a system path: every '\' becomes '/', a leading drive
// prefix ("c:") is dropped. No lookup is made.
std::string hostPath(std::string_view systemPath);

// The host path for a system path with every existing component resolved
// regardless of ASCII letter case: a component that exists as written is kept
// (no directory scan); otherwise the first entry of its directory, in byte
// order, that equals it ignoring case is used. Components that do not exist
// are kept as written, so a new file is created with the case given inside
// the resolved existing parent. What a search found is remembered for the
// rest of the run and used again while the exact name is still missing and
// the entry found still exists (no second scan); a name recorded with
// useCallerSpelling resolves to the caller's file.
std::string resolvePath(std::string_view systemPath);

// Names the caller wrote (a message file or pattern, a list file, the -w
// files) are shown upper-cased but looked up in the caller's own spelling
// first. useCallerSpelling records, for the rest of the run (or until
// dropCallerSpelling), that the system path `shown` stands for the file that
// `typed` resolves to, so that every later use of `shown` (open, delete)
// reaches that file without another search. Nothing is recorded when the
// two differ other than in ASCII case, or when `typed` names no existing
// entry: `shown` is then resolved as usual. Deleting the file through its
// name drops the record.
void useCallerSpelling(std::string_view shown, std::string_view typed);
void dropCallerSpelling(std::string_view shown);

// ---------------------------------------------------------------------------
// Files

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
    // open made no such look (a file it created, standard input, a file
    // opened in a Directory, a lock that needed a second description).
    bool openedState(std::uint64_t& size, std::uint32_t& owner) const;

    // The descriptor, for the platform's own use (clean-up registrations).
    int descriptor() const { return fd_; }

private:
    friend ErrorCode openFile(std::string_view, OpenAction, OpenMode, File&);
    friend ErrorCode openStandardInput(File&);
    friend ErrorCode openLogFile(std::string_view, File&);
    friend class Directory;
    File(int fd, int lockFd) : fd_(fd), lockFd_(lockFd) {}
    void closeDescriptors();
    int fd_ = -1;
    int lockFd_ = -1;   // a second description of the file that holds the sharing lock, when fd_ cannot
    bool stateKnown_ = false;   // openedSize_ and openedOwner_ are set (see openedState)
    std::uint32_t openedOwner_ = 0;
    std::uint64_t openedSize_ = 0;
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
enum class WriteBehind : std::uint8_t { no, yes };
[[nodiscard]] ErrorCode copyFileData(File& from, File& to, char* buffer, std::size_t bufferSize,
                                     CopyProgress& progress, WriteBehind writeBehind = WriteBehind::no);

// Opens `name` (a system path, resolved as resolvePath does). A file that is
// created gets mode 0600 less the umask; a symbolic link at the name is never
// followed when the open creates or writes (kAccessDenied). The sharing
// mode is enforced against every other open of the file in any process
// through fcntl open-file-description locks, never waiting; a conflict fails
// with kSharingViolation. Only regular files open: a directory, FIFO, device
// or socket fails with kAccessDenied, and the open never waits on one.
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
bool readStandardInputAs(std::string_view placeholder);
// Ends the standing-in of readStandardInputAs (nothing when there is none).
void dropStandardInputName();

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

// ---------------------------------------------------------------------------
// Directory handles
//
// A directory that delivery writes into is opened once and every file in it
// is then created, renamed, removed and flushed through that descriptor, so
// the directory that was checked is the directory that is written, even when
// its name is swapped for a link in between.

// What stood at a directory's name when it was opened.
enum class DirectoryLink : std::uint8_t {
    none,      // the directory itself
    trusted,   // a symbolic link owned by root or the running account: its target was opened
    foreign,   // a symbolic link owned by anyone else: not opened
};

// A move-only open directory (O_PATH, close-on-exec: opening it needs no
// read permission, as creating a file by path needs none).
class Directory {
public:
    Directory() = default;
    ~Directory();
    Directory(Directory&& other) noexcept;
    Directory& operator=(Directory&& other) noexcept;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    // Opens the directory `name` (a system path, resolved as resolvePath
    // does; a trailing separator is allowed) without following a symbolic
    // link at its name, except one owned by root or the running account,
    // whose target is opened. A foreign link fails with kAccessDenied and
    // `link` foreign; a missing directory (or a file at the name) with
    // kPathNotFound.
    [[nodiscard]] ErrorCode open(std::string_view name, DirectoryLink& link);
    // The same for the entry `name` of `parent`, used as spelled.
    [[nodiscard]] ErrorCode openIn(const Directory& parent, std::string_view name, DirectoryLink& link);
    // Another handle on the same directory.
    [[nodiscard]] ErrorCode duplicate(Directory& copy) const;
    bool isOpen() const { return fd_ >= 0; }
    void close();

    // The owner of the directory opened (fstat on the descriptor).
    [[nodiscard]] ErrorCode owner(std::uint32_t& owner) const;
    // Creates the subdirectory `name`, mode 0700 less the umask.
    [[nodiscard]] ErrorCode createDirectoryIn(std::string_view name) const;
    // openFile for the entry `name` of this directory, with the same links
    // refused, modes, sharing locks and regular-file rule. A name not
    // nameAsSpelled that is missing as written is looked up ignoring ASCII
    // case (the first match in byte order) before it is created as spelled.
    [[nodiscard]] ErrorCode openFileIn(std::string_view name, OpenAction action, OpenMode mode, File& file) const;
    // Gives the entry `from` the name `toName` in directory `to` (same file
    // system), never replacing anything: kFileExists when it is taken.
    [[nodiscard]] ErrorCode renameIn(std::string_view from, const Directory& to, std::string_view toName) const;
    // Whether the entry `name` exists, as written or in another letter case.
    bool hasEntry(std::string_view name) const;
    // Removes the regular files of this directory whose name `ours` accepts
    // and that were last changed more than `seconds` ago (left by a writer
    // that was killed before it could clean up); links and other kinds of
    // entry are never touched. Gives the number removed.
    std::size_t removeStaleFiles(bool (*ours)(std::string_view name), std::int64_t seconds) const;
    // Removes the file `name` of this directory.
    [[nodiscard]] ErrorCode removeIn(std::string_view name) const;
    // Flushes the directory's entries to the disk.
    [[nodiscard]] ErrorCode sync() const;

    // The host path the directory was opened by (for the test seams' record
    // of flushes; texts keep the system path).
    const std::string& path() const { return path_; }
    int descriptor() const { return fd_; }

private:
    int fd_ = -1;
    std::string path_;
};

// Removes the file `name` of `directory` at an early end (unlinkat through
// the directory's descriptor, which must stay open while registered).
int addRemovalInOnFailure(const Directory& directory, std::string_view name);

// Writes bytes to standard output as they are (usage text, fatal reports).
void writeStandardOutput(std::string_view bytes);
// Writes bytes to standard error as they are (the mail-transport reason line).
void writeStandardError(std::string_view bytes);

// ---------------------------------------------------------------------------
// Directory search

enum class SearchKind : std::uint8_t {
    files,         // regular files (a symbolic link counts as what it points to)
    directories,   // directories other than "." and ".."
};

// One directory search: wildcards '*' and '?' in the last component of the
// pattern, matched ignoring ASCII case ("*.*" matches every name); names that
// begin with '.' are hidden and never match. Names come without their
// directory, in byte order.
class DirectorySearch {
public:
    DirectorySearch() = default;
    DirectorySearch(DirectorySearch&&) noexcept = default;
    DirectorySearch& operator=(DirectorySearch&&) noexcept = default;

    // Starts the search; kFileNotFound (or kPathNotFound) when nothing matches.
    [[nodiscard]] ErrorCode first(std::string_view pattern, SearchKind kind, std::string& name);
    // The next name; kNoMoreFiles when the search is exhausted.
    [[nodiscard]] ErrorCode next(std::string& name);
    bool isOpen() const { return open_; }
    void close();

private:
    std::vector<std::string> names_;
    std::size_t nextIndex_ = 0;
    bool open_ = false;
};

// ---------------------------------------------------------------------------
// Processes and environment

// Starts `program` with the argument words and waits for it. The child
// inherits the environment and gets no descriptor of ours. When the program's
// file name is CMD.EXE or CMD (any case, any directory) the words "/C" program
// args... are carried out here: the program is looked up in the current
// directory and then along PATH when its name has no separator, a file that
// cannot be executed directly runs as a /bin/sh script, and a program that
// cannot be started gives exit code 1.
// Any other program is started as the path given (relative to the current
// directory, no PATH lookup). A child ended by a signal reports 128 + the
// signal number.
// Returns 0 with `exitCode` set when the program ran, else the start's error
// (kFileNotFound when the program file is missing).
[[nodiscard]] ErrorCode startProgram(std::string_view program, const std::vector<std::string>& words,
                                     std::uint32_t& exitCode);

// The value of an environment variable, the name matched ignoring ASCII case
// (an exact match wins). False when it is not set.
bool environmentValue(std::string_view name, std::string& value);

// The full path of the running executable (from /proc/self/exe).
std::string executablePath();

std::uint32_t processId();

// ---------------------------------------------------------------------------
// Time

struct DateTime {
    int year = 0;
    int month = 0;     // 1..12
    int day = 0;       // 1..31
    int weekday = 0;   // 0 = Sunday
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    int hundredths = 0;
    int utcOffsetMinutes = 0;   // the local zone's offset from UTC at that moment, east positive
};

DateTime localDateTime();
// The local date and time of a given moment (seconds since 1970, UTC).
DateTime localDateTimeAt(std::int64_t secondsSinceEpoch);
void sleepMilliseconds(std::uint32_t milliseconds);
std::uint32_t millisecondCounter();

// ---------------------------------------------------------------------------
// Semaphores

// The log file is its own mutex semaphore ("\SEM32\Quillpost\Log"): no
// file in /tmp or any other shared directory is involved.
//
// Opens the log file `name` for appending (O_APPEND): write-only, never
// through a symbolic link, created with mode 0600 less the umask when
// missing, and only when it is a regular file (a FIFO or device at the name
// is refused with kAccessDenied without waiting on it). No sharing lock is
// taken by the open itself.
[[nodiscard]] ErrorCode openLogFile(std::string_view name, File& file);
// Takes an open-file-description write lock on the whole of `file`, polling
// until `timeoutMs` has passed (kTimeout then). The kernel releases the lock
// when the file is closed or its holder dies.
[[nodiscard]] ErrorCode lockWholeFile(File& file, std::uint32_t timeoutMs);

// Opens the named event semaphore (never creates it), posts it and closes it.
// "\SEM32\NEWMAIL" is the POSIX semaphore "/SEM32.NEWMAIL".
[[nodiscard]] ErrorCode postEventSemaphore(std::string_view name);

// The POSIX name for an event semaphore name (exposed for tests).
std::string eventSemaphoreName(std::string_view name);

// ---------------------------------------------------------------------------
// Clean-up on an early end
//
// What a run has made and not yet handed over (a working copy, the copy of
// standard input, a half-written message file, an append in progress) is
// registered here, and every early end undoes it: the fatal path calls
// runCleanup, and SIGTERM, SIGINT, SIGHUP and SIGXFSZ run it from their
// handler (with async-signal-safe calls only) before the process dies of the
// signal. SIGKILL cannot be caught: a kill -9 during an append leaves the
// bytes written so far, as with every mbox-style writer.
//
// Slots are handed out and given back by the registering code; a full table
// (kCleanupSlots) gives -1, and the action is then simply not registered.

inline constexpr int kCleanupSlots = 64;

// Removes the file `name` at an early end. The path is resolved now.
int addRemovalOnFailure(std::string_view name);
// Cuts `file` back to `bytes` at an early end (the file must stay open while
// registered).
int addTruncationOnFailure(const File& file, std::uint64_t bytes);
// Forgets a registration (the file was handed over or already undone).
void dropCleanup(int slot);
// Forgets the removal registered for the file `name` (it is complete and
// handed over). deleteFile does this itself.
void keepOnFailure(std::string_view name);
// Carries out every registered action once and forgets them.
void runCleanup();
// Installs the handlers for SIGTERM, SIGINT, SIGHUP and SIGXFSZ (once). A
// handled signal runs the clean-up and then ends the process by that signal.
void installTerminationHandlers();

// Holds the termination signals back while it lives, so that a step made of
// two calls (create a file, register its removal) is never cut in between;
// a signal that arrives meanwhile is handled when the (outermost) guard
// goes. Once installTerminationHandlers has run, the handler itself holds
// the signal back and the guard costs no system call; before, it blocks
// the signals. Nothing inside a guard may wait for a signal.
class TerminationSignalsHeld {
public:
    TerminationSignalsHeld();
    ~TerminationSignalsHeld();
    TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
    TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;

private:
    alignas(8) unsigned char saved_[128];   // the previous signal mask (a sigset_t)
};

// ---------------------------------------------------------------------------
// Fault injection for tests: writes and flushes that fail on demand, and a
// record of every flush. Never set outside tests.

struct IoFaults {
    // File::write calls are counted from 1 after setIoFaults; the call whose
    // number is `failWriteAt` (0 = never) stores nothing and fails with
    // `writeError`, and so does every later one when `failLaterWrites`.
    std::uint64_t failWriteAt = 0;
    ErrorCode writeError = kDiskFull;
    bool failLaterWrites = true;
    // File::sync and syncDirectory fail with this code (0 = they work).
    ErrorCode syncError = kNoError;
    // Called with the host path of every file or directory flushed.
    void (*onSync)(const std::string& hostPath) = nullptr;
    // When not empty, only writes to a file whose host path ends with this
    // text (a name, or a whole path) are counted and failed: "fail the n-th
    // write of that file".
    std::string writePathSuffix;
    // copyFileData keeps its in-kernel copy while faults are installed; each
    // of its kernel calls counts as one write (a failing one moves nothing).
    bool kernelCopies = false;
};
// Installs `faults` (copied; null removes them) and restarts the counting.
void setIoFaults(const IoFaults* faults);

// ---------------------------------------------------------------------------
// Shared by the platform's own source files; not for use above this folder.

namespace detail {

// errorFromErrno, with "not found" told apart for a host path: kFileNotFound
// when its directory exists, kPathNotFound when it does not.
ErrorCode errorForPath(int hostErrno, const std::string& hostPath);

// Keeps a descriptor just opened (not created) only when it is a regular
// file: `fd`, or -1 with `error` set and the descriptor closed. The
// O_NONBLOCK of the open stays (it has no effect on a regular file; see
// files.cpp).
int keepRegularFile(int fd, ErrorCode& error);

// Byte comparison with ASCII letters folded to one case.
bool equalIgnoringCase(std::string_view a, std::string_view b);

// The resolved directory of `systemPath` joined with its last component as
// spelled (see OpenMode::nameAsSpelled).
std::string resolveParent(std::string_view systemPath);
// For the calls that try a name as written before resolving it (an exact hit
// is what resolution would give, so a missing name is the only case that
// needs the resolution): sets `host` to the host path of `systemPath` and
// tells whether it may be tried so, which it may not when a caller spelling
// stands for the name (for its directory, with `directoryOnly`: the last
// component is used as spelled).
bool asWrittenCandidate(std::string_view systemPath, bool directoryOnly, std::string& host);
// Forgets the caller spellings that lead to exactly this host path.
void forgetSpellingOf(const std::string& hostPath);
// Opens a host path with the given open(2) flags (O_NONBLOCK, O_CLOEXEC and
// O_NOCTTY are added), keeping it only when it is a regular file: -1 with
// `error` set otherwise (kAccessDenied for anything that is not a regular
// file or is a link under O_NOFOLLOW). Created files get 0600 less the umask.
int openRegularFile(const std::string& path, int flags, ErrorCode& error);
// The path to open for `systemPath` when it is the placeholder standing
// for standard input (readStandardInputAs), else nullptr.
const std::string* standardInputPathFor(std::string_view systemPath);
// When `systemPath` names the file that openFile created last (createNew),
// moves the host path it was created under into `path` and forgets it: the
// removal registered right after the creation needs no second lookup.
bool takeCreatedPath(std::string_view systemPath, std::string& path);
// Forgets a removal registered for exactly this host path.
void forgetRemovalOf(const std::string& hostPath);
// The sharing lock of openFile on an open descriptor (see OpenMode).
ErrorCode takeSharingLock(int fd, OpenMode mode, int& lockFd);
// The flush seam of the tests for a directory or file about to be flushed.
ErrorCode syncFaultFor(const std::string& hostPath);

}  // namespace detail

}  // namespace qp::platform

// ---------------------------------------------------------------------------
// File identity
//
// What tells one state of a file from another without reading it: the file
// system and inode (the same file), its size, and its modification and
// status-change times to the nanosecond. Every write, truncation, rename
// over it, chmod or link count change moves the status-change time, which
// no caller can set back; a file rewritten within one tick of the file
// system's clock may still show the same times, so callers that keep a
// copy of a file trust it only when its change time lies well before the
// moment they read it.

namespace qp::platform {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;

    bool operator==(const FileIdentity&) const = default;
    // The status-change time in nanoseconds since 1970.
    std::int64_t changedAt() const { return changedSeconds * 1'000'000'000 + changedNanoseconds; }
};

// The identity of the regular file `name` (a system path, reached as
// openFile reaches it: the name as written first, resolved only when it is
// missing so), with one stat in the common case. Anything that is not a
// regular file gives kAccessDenied, as openFile does.
[[nodiscard]] ErrorCode fileIdentity(std::string_view name, FileIdentity& identity);
// The identity of an open file (fstat on its descriptor).
[[nodiscard]] ErrorCode fileIdentity(const File& file, FileIdentity& identity);

// The wall clock that file times are taken from, in nanoseconds since 1970.
std::int64_t wallClockNanoseconds();

}  // namespace qp::platform
