// buffered_file.hpp - text files read line by line, or written, through one
// 64 KiB buffer.
//
// Line ends are CR LF, LF CR, a lone CR or a lone LF; a pair split across the
// buffer boundary still counts once. Lines are cut to 255 bytes and the rest
// up to the line end is skipped. A file is used either for reading or for
// writing, never both. Callers may leave the buffered layer at a line
// boundary (pendingBytes, then raw reads on rawFile()) or after flushBuffer
// (raw writes on rawFile()).
//
// Every operation returns the platform error code of the last operation that
// touched the file (0 = success) and keeps it in lastResult(). Nothing here
// prints or ends the process.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "support/str255.hpp"

namespace qp {

using ErrorCode = platform::ErrorCode;

inline constexpr std::size_t kBufferSize = 65536;

enum class BufferedMode : std::uint8_t {
    processDefault,  // read and write access, others may read and write (message and list files)
    writeDenyWrite,  // 0xA1: write-only, others may read but not write (working copies)
    readShared,      // 0xC0: read-only, others may read and write (configuration and list files)
};

// processDefault opens for reading only, writing denied to others, when
// `readOnly` is set: the same read lock as the read-write open (HOST rule on
// sharing modes), for a run that neither changes nor deletes the files it
// reads, so that a message the account may not write can still be read.
// processDefault opens are only ever read. Set by the program's entry.
void setProcessDefaultReadOnly(bool readOnly);

class BufferedTextFile {
public:
    // Opens an existing file (never creates one); an empty name opens
    // standard input. On failure nothing is allocated and the object stays
    // closed.
    [[nodiscard]] ErrorCode openBuffered(std::string_view name, BufferedMode mode);
    // Takes over a file that is already open (one just created for writing),
    // in place of opening it again by name.
    void adoptFile(platform::File&& file);
    // Closes the file and releases the buffer. Bytes still held by a writer
    // are not written: call flushBuffer first.
    ErrorCode closeBuffered();
    bool isOpen() const { return buffer_ != nullptr; }

    // The next line; 0 with an empty line at the end of the file.
    [[nodiscard]] ErrorCode readLine(Str255& line);
    // The same line rules, keeping up to `limit` bytes of the line in `line`
    // (the rest up to the line end is skipped): for callers that pass header
    // lines on whole, with memory still bounded.
    [[nodiscard]] ErrorCode readLine(std::string& line, std::size_t limit);
    // True when no byte is left to read. A read error gives false and is
    // reported by the next readLine.
    bool atEnd();
    // From now on a read that falls short once the size the open found has
    // been read is the end: no read is made behind it (a configuration file,
    // read whole once). Without it the end is a read that gives nothing.
    void endAtOpenedSize();
    // How the most recent line ended: true after LF CR, a lone CR or a lone LF.
    bool lastEndNotCrLf() const { return lastEndNotCrLf_; }

    // Appends the bytes (no line end is added).
    [[nodiscard]] ErrorCode writeText(std::string_view text);
    [[nodiscard]] ErrorCode flushBuffer();

    ErrorCode lastResult() const { return result_; }
    // The size of the file: until anything is written (or the raw file is
    // handed out) the size the open found under its sharing lock, else the
    // size now.
    [[nodiscard]] ErrorCode fileSize(std::uint64_t& size);

    // Reading: the bytes already read from the file but not yet returned as
    // lines; raw reads on rawFile() continue right behind them.
    std::string_view pendingBytes() const;
    // Drops the pending bytes (after the caller has used them).
    void discardPending();
    // The offset in the file of the first pending byte (while the file is
    // read through this layer only): where raw reads of the rest begin,
    // less the pending bytes.
    std::uint64_t pendingOffset() const { return bytesRead_ - count_; }
    platform::File& rawFile()
    {
        unwritten_ = false;
        return file_;
    }
    // The 64 KiB buffer itself (kBufferSize bytes) for raw block copies on
    // rawFile() after leaving the buffered layer; what it held (pending bytes,
    // unflushed text) is overwritten by such a copy. Null while closed.
    char* rawBuffer() { return buffer_ ? buffer_->data() : nullptr; }

private:
    ErrorCode fill(std::size_t keep);
    template <typename Sink>
    ErrorCode readLineInto(Sink& line);

    // A released buffer goes back to a small pool of spare buffers (see
    // buffered_file.cpp) rather than to the allocator.
    using Block = std::array<char, kBufferSize>;
    struct ReturnBlock {
        void operator()(Block* block) const;
    };
    static std::unique_ptr<Block, ReturnBlock> takeBlock();

    platform::File file_;
    std::unique_ptr<Block, ReturnBlock> buffer_;
    bool lastEndNotCrLf_ = false;
    bool unwritten_ = false;   // nothing written since the open: its size still holds
    std::uint32_t position_ = 0;
    std::uint32_t count_ = 0;
    std::uint64_t bytesRead_ = 0;  // read from the file since the open
    std::uint64_t endSize_ = 0;    // endAtOpenedSize: the size the open found
    bool endAtSize_ = false;
    bool endReached_ = false;      // a short read reached endSize_
    ErrorCode result_ = platform::kNoError;
};

}  // namespace qp
