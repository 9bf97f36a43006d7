// The MBOX layout: one Unix mbox file per user, locked with fcntl and then
// with its dot-lock (delivery/dot_lock.hpp), each message framed by the
// mbox filter (delivery/mbox_filter.hpp) behind the line ends the mailbox
// lacks. Every byte goes through the filter: nothing is copied in the
// kernel.
#include "delivery/append_file.hpp"

#include <string_view>

#include "delivery/dot_lock.hpp"
#include "delivery/mbox_filter.hpp"

namespace qp {
namespace {

class MboxBackend final : public AppendBackend {
public:
    explicit MboxBackend(const Destination& destination) : AppendBackend(destination), filter_(out_) {}

    void put(std::string_view bytes) override { filter_.put(bytes); }

    // putRest is MessageSink's: block by block through put.

private:
    bool readsTail() const override { return true; }

    // The dot-lock is taken after the fcntl lock, as mbox readers take theirs.
    void begin() override
    {
        const ErrorCode rc = lock_.take(to_.path.str());
        if (rc != platform::kNoError) fail("Cannot open file " + DotLock::nameFor(to_.path.view()), rc);
        filter_.begin(tail(), mboxFromLine(to_.sender.view(), platform::localDateTime()));
    }
    void end() override { filter_.finish(); }
    void release() override { lock_.release(); }

    MboxFilter filter_;
    DotLock lock_;
};

}  // namespace

std::unique_ptr<MailboxBackend> makeMboxBackend(const Destination& destination)
{
    return std::make_unique<MboxBackend>(destination);
}

}  // namespace qp
