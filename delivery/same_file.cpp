#include "delivery/same_file.hpp"

#include <vector>

#include "config/main_config.hpp"
#include "delivery/mailbox.hpp"

namespace qp {
namespace {

struct Inode {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

std::vector<Inode>& writtenMailboxes()
{
    static std::vector<Inode> written;
    return written;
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

void noteMailboxWritten(const platform::File& file)
{
    platform::FileIdentity identity;
    if (platform::fileIdentity(file, identity) != platform::kNoError) return;
    std::vector<Inode>& written = writtenMailboxes();
    for (const Inode& known : written) {
        if (known.device == identity.device && known.inode == identity.inode) return;
    }
    written.push_back(Inode{identity.device, identity.inode});
}

bool isMailboxWrittenInRun(std::string_view name)
{
    const std::vector<Inode>& written = writtenMailboxes();
    if (written.empty()) return false;
    platform::FileIdentity identity;
    if (platform::fileIdentity(name, identity) != platform::kNoError) return false;
    for (const Inode& known : written) {
        if (known.device == identity.device && known.inode == identity.inode) return true;
    }
    return false;
}

}  // namespace qp
