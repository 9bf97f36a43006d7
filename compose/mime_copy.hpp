// mime_copy.hpp - the streaming MIME reader that translates a copy part by
// part.
//
// The body of a message goes through MimeCopier in pieces of any size. It
// follows the structure: multipart boundaries (at any depth, with the
// boundaries of every enclosing multipart recognised too), part headers,
// message/rfc822 parts (their header and body, recursively) and the
// default types (text/plain, and message/rfc822 inside multipart/digest).
// Each text entity's body goes through a BodyStage chosen from its own
// charset and transfer encoding; its header is written with a true label.
// Every other byte - boundary lines, preambles, epilogues, the header and
// body of any non-text entity, everything inside multipart/signed and
// multipart/encrypted - is written as it came.
//
// Malformed structure never stops the copy: an entity whose header cannot be
// read (no empty line, a line that is no header line, more than
// kMaxHeaderBytes, conflicting Content-Type fields), whose multipart has no
// usable boundary, that nests deeper than kMaxDepth or whose transfer
// encoding is unknown is copied unchanged from there on; what was written
// before stands. A boundary that never comes ends the entity with the
// message.
//
// Memory is bounded whatever the message: one frame per nesting level, each
// holding at most one part header while it is read, and the one stage of
// the entity being read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codepage/codepage.hpp"
#include "compose/body_stage.hpp"
#include "message/message_context.hpp"
#include "message/mime_header.hpp"

namespace qp {

inline constexpr std::size_t kMaxDepth = 32;
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr std::size_t kMaxBoundary = 200;

// What the copy does with one entity.
struct EntityPlan {
    enum class Kind : std::uint8_t { text, multipart, message, opaque };
    Kind kind = Kind::text;
    std::string boundary;
    bool digest = false;
    TransferEncoding encoding = TransferEncoding::plain;
    TableNumber table = kNoTable;        // the text body's translation
    TableNumber headerTable = kNoTable;  // raw 8-bit bytes of its header
    bool relabel = false;                // its Content-Type is written with the target charset
    bool addLabel = false;               // it has none: one is added
    CharsetVariant variant = CharsetVariant::standard;  // how its declared page is read
    // An 8bit body whose lines would grow past kMaxEightBitLine: written as
    // quoted-printable, its Content-Transfer-Encoding rewritten.
    bool writeQuotedPrintable = false;
    bool crlf = true;  // its header's line ends, for the line ends a stage makes
};

// What an entity's header says, as far as the copy cares.
struct EntityFacts {
    int contentTypes = 0;
    ContentType contentType;  // the first Content-Type field's value
    bool hasEncoding = false;
    std::string encoding;     // the first word of Content-Transfer-Encoding, lower case
    bool hasMimeVersion = false;
};

// Reads the message ahead of the copy: bytes at an offset of the body the
// copy is fed (0 is its first byte); 0 at the end.
class BodyReader {
public:
    virtual std::size_t read(std::uint64_t offset, char* buffer, std::size_t size) = 0;

protected:
    ~BodyReader() = default;
};

// Whether some line of the body that begins at `offset`, up to its end or
// the first line that begins with one of `delimiters`, is longer than
// kMaxEightBitLine once `table` has converted it. Reads ahead in 64 KiB
// blocks; false at once for a table that cannot lengthen text.
bool linesOverflow(BodyReader& reader, std::uint64_t offset, TableNumber table, CharsetVariant variant,
                   const std::vector<std::string>& delimiters);

// Sets entity.writeQuotedPrintable for a converted text entity with 8bit,
// 7bit or no transfer encoding whose body, at `offset`, has such a line.
void decideQuotedPrintable(EntityPlan& entity, const EntityFacts& facts, BodyReader* reader, std::uint64_t offset,
                           const std::vector<std::string>& delimiters);

// Takes one header field (name, colon, value with folds) into the facts.
void noteField(EntityFacts& facts, std::string_view field);

// The page the copy's labels and encoded words name; kNoCodePage when the
// plan translates nothing.
CodePage copyTarget(const CopyPlan& plan);

// The treatment of an entity with these facts at nesting `depth`.
EntityPlan planEntity(const EntityFacts& facts, bool inDigest, std::size_t depth, const CopyPlan& plan);

class MimeCopier {
public:
    // With a reader, an entity whose 8bit lines would grow too long is
    // written as quoted-printable; without one it stays 8bit.
    MimeCopier(const CopyPlan& plan, ByteSink& out, BodyReader* ahead = nullptr);
    ~MimeCopier();
    MimeCopier(const MimeCopier&) = delete;
    MimeCopier& operator=(const MimeCopier&) = delete;

    // The body that follows begins the entity `top`, whose header has
    // been written.
    void start(const EntityPlan& top);
    void put(const char* bytes, std::size_t count);
    // The input has ended: every frame is closed and what is held written.
    void finish();

private:
    struct Frame;

    void route(const char* bytes, std::size_t count);
    void collectHeader(Frame& frame, const char* bytes, std::size_t count);
    void headerDone(Frame& frame);
    void headerFailed(Frame& frame);
    void pushEntity(const EntityPlan& plan);
    void closeAbove(std::size_t index);
    void closeFrame(Frame& frame);
    // 0: not a delimiter (yet undecided: 1); 2: a delimiter of the frame in
    // `index`, with `close` for a closing one.
    int matchCandidate(bool atEnd, std::size_t& index, bool& close) const;
    void delimiter(std::size_t index, bool close);
    bool anyBoundary() const;
    // Where the first line after bytes[from] that begins with "-" starts;
    // `count` when none does.
    static std::size_t nextDashLine(const char* bytes, std::size_t from, std::size_t count);
    // The innermost frame is reading a header: bytes go to it line by line.
    bool collectingHeader() const;

    CopyPlan plan_;
    CodePage target_;
    ByteSink& out_;
    std::vector<std::unique_ptr<Frame>> frames_;
    BodyReader* ahead_;
    std::uint64_t fed_ = 0;       // bytes put before the current piece
    std::uint64_t position_ = 0;  // just after the bytes being routed
    bool atLineStart_ = true;
    bool inCandidate_ = false;
    std::string candidate_;
};

}  // namespace qp
