// The POP3D layout: one file per user; a message appended to a mailbox that
// is not empty is preceded by CR LF CR LF, and the message goes byte for
// byte behind its envelope line, copied in the kernel.
#include "delivery/append_file.hpp"

#include <string_view>

#include "compose/time_stamps.hpp"

namespace qp {
namespace {

constexpr std::string_view kSeparator = "\r\n\r\n";

class Pop3dBackend final : public AppendBackend {
public:
    using AppendBackend::AppendBackend;

    void put(std::string_view bytes) override { out_.write(bytes); }

    ErrorCode putRest(platform::File& from, char* block, std::size_t blockSize,
                      platform::CopyProgress& progress) override
    {
        return out_.copyRest(from, block, blockSize, progress, to_.durable);
    }

private:
    void begin() override
    {
        if (startSize_ != 0) put(kSeparator);
        if (to_.envelope) put(envelopeFromLine().view());
    }
};

}  // namespace

std::unique_ptr<MailboxBackend> makePop3dBackend(const Destination& destination)
{
    return std::make_unique<Pop3dBackend>(destination);
}

}  // namespace qp
