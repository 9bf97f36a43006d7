// Message files: one file per message in a directory, named by a random
// number of up to eight digits and the extension (".MSG", or ".IDX" for
// the spool drop's index files). OS2POPS, WEASEL and the spool drop write
// them. The file is written as ".qp<pid>-<n><extension>.tmp" beside its
// final place; the message goes byte for byte behind its envelope line,
// copied in the kernel.
#include "delivery/new_file.hpp"

#include <string>
#include <string_view>

#include "support/system.hpp"
#include "compose/time_stamps.hpp"

namespace qp {
namespace {

constexpr std::uint32_t kUniqueNameRange = 100000000;
// A message-file directory holds every message of the mailbox, so it is
// looked through for stale temporaries at one delivery in this many (a
// full read of the directory each time is what large mailboxes cannot
// afford).
constexpr std::uint32_t kSweepOneIn = 512;

// ".qp<pid>-<n><extension>.tmp"
bool isOwnHiddenTemp(std::string_view name)
{
    if (!name.starts_with(".qp") || !name.ends_with(".tmp")) return false;
    name = name.substr(3, name.size() - 7);
    const std::size_t dash = name.find('-');
    const std::size_t dot = name.find('.');
    if (dash == std::string_view::npos || dot == std::string_view::npos || dot < dash) return false;
    return allDigits(name.substr(0, dash)) && allDigits(name.substr(dash + 1, dot - dash - 1));
}

class MessageFilesBackend final : public NewFileBackend {
public:
    using NewFileBackend::NewFileBackend;

    void put(std::string_view bytes) override { out_.write(bytes); }

    ErrorCode putRest(platform::File& from, char* block, std::size_t blockSize,
                      platform::CopyProgress& progress) override
    {
        return out_.copyRest(from, block, blockSize, progress, to_.durable);
    }

    std::string destinationShown() const override
    {
        return to_.path.str() + std::string(kUniquePart) + std::string(to_.extension);
    }

private:
    void sweep() override
    {
        // How many went is of no use here; a file that cannot go waits for
        // a later sweep.
        if (randomBelow(kSweepOneIn) == 0) (void)home_.removeStaleFiles(isOwnHiddenTemp, kStaleTempSeconds);
    }
    std::string temporaryLeaf() override
    {
        return ".qp" + std::to_string(platform::processId()) + "-" + std::to_string(nextNameCounter()) +
               std::string(to_.extension) + ".tmp";
    }
    std::string finalLeaf(int /*attempt*/) override
    {
        return std::to_string(randomBelow(kUniqueNameRange)) + std::string(to_.extension);
    }
    void begin() override
    {
        if (to_.envelope) put(envelopeFromLine().view());
    }
};

}  // namespace

std::unique_ptr<MailboxBackend> makeMessageFilesBackend(const Destination& destination)
{
    return std::make_unique<MessageFilesBackend>(destination);
}

}  // namespace qp
