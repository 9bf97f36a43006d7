// buffered_file.cpp - text files read line by line, or written, through one
// 64 KiB buffer.
#include "support/buffered_file.hpp"

#include <cstring>
#include <memory>
#include <string_view>

#include "platform/platform.hpp"
#include "support/str255.hpp"

namespace qp {

namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';

bool isLineEndByte(char c)
{
    return c == kCr || c == kLf;
}

// How each open mode maps onto the platform's access and sharing. Every
// descriptor is close-on-exec, which covers "not inherited by children".
struct ModeEntry {
    BufferedMode mode;
    platform::OpenMode openMode;
};

constexpr ModeEntry kModes[] = {
    {BufferedMode::processDefault, {platform::Access::readWrite, platform::Share::denyNone}},
    {BufferedMode::writeDenyWrite, {platform::Access::writeOnly, platform::Share::denyWrite}},
    {BufferedMode::readShared, {platform::Access::readOnly, platform::Share::denyNone}},
};

constinit bool processDefaultReadOnly = false;

platform::OpenMode openModeFor(BufferedMode mode)
{
    if (mode == BufferedMode::processDefault && processDefaultReadOnly) {
        return {platform::Access::readOnly, platform::Share::denyWrite};
    }
    for (const ModeEntry& entry : kModes) {
        if (entry.mode == mode) return entry.openMode;
    }
    return platform::OpenMode{};
}

// Buffers let go of wait here for the next file. Handed back to malloc, a
// 64 KiB block at the top of the heap is returned to the system, and the
// next message (or the next file of the same message) faults it in again
// page by page. A run has only a few files open at a time, so a few spares
// cover it and memory stays bounded. Plain data: nothing runs at exit, and
// the spares stay reachable until the process ends.
constexpr std::size_t kSpareBlocks = 4;
struct SpareBlocks {
    std::array<char, kBufferSize>* blocks[kSpareBlocks];
    std::size_t count;
};
constinit SpareBlocks spareBlocks{};

}  // namespace

void setProcessDefaultReadOnly(bool readOnly)
{
    processDefaultReadOnly = readOnly;
}

void BufferedTextFile::ReturnBlock::operator()(Block* block) const
{
    if (block == nullptr) return;
    if (spareBlocks.count < kSpareBlocks) {
        spareBlocks.blocks[spareBlocks.count++] = block;
        return;
    }
    delete block;
}

std::unique_ptr<BufferedTextFile::Block, BufferedTextFile::ReturnBlock> BufferedTextFile::takeBlock()
{
    if (spareBlocks.count != 0) return std::unique_ptr<Block, ReturnBlock>(spareBlocks.blocks[--spareBlocks.count]);
    // Not cleared: no byte of it is read before it is written.
    return std::unique_ptr<Block, ReturnBlock>(new Block);
}

ErrorCode BufferedTextFile::openBuffered(std::string_view name, BufferedMode mode)
{
    // A record opened again lets go of its earlier file first, so that a
    // failed open always leaves it closed. Its user is done with that file:
    // a writer flushes and closes it with a check of its own, so a close
    // here ends a file that was only read.
    if (isOpen()) (void)closeBuffered();
    platform::File opened;
    const ErrorCode code = name.empty()
                               ? platform::openStandardInput(opened)
                               : platform::openFile(name, platform::OpenAction::openExisting, openModeFor(mode), opened);
    result_ = code;
    if (code != platform::kNoError) return code;

    file_ = std::move(opened);
    buffer_ = takeBlock();
    unwritten_ = true;
    lastEndNotCrLf_ = false;
    position_ = 0;
    count_ = 0;
    bytesRead_ = 0;
    endAtSize_ = false;
    endReached_ = false;
    return platform::kNoError;
}

void BufferedTextFile::adoptFile(platform::File&& file)
{
    // As for openBuffered: an earlier file here was only read.
    if (isOpen()) (void)closeBuffered();
    file_ = std::move(file);
    buffer_ = takeBlock();
    unwritten_ = false;   // the caller may have written it already
    lastEndNotCrLf_ = false;
    position_ = 0;
    count_ = 0;
    endAtSize_ = false;
    endReached_ = false;
    result_ = platform::kNoError;
}

ErrorCode BufferedTextFile::closeBuffered()
{
    result_ = file_.isOpen() ? file_.close() : platform::kNoError;
    buffer_.reset();
    position_ = 0;
    count_ = 0;
    return result_;
}

// Reads behind the first `keep` bytes of the buffer (0 or 1: the byte that
// may be the first half of a line end) and sets count_ to keep + bytes read.
ErrorCode BufferedTextFile::fill(std::size_t keep)
{
    if (keep != 0) (*buffer_)[0] = (*buffer_)[position_];
    position_ = 0;
    count_ = static_cast<std::uint32_t>(keep);
    if (endReached_) return platform::kNoError;
    std::size_t got = 0;
    const ErrorCode code = file_.read(buffer_->data() + keep, kBufferSize - keep, got);
    if (code != platform::kNoError) {
        result_ = code;
        return code;
    }
    count_ = static_cast<std::uint32_t>(keep + got);
    bytesRead_ += got;
    if (endAtSize_ && got < kBufferSize - keep && bytesRead_ >= endSize_) endReached_ = true;
    return platform::kNoError;
}

