// ownership.hpp - who owns a directory entry, what kind it is, and the few
// other host facts that mailbox delivery needs beyond platform.hpp.
//
// Delivery asks here before it writes into a mailbox or spool directory:
// whether the entry is a symbolic link and who owns it (a link or a mailbox
// planted by another local user is refused), which entries of MAILDIR are
// mailboxes (links never count), the host name and the wall clock for
// Maildir names, the age of a dot-lock, and a second hold on an open file so
// that an append can still be cut back after its close failed.
//
// Return convention as in platform.hpp: ErrorCode, 0 on success; out
// parameters are defined only on success. Nothing here prints or ends the
// process. Paths are system paths, resolved as platform::resolvePath does
// (the last component is never followed when it is a link).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace qp::platform {

enum class EntryKind : std::uint8_t { missing, file, directory, link, other };

struct EntryInfo {
    EntryKind kind = EntryKind::missing;
    std::uint32_t owner = 0;
    std::int64_t modified = 0;   // seconds since the epoch
};

// The entry itself, a symbolic link reported as a link (lstat). A missing
// entry is kind missing with code 0; kPathNotFound when a directory on the
// way is missing. An entry below a trusted directory the walk refused, or
// reached through a link below a trusted directory, is reported as a link:
// the system writes nothing there.
[[nodiscard]] ErrorCode inspectEntry(std::string_view name, EntryInfo& info);
// What the entry names, a link followed (stat).
[[nodiscard]] ErrorCode inspectTarget(std::string_view name, EntryInfo& info);
// The owner of an open file (fstat on its descriptor, or the fstat its open
// made), so that the check and the write are about the very same file.
[[nodiscard]] ErrorCode fileOwner(const File& file, std::uint32_t& owner);

// The account the process runs as (effective user id).
std::uint32_t runningAccount();
// Root or the running account: the owners trusted with mail.
bool isTrustedOwner(std::uint32_t owner);

// The names in `dir` (a directory) of the given kind, never a symbolic link
// and never a hidden name (starting with '.'), in byte order. A missing
// directory gives an empty list and kPathNotFound.
[[nodiscard]] ErrorCode listEntries(std::string_view dir, EntryKind kind, std::vector<std::string>& names);

// The host's name ("localhost" when it has none).
std::string hostName();

// The wall clock: seconds since the epoch and the microseconds within.
void wallClock(std::int64_t& seconds, std::uint32_t& microseconds);

// A second descriptor for an open file, kept after the file itself is
// closed, through which the file can still be cut back. Closed with the
// object.
class FileHold {
public:
    FileHold() = default;
    ~FileHold();
    FileHold(const FileHold&) = delete;
    FileHold& operator=(const FileHold&) = delete;

    [[nodiscard]] ErrorCode hold(const File& file);
    [[nodiscard]] ErrorCode truncate(std::uint64_t bytes);
    void release();

private:
    int fd_ = -1;
};

}  // namespace qp::platform
