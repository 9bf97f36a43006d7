// The MAILDIR layout: each message a file written in tmp/ and renamed into
// new/ under seconds.M<micro>P<pid>Q<n>.<host>, always flushed (in this
// layout a message is complete when it appears); in a batch the flushes of
// several deliveries are made together (delivery/group_flush.hpp). The message's own
// envelope lines are left out of its header (delivery/envelope_filter.hpp);
// the rest is copied in the kernel.
#include "delivery/new_file.hpp"

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "platform/ownership.hpp"
#include "support/text.hpp"
#include "log/log.hpp"
#include "delivery/envelope_filter.hpp"

namespace qp {
namespace {

// "<seconds>.M<micro>P<pid>Q<n>.<host>"
bool isOwnMaildirTemp(std::string_view name)
{
    const std::size_t m = name.find(".M");
    const std::size_t p = name.find('P', m == std::string_view::npos ? 0 : m);
    const std::size_t q = name.find('Q', p == std::string_view::npos ? 0 : p);
    if (m == std::string_view::npos || p == std::string_view::npos || q == std::string_view::npos) return false;
    const std::size_t host = name.find('.', q);
    if (host == std::string_view::npos || host + 1 >= name.size()) return false;
    return allDigits(name.substr(0, m)) && allDigits(name.substr(m + 2, p - m - 2)) &&
           allDigits(name.substr(p + 1, q - p - 1)) && allDigits(name.substr(q + 1, host - q - 1));
}

// Whether this run looked through the tmp/ of `mailbox` already: a stale
// file is 36 hours old, so once per run is enough, and a batch, whose
// group holds its own files in tmp/ until it is flushed, does not look at
// each of them again with every delivery.
bool sweptThisRun(const std::string& mailbox)
{
    static std::unordered_set<std::string> swept;
    if (swept.contains(mailbox)) return true;
    if (swept.size() < 4096) swept.insert(mailbox);
    return false;
}

std::string freshName()
{
    std::int64_t seconds = 0;
    std::uint32_t micros = 0;
    platform::wallClock(seconds, micros);
    return maildirName(seconds, micros, platform::processId(), nextNameCounter(), platform::hostName());
}

class MaildirBackend final : public NewFileBackend {
public:
    explicit MaildirBackend(const Destination& destination)
        : NewFileBackend(destination), filter_(out_, EnvelopeFilter::Scope::headerBlock)
    {
    }

    void put(std::string_view bytes) override { filter_.put(bytes); }

    // Blocks go through the filter until the header is over.
    ErrorCode putRest(platform::File& from, char* block, std::size_t blockSize,
                      platform::CopyProgress& progress) override
    {
        progress = platform::CopyProgress{};
        while (!filter_.passing()) {
            ErrorCode rc = platform::kNoError;
            if (!putNextBlock(*this, from, block, blockSize, progress, rc)) return rc;
        }
        platform::CopyProgress kernel;
        const ErrorCode rc = out_.copyRest(from, block, blockSize, kernel, to_.durable);
        progress.copied += kernel.copied;
        progress.readFailed = kernel.readFailed;
        return rc;
    }

    std::string destinationShown() const override
    {
        return to_.path.str() + "new" + separatorOf(to_.path.view()) + std::string(kUniquePart);
    }

private:
    bool prepare(Str255& refusal) override;
    const platform::Directory& writtenIn() const override { return tmpDir_; }
    const platform::Directory& publishedIn() const override { return newDir_; }
    std::string writtenInPath() const override { return home() + "tmp" + separatorOf(home()); }
    std::string publishedInPath() const override { return home() + "new" + separatorOf(home()); }
    // tmp/ holds only files being written: it is looked through at the first
    // delivery of the run into the mailbox. How many went is of no use here.
    void sweep() override
    {
        if (!sweptThisRun(tmpDir_.path())) (void)tmpDir_.removeStaleFiles(isOwnMaildirTemp, kStaleTempSeconds);
    }
    std::string temporaryLeaf() override { return stem_ = freshName(); }
    std::string finalLeaf(int attempt) override
    {
        if (attempt > 0) stem_ = freshName();
        return stem_;
    }
    bool durable() const override { return true; }
    LeafMaker groupLeaf() const override { return freshName; }
    void end() override { filter_.finish(); }

    EnvelopeFilter filter_;
    platform::Directory tmpDir_;
    platform::Directory newDir_;
    std::string stem_;   // the name in tmp/ and new/
};

bool MaildirBackend::prepare(Str255& refusal)
{
    // tmp/ and new/ usually exist: they are opened first, and the three
    // subdirectories are made only when one of them is missing.
    for (const bool afterMaking : {false, true}) {
        bool missing = false;
        for (const auto& [sub, handle] : {std::pair{"tmp", &tmpDir_}, std::pair{"new", &newDir_}}) {
            platform::DirectoryLink link = platform::DirectoryLink::none;
            platform::clearTrustRefusal();
            const ErrorCode rc = handle->openIn(home_, sub, link);
            if (link == platform::DirectoryLink::foreign) {
                refusal = refusalText(home() + sub, refusalReason(kForeignLink));
                return false;
            }
            if (rc == platform::kPathNotFound && !afterMaking) {
                missing = true;
                continue;
            }
            if (rc == platform::kPathNotFound) fatalError("Invalid path: " + to_.path.str());
            if (rc != platform::kNoError) fatalIoError("Cannot open file " + home() + sub, rc);
        }
        if (!missing) return true;
        bool made = false;
        for (const char* sub : {"tmp", "new", "cur"}) made = home_.createDirectoryIn(sub) == platform::kNoError || made;
        if (made) checkIo("", home_.sync());
    }
    return true;
}

}  // namespace

std::unique_ptr<MailboxBackend> makeMaildirBackend(const Destination& destination)
{
    return std::make_unique<MaildirBackend>(destination);
}

}  // namespace qp
