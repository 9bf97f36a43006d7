#include "delivery/same_file.hpp"

#include <string>
#include <vector>

#include "config/main_config.hpp"
#include "delivery/mailbox.hpp"

namespace qp {
namespace {

struct WrittenMailbox {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string path;
};

std::vector<WrittenMailbox>& writtenMailboxes()
{
    static std::vector<WrittenMailbox> written;
    return written;
}

bool sameInode(const WrittenMailbox& known, const platform::FileIdentity& identity)
{
    return known.device == identity.device && known.inode == identity.inode;
}

// The identity of the file a read of `name` gets: opened as the delivery
// opens it, so that a name standing for standard input's file (read in
// place) gives that file. A read-only open that denies nothing takes no
// lock and so meets none.
bool readIdentity(std::string_view name, platform::FileIdentity& identity)
{
    platform::File file;
    const platform::OpenMode mode{platform::Access::readOnly, platform::Share::denyNone};
    if (platform::openFile(name, platform::OpenAction::openExisting, mode, file) != platform::kNoError) return false;
    const bool known = platform::fileIdentity(file, identity) == platform::kNoError;
    // Opened only to be looked at: its close loses nothing.
    (void)file.close();
    return known;
}

}  // namespace

bool sourceIsMailboxOf(const Str255& user, const Str255& source)
{
    const Storage storage = layoutOf(mainConfig().pop3Type).storage;
    if (storage != Storage::pop3d && storage != Storage::mbox) return false;
    if (source.empty() || !mailboxPathFits(user)) return false;
    platform::FileIdentity mailbox;
    if (platform::fileIdentity(mailboxPath(user).view(), mailbox) != platform::kNoError) return false;
    platform::FileIdentity message;
    return readIdentity(source.view(), message) && message.sameFile(mailbox);
}

void noteMailboxWritten(const platform::File& file, const Str255& path)
{
    platform::FileIdentity identity;
    if (platform::fileIdentity(file, identity) != platform::kNoError) return;
    std::vector<WrittenMailbox>& written = writtenMailboxes();
    for (const WrittenMailbox& known : written) {
        if (sameInode(known, identity) && known.path == path.view()) return;
    }
    written.push_back(WrittenMailbox{identity.device, identity.inode, path.str()});
}

bool isMailboxWrittenInRun(std::string_view name)
{
    const std::vector<WrittenMailbox>& written = writtenMailboxes();
    if (written.empty()) return false;
    platform::FileIdentity identity;
    if (platform::fileIdentity(name, identity) != platform::kNoError) return false;
    for (const WrittenMailbox& known : written) {
        if (!sameInode(known, identity)) continue;
        // Still that mailbox: a mailbox removed since may have left its
        // inode number to a new file, which is no mailbox.
        platform::FileIdentity now;
        if (platform::fileIdentity(known.path, now) == platform::kNoError && now.sameFile(identity)) return true;
    }
    return false;
}

}  // namespace qp