void BufferedTextFile::endAtOpenedSize()
{
    // A file that says it is empty may still give bytes (a /proc file): it
    // is read until a read gives nothing.
    platform::FileIdentity identity;
    endAtSize_ = isOpen() && file_.openedIdentity(identity) && identity.size > 0;
    endSize_ = endAtSize_ ? identity.size : 0;
}

namespace {

// A line kept in a std::string, cut at its limit.
class BoundedLine {
public:
    BoundedLine(std::string& text, std::size_t limit) : text_(text), limit_(limit) {}
    void clear() { text_.clear(); }
    void append(std::string_view bytes)
    {
        const std::size_t room = limit_ > text_.size() ? limit_ - text_.size() : 0;
        text_.append(bytes.substr(0, room));
    }
    void push_back(char c)
    {
        if (text_.size() < limit_) text_.push_back(c);
    }

private:
    std::string& text_;
    std::size_t limit_;
};

}  // namespace

ErrorCode BufferedTextFile::readLine(Str255& line)
{
    return readLineInto(line);
}

ErrorCode BufferedTextFile::readLine(std::string& line, std::size_t limit)
{
    BoundedLine bounded(line, limit);
    return readLineInto(bounded);
}

template <typename Sink>
ErrorCode BufferedTextFile::readLineInto(Sink& line)
{
    result_ = platform::kNoError;
    line.clear();
    if (!buffer_) return result_;

    if (count_ == 0) {
        if (const ErrorCode code = fill(0); code != platform::kNoError) return code;
        if (count_ == 0) return platform::kNoError;
    }

    for (;;) {
        // Every byte that has a successor in the buffer can be judged now.
        const char* bytes = buffer_->data();
        while (count_ >= 2) {
            const char b = bytes[position_];
            if (isLineEndByte(b)) {
                const char c = bytes[position_ + 1];
                if (isLineEndByte(c) && c != b) {
                    position_ += 2;
                    count_ -= 2;
                    lastEndNotCrLf_ = b == kLf;
                } else {
                    position_ += 1;
                    count_ -= 1;
                    lastEndNotCrLf_ = true;
                }
                return platform::kNoError;
            }
            // Scan the run of ordinary bytes at once; bytes beyond the line's
            // limit are dropped, so a long line never needs more room.
            const std::uint32_t last = position_ + count_ - 1;  // the byte that has no successor
            std::uint32_t end = position_ + 1;
            while (end < last && !isLineEndByte(bytes[end])) ++end;
            line.append(std::string_view(bytes + position_, end - position_));
            count_ -= end - position_;
            position_ = end;
        }

        // One byte is left; it may be the CR of a CR LF split by the buffer
        // boundary, so read on behind it before judging it.
        if (const ErrorCode code = fill(1); code != platform::kNoError) return code;
        if (count_ == 1) {
            const char b = (*buffer_)[0];
            if (isLineEndByte(b)) {
                lastEndNotCrLf_ = true;
            } else {
                line.push_back(b);
            }
            count_ = 0;
            position_ = 0;
            return platform::kNoError;
        }
    }
}

bool BufferedTextFile::atEnd()
{
    if (!buffer_) return true;
    if (count_ != 0) return false;
    if (fill(0) != platform::kNoError) return false;
    return count_ == 0;
}

ErrorCode BufferedTextFile::writeText(std::string_view text)
{
    if (!buffer_) return result_;
    unwritten_ = false;
    if (position_ + text.size() >= kBufferSize) {
        result_ = file_.writeAll(buffer_->data(), position_);
        position_ = 0;
        // A text that would not fit even into the empty buffer goes straight
        // to the file instead of overrunning it.
        if (text.size() >= kBufferSize) {
            if (result_ == platform::kNoError) result_ = file_.writeAll(text.data(), text.size());
            return result_;
        }
    }
    if (!text.empty()) std::memcpy(buffer_->data() + position_, text.data(), text.size());
    position_ += static_cast<std::uint32_t>(text.size());
    return result_;
}

ErrorCode BufferedTextFile::flushBuffer()
{
    if (!buffer_) return result_;
    unwritten_ = false;
    if (position_ != 0) {
        result_ = file_.writeAll(buffer_->data(), position_);
        position_ = 0;
    }
    return result_;
}

ErrorCode BufferedTextFile::fileSize(std::uint64_t& size)
{
    // Reading changes no size: the open's own fstat answers.
    std::uint32_t owner = 0;
    if (unwritten_ && file_.openedState(size, owner)) {
        result_ = platform::kNoError;
        return result_;
    }
    result_ = file_.size(size);
    return result_;
}

std::string_view BufferedTextFile::pendingBytes() const
{
    if (!buffer_) return {};
    return std::string_view(buffer_->data() + position_, count_);
}

void BufferedTextFile::discardPending()
{
    position_ = 0;
    count_ = 0;
}

}  // namespace qp
