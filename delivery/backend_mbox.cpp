// The MBOX layout: one Unix mbox file per user, locked with fcntl and then
// with its dot-lock (delivery/dot_lock.hpp), each message framed by the
// mbox filter (delivery/mbox_filter.hpp) behind the line ends the mailbox
// lacks. Every byte goes through the filter: nothing is copied in the
// kernel.
#include "delivery/append_file.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "delivery/dot_lock.hpp"
#include "delivery/mbox_filter.hpp"

namespace qp {
namespace {

// How often the copy looks whether a piece is ready to be written behind.
constexpr std::uint64_t kWriteBehindLook = std::uint64_t{4} << 20;
constexpr std::size_t kLargeBlockBytes = std::size_t{1} << 20;

class MboxBackend final : public AppendBackend {
public:
    explicit MboxBackend(const Destination& destination) : AppendBackend(destination), filter_(out_) {}

    void put(std::string_view bytes) override { filter_.put(bytes); }

    // Block by block through put; a mailbox that is flushed at the end has
    // the writing of each few MiB started as soon as they are written, so
    // that the disk works while a large message is still being copied.
    ErrorCode putRest(platform::File& from, char* block, std::size_t blockSize,
                      platform::CopyProgress& progress) override
    {
        progress = platform::CopyProgress{};
        std::uint64_t behind = startSize_;
        std::uint64_t sinceLook = 0;
        ErrorCode rc = platform::kNoError;
        while (putNextBlock(*this, from, block, blockSize, progress, rc)) {
            // A message longer than the caller's block goes on through a
            // larger one of its own: a fixed size, whatever the message's,
            // with a sixteenth of the reads and writes.
            if (blockSize < kLargeBlockBytes && progress.copied == blockSize) {
                large_ = std::make_unique_for_overwrite<char[]>(kLargeBlockBytes);
                block = large_.get();
                blockSize = kLargeBlockBytes;
            }
            if (!to_.durable || progress.copied - sinceLook < kWriteBehindLook) continue;
            sinceLook = progress.copied;
            out_.flush();
            platform::startWriteBehind(file_, behind);
        }
        return rc;
    }

private:
    bool readsTail() const override { return true; }

    // The envelope line, dated when the delivery starts, is made before the
    // mailbox is locked: the local time costs a look at the time zone, which
    // every other writer of the mailbox would otherwise wait for.
    void beforeOpen() override { fromLine_ = mboxFromLine(to_.sender.view(), platform::localDateTime()); }

    // The dot-lock is taken after the fcntl lock, as mbox readers take theirs.
    void begin() override
    {
        const ErrorCode rc = lock_.take(to_.path.str());
        if (rc != platform::kNoError) fail("Cannot open file " + DotLock::nameFor(to_.path.view()), rc);
        filter_.begin(tail(), fromLine_);
    }
    void end() override { filter_.finish(); }
    void release() override { lock_.release(); }

    MboxFilter filter_;
    DotLock lock_;
    std::unique_ptr<char[]> large_;
    std::string fromLine_;
};

}  // namespace

std::unique_ptr<MailboxBackend> makeMboxBackend(const Destination& destination)
{
    return std::make_unique<MboxBackend>(destination);
}

}  // namespace qp
