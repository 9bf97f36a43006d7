// directory.hpp - a directory opened once, and the files of a delivery
// made, renamed, removed and flushed through its descriptor.
//
// A directory that delivery writes into is opened once and every file in it
// is then created, renamed, removed and flushed through that descriptor, so
// the directory that was checked is the directory that is written, even when
// its name is swapped for a link in between.
//
// Called by delivery/ (mailbox and spool directories). Return convention
// as in files.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "platform/files.hpp"

namespace qp::platform {

// What stood at a directory's name when it was opened.
enum class DirectoryLink : std::uint8_t {
    none,      // the directory itself
    trusted,   // a symbolic link owned by root or the running account: its target was opened
    foreign,   // a symbolic link owned by anyone else: not opened
};

// A move-only open directory (close-on-exec; opened for reading where the
// account may read it, else O_PATH: opening it needs no read permission,
// as creating a file by path needs none).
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
    // whose target is opened. The directory is reached as a trusted path
    // (trusted.hpp): below a registered trusted directory through its held
    // descriptor and no link but the last component's, elsewhere by the
    // trusted walk from the root. A foreign link, or a path the walk
    // refuses, fails with kAccessDenied and `link` foreign (the reason is
    // lastTrustRefusal's); a missing directory (or a file at the name) with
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
    // that was killed before it could clean up): only a regular file with
    // one link, owned by the running account; links, hard links, other
    // accounts' files and other kinds of entry are never touched. Gives the
    // number removed.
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
    // The descriptor to list the directory through: fd_ itself when it
    // was opened for reading (`own` false), else one of its own.
    int listingDescriptor(bool& own) const;

    int fd_ = -1;
    bool readable_ = false;        // fd_ was opened for reading, not O_PATH
    mutable bool listed_ = false;  // fd_ was read from: a listing starts by rewinding
    std::string path_;
};

}  // namespace qp::platform
