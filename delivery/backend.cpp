#include "delivery/backend.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/test_seams.hpp"
#include "support/text.hpp"
#include "log/log.hpp"

namespace qp {
namespace {

constexpr std::size_t kBlockBytes = 65536;

const platform::Directory& noDirectory()
{
    static const platform::Directory none;
    return none;
}

}  // namespace

std::unique_ptr<MailboxBackend> makeBackend(const Destination& destination)
{
    switch (destination.storage) {
    case Storage::pop3d:
        return makePop3dBackend(destination);
    case Storage::mbox:
        return makeMboxBackend(destination);
    case Storage::messageFiles:
        return makeMessageFilesBackend(destination);
    case Storage::maildir:
        return makeMaildirBackend(destination);
    }
    // Only a value outside the enumeration gets here: a programming error.
    platform::writeStandardError("panic: no backend for storage kind " +
                                 std::to_string(static_cast<int>(destination.storage)) + "\n");
    std::abort();
}

ErrorCode MailboxBackend::useDirectory(const platform::Directory& /*directory*/)
{
    return platform::kAccessDenied;
}

const platform::Directory& MailboxBackend::directory() const
{
    return noDirectory();
}

const std::string& MailboxBackend::fileNameInDirectory() const
{
    static const std::string none;
    return none;
}

void MailboxBackend::fail(std::string_view message, ErrorCode code)
{
    rollBack();
    fatalIoError(message, code == platform::kNoError ? platform::kDiskFull : code);
}

void FileOutput::write(std::string_view bytes)
{
    if (!block_) block_ = std::make_unique_for_overwrite<char[]>(kBlockBytes);
    if (bytes.size() >= kBlockBytes - used_) {
        flush();
        if (bytes.size() >= kBlockBytes) {
            const ErrorCode rc = file_.writeAll(bytes.data(), bytes.size());
            if (rc != platform::kNoError) owner_.fail("", rc);
            return;
        }
    }
    std::memcpy(block_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
}

void FileOutput::flush()
{
    if (used_ == 0) return;
    const ErrorCode rc = file_.writeAll(block_.get(), used_);
    used_ = 0;
    if (rc != platform::kNoError) owner_.fail("", rc);
}

ErrorCode FileOutput::copyRest(platform::File& from, char* block, std::size_t blockSize,
                               platform::CopyProgress& progress, bool durable)
{
    flush();
    progress = platform::CopyProgress{};
    return platform::copyFileData(from, file_, block, blockSize, progress,
                                  durable ? platform::WriteBehind::yes : platform::WriteBehind::no);
}

ErrorCode MessageSink::putRest(platform::File& from, char* block, std::size_t blockSize,
                               platform::CopyProgress& progress)
{
    progress = platform::CopyProgress{};
    ErrorCode rc = platform::kNoError;
    while (putNextBlock(*this, from, block, blockSize, progress, rc)) {
    }
    return rc;
}

bool putNextBlock(MessageSink& sink, platform::File& from, char* block, std::size_t blockSize,
                  platform::CopyProgress& progress, ErrorCode& rc)
{
    std::size_t got = 0;
    rc = from.read(block, blockSize, got);
    if (rc != platform::kNoError) {
        progress.readFailed = true;
        return false;
    }
    if (got == 0) return false;
    sink.put(std::string_view(block, got));
    progress.copied += got;
    return true;
}

bool allDigits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string withoutSeparator(std::string_view path)
{
    while (path.size() > 1 && isSeparator(path.back())) path.remove_suffix(1);
    return std::string(path);
}

std::string parentOf(std::string_view path)
{
    const std::string entry = withoutSeparator(path);
    const std::size_t cut = entry.find_last_of("\\/");
    return cut == std::string::npos ? std::string(".") : entry.substr(0, cut + 1);
}

void setDirectoryCheckedSeam(DirectoryCheckedSeam seam)
{
    testSeams().directoryChecked = seam;
}

void noteDirectoryChecked(const std::string& path)
{
    if (const DirectoryCheckedSeam seam = testSeams().directoryChecked; seam != nullptr) seam(path);
}

std::string refusalReason(std::string_view fallback)
{
    platform::TrustRefusal refusal;
    if (platform::lastTrustRefusal(refusal)) return platform::refusalDescription(refusal);
    return std::string(fallback);
}

}  // namespace qp
