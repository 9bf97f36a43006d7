#include "platform/filesystem_kind.hpp"

#include <sys/vfs.h>

#include <array>
#include <cerrno>

namespace qp::platform {

namespace {

// The magic numbers of <linux/magic.h>, written out so that the list is
// plain to read: ext2, ext3 and ext4 share one.
constexpr std::array<std::uint64_t, 4> kWholeAppend = {
    0xEF53,       // ext4
    0x58465342,   // xfs
    0x9123683E,   // btrfs
    0x01021994,   // tmpfs
};

}  // namespace

AppendKind appendKindOfMagic(std::uint64_t magic)
{
    for (const std::uint64_t known : kWholeAppend) {
        if (magic == known) return AppendKind::whole;
    }
    return AppendKind::unreliable;
}

AppendKind appendKindOf(const File& file)
{
    struct statfs info {};
    int rc = 0;
    do {
        rc = ::fstatfs(file.descriptor(), &info);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return AppendKind::unreliable;
    // f_type is signed on some ABIs: the magic is its 32-bit pattern.
    return appendKindOfMagic(static_cast<std::uint32_t>(info.f_type));
}

}  // namespace qp::platform
