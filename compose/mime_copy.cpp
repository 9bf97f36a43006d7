// mime_copy.cpp - multipart boundaries, part headers and body stages.
#include "compose/mime_copy.hpp"

#include <algorithm>
#include <cstring>

#include "support/text.hpp"
#include "compose/header_words.hpp"

namespace qp {

namespace {

// Copies a MIME body that arrives in pieces of any size, rewriting part headers and text bodies on
// the way. A stack of frames holds the open entities, outermost first: start() pushes the top one,
// put() hands bytes to the innermost, and a finished part header is turned into a plan that pushes
// the frame for its body. A line opening with "-" is held until it proves to be a delimiter or
// not; a match closes the frames above its multipart before it is written. finish() settles a held
// line and empties the stack, so start() must precede any further put().
constexpr std::size_t kMaxCandidate = 2 + kMaxBoundary + 2 + 256;

// Skips leading blanks and folds, then stops at a blank, ";" or "(": " Base64 (x)\r\n" gives
// "base64". A value of blanks alone gives an empty string, which planEntity() treats like a
// missing encoding.
std::string firstWordLower(std::string_view value)
{
    std::size_t i = 0;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == '\r' || value[i] == '\n')) ++i;
    std::string word;
    for (; i < value.size(); ++i) {
        const char c = value[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';' || c == '(') break;
        word += lowerChar(c);
    }
    return word;
}

// A charset declared as "other" blocks translation even when a table is forced. Otherwise the
// forced table wins over the label, and without one only a declared page is translated, since
// there is no source page to look up.
TableNumber entityTable(const CopyPlan& plan, const CharsetDeclaration& declared)
{
    using Kind = CharsetDeclaration::Kind;
    if (!plan.active || declared.kind == Kind::other) return kNoTable;
    if (plan.forced != kNoTable) return plan.forced;
    if (declared.kind != Kind::page || plan.target == kNoCodePage) return kNoTable;
    return tableFor(declared.page, plan.target);
}

// A line of a header: a field, a continuation, or the empty line.
enum class HeaderLine : std::uint8_t { field, continuation, empty, bad };

// The line must hold at least one byte, as front() is read. A line of blanks before its LF is a
// continuation, so it does not end the header.
HeaderLine classifyHeaderLine(std::string_view line)
{
    if (line == "\n" || line == "\r\n") return HeaderLine::empty;
    if (line.front() == ' ' || line.front() == '\t') return HeaderLine::continuation;
    // A field name is visible ASCII up to the colon: "Subject: x" is a field, "Subject : x" fails
    // at the blank, and a line without a colon is bad as well.
    for (const char c : line) {
        if (c == ':') return HeaderLine::field;
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7F) break;
    }
    return HeaderLine::bad;
}

}  // namespace

void noteField(EntityFacts& facts, std::string_view field)
{
    if (fieldNameIs(field, "content-type")) {
        // Each Content-Type is counted but only the first is parsed; planEntity() needs the count
        // to notice contradicting labels.
        if (facts.contentTypes++ == 0) facts.contentType = parseContentType(field.substr(fieldValueOffset(field)));
    } else if (fieldNameIs(field, "content-transfer-encoding")) {
        // The first encoding field wins. The flag is set even when its value is blank, so a later
        // field cannot replace it.
        if (!facts.hasEncoding) facts.encoding = firstWordLower(field.substr(fieldValueOffset(field)));
        facts.hasEncoding = true;
    } else if (fieldNameIs(field, "mime-version")) {
        facts.hasMimeVersion = true;
    }
}

// A forced table brings its own target, which takes precedence over plan.target, so the charset
// names written match the page the bytes are converted to.
CodePage copyTarget(const CopyPlan& plan)
{
    if (!plan.active) return kNoCodePage;
    return plan.forced != kNoTable ? tableTarget(plan.forced) : plan.target;
}

// The result starts as opaque and each early return leaves it so, which makes the body pass
// through without a table. The kind changes only once the conditions for that kind have been
// checked.
EntityPlan planEntity(const EntityFacts& facts, bool inDigest, std::size_t depth, const CopyPlan& plan)
{
    EntityPlan entity;
    entity.kind = EntityPlan::Kind::opaque;
    // Two labels that may disagree: which one a reader believes is anyone's
    // guess, so neither is touched.
    if (facts.contentTypes > 1) return entity;

    bool identityEncoding = true;
    if (facts.encoding == "quoted-printable") {
        entity.encoding = TransferEncoding::quotedPrintable;
        identityEncoding = false;
    } else if (facts.encoding == "base64") {
        entity.encoding = TransferEncoding::base64;
        identityEncoding = false;
    } else if (!facts.encoding.empty() && facts.encoding != "7bit" && facts.encoding != "8bit" &&
               facts.encoding != "binary") {
        return entity;  // an encoding nobody here can read
    }

    std::string type = facts.contentType.type;
    std::string subtype = facts.contentType.subtype;
    // These are the MIME defaults: a part without a Content-Type is text/plain, or message/rfc822
    // inside a multipart/digest.
    if (facts.contentTypes == 0) {
        type = inDigest ? "message" : "text";
        subtype = inDigest ? "rfc822" : "plain";
    } else if (type.empty()) {
        return entity;  // a Content-Type that says nothing readable
    }

    // Text comes before the depth test because it opens no nested entities, so it is translated at
    // any depth.
    if (type == "text") {
        entity.kind = EntityPlan::Kind::text;
        const CharsetDeclaration declared =
            facts.contentTypes == 0 ? CharsetDeclaration{} : declaredCharset(facts.contentType);
        entity.table = entityTable(plan, declared);
        entity.headerTable = entity.table;
        entity.variant = declared.variant;
        // A label is touched only when a table changes the bytes: an existing field is rewritten,
        // a missing one is added, never both.
        entity.relabel = entity.table != kNoTable && facts.contentTypes != 0;
        entity.addLabel = entity.table != kNoTable && facts.contentTypes == 0;
        return entity;
    }
    // An encoded container hides its inner headers and delimiters from the line scan, so it is
    // copied whole. The depth, which headerDone() takes from the number of open frames, bounds the
    // stack.
    if (depth >= kMaxDepth || !identityEncoding) return entity;
    if (type == "multipart") {
        // A signature covers the bytes of the signed part; an encrypted body
        // is no text. Everything inside stays as it is.
        if (subtype == "signed" || subtype == "encrypted") return entity;
        std::string boundary;
        // Without a usable boundary the parts cannot be found. One holding a CR or LF could not
        // match within a single line, and the length limit is what kMaxCandidate is built on.
        if (!paramValue(facts.contentType, "boundary", boundary) || boundary.empty() ||
            boundary.size() > kMaxBoundary || boundary.find_first_of("\r\n") != std::string::npos) {
            return entity;
        }
        entity.kind = EntityPlan::Kind::multipart;
        entity.boundary = boundary;
        entity.digest = subtype == "digest";
        // A multipart has no charset of its own, so raw 8-bit text in its header is translated
        // only when a forced table says how to read it.
        entity.headerTable = plan.active ? plan.forced : kNoTable;
        return entity;
    }
    if (type == "message" && subtype == "rfc822") {
        entity.kind = EntityPlan::Kind::message;
        entity.headerTable = plan.active ? plan.forced : kNoTable;
    }
    return entity;
}

// Measures lines at their translated size, starting at `offset`, and stops at the first one too
// long, at a delimiter or at the end of input. A table that cannot grow text answers false without
// reading.
bool linesOverflow(BodyReader& reader, std::uint64_t offset, TableNumber table, CharsetVariant variant,
                   const std::vector<std::string>& delimiters)
{
    if (maxGrowthFactor(table) == 1) return false;
    const LineMeter meter(table, variant);
    std::size_t headLength = 0;
    // The longest delimiter sets how much of a line's start must be kept. With no delimiters this
    // is 0, which turns the test off and measures to the end of input.
    for (const std::string& d : delimiters) headLength = std::max(headLength, d.size());
    std::vector<char> block(64 * 1024);
    std::string head;  // the start of the line, while it may be a delimiter
    bool atStart = headLength != 0;
    std::size_t length = 0;
    bool carriageReturn = false;
    const auto isDelimiter = [&] {
        for (const std::string& d : delimiters) {
            if (head.starts_with(d)) return true;
        }
        return false;
    };
    for (;;) {
        const std::size_t got = reader.read(offset, block.data(), block.size());
        // The last line may have no LF, so it is judged here.
        if (got == 0) return length > kMaxEightBitLine;
        offset += got;
        for (std::size_t i = 0; i < got; ++i) {
            const auto c = static_cast<unsigned char>(block[i]);
            if (atStart) {
                head += static_cast<char>(c);
                // With delimiters of 5 and 9 bytes a line is tested at its ninth byte, or at its
                // LF when it is shorter, and only once.
                if (head.size() == headLength || c == '\n') {
                    if (isDelimiter()) return false;
                    atStart = false;
                }
            }
            if (c == '\n') {
                // The CR was counted when it arrived and is taken off again: a line of exactly
                // kMaxEightBitLine bytes before CR LF still fits.
                if ((carriageReturn ? length - 1 : length) > kMaxEightBitLine) return true;
                length = 0;
                carriageReturn = false;
                head.clear();
                atStart = headLength != 0;
                continue;
            }
            length += meter.size(c);
            carriageReturn = c == '\r';
        }
    }
}

void decideQuotedPrintable(EntityPlan& entity, const EntityFacts& facts, BodyReader* reader, std::uint64_t offset,
                           const std::vector<std::string>& delimiters)
{
    // A body that is already encoded, or is declared binary and so has no line limit, keeps its
    // encoding. Without a reader nothing can be measured and the plan stays as it was.
    if (reader == nullptr || entity.kind != EntityPlan::Kind::text || entity.encoding != TransferEncoding::plain ||
        facts.encoding == "binary" || maxGrowthFactor(entity.table) == 1) {
        return;
    }
    entity.writeQuotedPrintable = linesOverflow(*reader, offset, entity.table, entity.variant, delimiters);
}

struct MimeCopier::Frame {
    // A multipart starts in preamble, goes from header to inside for each part and ends in
    // epilogue; a message goes from header to inside once. While a frame is inside, the frame
    // above it receives the bytes.
    enum class State : std::uint8_t { preamble, header, inside, epilogue };
    EntityPlan::Kind kind = EntityPlan::Kind::opaque;
    State state = State::inside;
    // Kept with its leading "--", so it compares directly with the start of a line.
    std::string boundary;
    bool digest = false;
    std::string header;     // the part header (or embedded message header) being read
    bool headerBad = false;
    // Its presence is how route() and closeFrame() recognise a leaf; multipart and message frames
    // leave it null.
    std::unique_ptr<BodyStage> stage;  // leaf frames
};

MimeCopier::MimeCopier(const CopyPlan& plan, ByteSink& out, BodyReader* ahead)
    : plan_(plan), target_(copyTarget(plan)), out_(out), ahead_(ahead)
{
}

// Defined here because destroying the frames needs the complete Frame type.
MimeCopier::~MimeCopier() = default;

void MimeCopier::start(const EntityPlan& top)
{
    frames_.clear();
    // A body may open with a delimiter and no preamble, so its first byte counts as the start of a
    // line.
    atLineStart_ = true;
    inCandidate_ = false;
    candidate_.clear();
    pushEntity(top);
}

void MimeCopier::pushEntity(const EntityPlan& plan)
{
    auto frame = std::make_unique<Frame>();
    frame->kind = plan.kind;
    switch (plan.kind) {
    case EntityPlan::Kind::multipart:
        frame->state = Frame::State::preamble;
        frame->boundary = "--" + plan.boundary;
        frame->digest = plan.digest;
        break;
    case EntityPlan::Kind::message:
        frame->state = Frame::State::header;
        // An embedded message begins with its own header right after the part header's empty line.
        break;
    case EntityPlan::Kind::text:
        frame->stage = makeBodyStage(plan.table, plan.encoding, plan.variant, plan.writeQuotedPrintable, plan.crlf);
        break;
    case EntityPlan::Kind::opaque:
        frame->stage = makeBodyStage(kNoTable, plan.encoding);
        break;
    }
    frames_.push_back(std::move(frame));
}

bool MimeCopier::anyBoundary() const
{
    for (const auto& frame : frames_) {
        if (frame->kind == EntityPlan::Kind::multipart) return true;
    }
    return false;
}

// Returns the position of the next "-" that follows an LF within this block, or `count`. A dash at
// `from` itself is passed over because put() has already ruled it out, so the result is always
// past `from` and the caller makes progress.
std::size_t MimeCopier::nextDashLine(const char* bytes, std::size_t from, std::size_t count)
{
    const std::size_t start = from;
    for (;;) {
        const void* dash = std::memchr(bytes + from, '-', count - from);
        if (dash == nullptr) return count;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(dash) - bytes);
        if (at > start && bytes[at - 1] == '\n') return at;
        from = at + 1;
    }
}

bool MimeCopier::collectingHeader() const
{
    const Frame& top = *frames_.back();
    return !top.stage && top.state == Frame::State::header;
}

void MimeCopier::put(const char* bytes, std::size_t count)
{
    std::size_t i = 0;
    while (i < count) {
        if (inCandidate_) {
            candidate_ += bytes[i++];
            // Set before delimiter() or route() runs, since headerDone() passes it on as the
            // offset where the body starts for the reader that looks ahead.
            position_ = fed_ + i;
            std::size_t index = 0;
            bool close = false;
            const int match = matchCandidate(false, index, close);
            if (match == 1) continue;
            inCandidate_ = false;
            if (match == 2) {
                delimiter(index, close);
                atLineStart_ = true;
            } else {
                // Not a delimiter after all: the held bytes go to the innermost frame in one
                // piece. The string is moved out first so that candidate_ is empty for the next
                // line.
                const std::string held = std::move(candidate_);
                candidate_.clear();
                atLineStart_ = false;
                route(held.data(), held.size());
                atLineStart_ = held.back() == '\n';
            }
            continue;
        }
        if (atLineStart_ && bytes[i] == '-' && anyBoundary()) {
            // The dash is not consumed here; the next turn of the loop adds it to candidate_.
            inCandidate_ = true;
            candidate_.clear();
            continue;
        }
        if (!collectingHeader()) {
            // Only a line that starts with "-" can be a delimiter: the run
            // up to the next such line goes on at once (base64 has no "-"
            // at all).
            std::size_t end = count;
            if (anyBoundary()) end = nextDashLine(bytes, i, count);
            position_ = fed_ + end;
            route(bytes + i, end - i);
            atLineStart_ = bytes[end - 1] == '\n';
            i = end;
            continue;
        }
        // A header is fed line by line because its empty line pushes a new frame, and the bytes
        // after it in the same block must go there.
        const void* newline = std::memchr(bytes + i, '\n', count - i);
        const std::size_t end = newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - bytes) + 1
                                                   : count;
        position_ = fed_ + end;
        route(bytes + i, end - i);
        atLineStart_ = newline != nullptr;
        i = end;
    }
    fed_ += count;
}

// Returns 2 for a delimiter, 1 when more bytes are needed and 0 when the line cannot be one.
// Frames are tried from the innermost outwards, so of two multiparts with the same boundary the
// inner one matches. `index` and `close` are set only with 2.
int MimeCopier::matchCandidate(bool atEnd, std::size_t& index, bool& close) const
{
    bool undecided = false;
    const std::string_view line = candidate_;
    for (std::size_t f = frames_.size(); f-- > 0;) {
        const Frame& frame = *frames_[f];
        if (frame.kind != EntityPlan::Kind::multipart) continue;
        const std::string& b = frame.boundary;
        const std::size_t n = std::min(line.size(), b.size());
        if (line.compare(0, n, b, 0, n) != 0) continue;
        // So far the line is a prefix of this boundary: "--a" may still become "--abc", unless the
        // input has ended.
        if (line.size() < b.size()) {
            if (!atEnd) undecided = true;
            continue;
        }
        std::string_view rest = line.substr(b.size());
        bool closing = false;
        if (rest.size() >= 2 && rest[0] == '-' && rest[1] == '-') {
            closing = true;
            rest.remove_prefix(2);
        } else if (rest.size() == 1 && rest[0] == '-') {
            // One dash after the boundary may be the first half of the closing "--".
            if (!atEnd) undecided = true;
            continue;
        }
        std::size_t j = 0;
        while (j < rest.size() && (rest[j] == ' ' || rest[j] == '\t')) ++j;
        const std::string_view end = rest.substr(j);
        // Blanks may follow the boundary, but then the line must end: with boundary "abc", "--abc
        // \r\n" matches and "--abcd\n" does not. At the end of input the line end may be missing
        // or be a lone CR.
        const bool complete = end == "\n" || end == "\r\n" || (atEnd && (end.empty() || end == "\r"));
        if (complete) {
            index = f;
            close = closing;
            return 2;
        }
        // The size limit stops a boundary followed by endless blanks from being held in memory for
        // ever; such a line is let go as ordinary text.
        if (!atEnd && (end.empty() || end == "\r") && line.size() < kMaxCandidate) undecided = true;
    }
    return undecided ? 1 : 0;
}

void MimeCopier::closeFrame(Frame& frame)
{
    if (frame.stage) {
        frame.stage->finish(out_);
    } else if (!frame.header.empty()) {
        // A header the entity never finished: its bytes as they came.
        out_.write(frame.header.data(), frame.header.size());
    }
    frame.header.clear();
}

// Closes from the innermost frame outwards, so bytes still held by a stage or an unfinished header
// come out before the delimiter line.
void MimeCopier::closeAbove(std::size_t index)
{
    while (frames_.size() > index + 1) {
        closeFrame(*frames_.back());
        frames_.pop_back();
    }
}

void MimeCopier::delimiter(std::size_t index, bool close)
{
    Frame& frame = *frames_[index];
    if (frame.state == Frame::State::epilogue) {
        // After the closing delimiter everything is epilogue, delimiter
        // lines included.
        closeAbove(index);
        out_.write(candidate_.data(), candidate_.size());
        candidate_.clear();
        return;
    }
    closeAbove(index);
    // The multipart itself may hold a part header cut short by this delimiter; it has to be
    // written before the delimiter to keep the order.
    closeFrame(frame);
    out_.write(candidate_.data(), candidate_.size());
    candidate_.clear();
    // With frames for "--a", "--b" and a text, the line "--a" closes the text and "--b", then
    // "--a" waits for the next part header.
    frame.state = close ? Frame::State::epilogue : Frame::State::header;
    frame.headerBad = false;
}

void MimeCopier::route(const char* bytes, std::size_t count)
{
    if (count == 0) return;
    Frame& frame = *frames_.back();
    if (frame.stage) {
        frame.stage->put(bytes, count, out_);
        return;
    }
    switch (frame.state) {
    case Frame::State::header:
        collectHeader(frame, bytes, count);
        return;
    case Frame::State::preamble:
    case Frame::State::epilogue:
    case Frame::State::inside:
        out_.write(bytes, count);
        return;
    }
}

// Bytes of a header come here at most one line at a time, the line's LF
// (when it has one) last.
void MimeCopier::collectHeader(Frame& frame, const char* bytes, std::size_t count)
{
    // Found before the new bytes are appended, as a line may arrive in pieces: with "A: b\nCo"
    // held and "nt: x\n" arriving, the line starts at 5 and is classified whole.
    const std::size_t lineStart = [&] {
        const std::size_t lf = frame.header.rfind('\n');
        return lf == std::string::npos ? 0 : lf + 1;
    }();
    frame.header.append(bytes, count);
    if (frame.header.size() > kMaxHeaderBytes) {
        headerFailed(frame);
        return;
    }
    if (frame.header.back() != '\n') return;
    const std::string_view line = std::string_view(frame.header).substr(lineStart);
    switch (classifyHeaderLine(line)) {
    case HeaderLine::empty:
        headerDone(frame);
        return;
    case HeaderLine::bad:
        headerFailed(frame);
        return;
    case HeaderLine::field:
    case HeaderLine::continuation:
        return;
    }
}

// The header cannot be read: it and the rest of the entity go out as they
// came.
void MimeCopier::headerFailed(Frame& frame)
{
    out_.write(frame.header.data(), frame.header.size());
    // Cleared once written, or closeFrame() would write the same bytes again.
    frame.header.clear();
    frame.state = Frame::State::inside;
    EntityPlan opaque;
    opaque.kind = EntityPlan::Kind::opaque;
    // The enclosing multiparts stay on the stack, so their delimiters are still recognised after
    // the unreadable part.
    pushEntity(opaque);
}

void MimeCopier::headerDone(Frame& frame)
{
    // The fields below are views into this string, so it must stay unchanged until they have been
    // written.
    const std::string header = std::move(frame.header);
    frame.header.clear();
    frame.state = Frame::State::inside;

    // Fields with their folds and line ends; the empty line last.
    std::vector<std::string_view> fields;
    const std::string_view all = header;
    std::size_t at = 0;
    std::size_t blankAt = 0;
    while (at < all.size()) {
        const std::size_t lf = all.find('\n', at);
        const std::size_t end = lf == std::string_view::npos ? all.size() : lf + 1;
        const std::string_view line = all.substr(at, end - at);
        const HeaderLine kind = classifyHeaderLine(line);
        if (kind == HeaderLine::empty) {
            blankAt = at;
            break;
        }
        if (kind == HeaderLine::continuation && !fields.empty()) {
            // The lines lie side by side in one buffer, so a fold is joined by stretching the view
            // of the field before it.
            fields.back() = all.substr(fields.back().data() - all.data(), end - (fields.back().data() - all.data()));
        } else {
            // A continuation with no field before it becomes an entry of its own, so its bytes are
            // not lost.
            fields.push_back(line);
        }
        at = end;
    }
    // The empty line is "\n" or "\r\n", and it also serves as the line end of the fields added
    // below.
    const std::string_view blank = all.substr(blankAt);

    EntityFacts facts;
    for (const std::string_view field : fields) noteField(facts, field);
    EntityPlan plan = planEntity(facts, frame.digest, frames_.size(), plan_);
    plan.crlf = blank != "\n";
    if (plan.kind == EntityPlan::Kind::text && plan.table != kNoTable) {
        std::vector<std::string> delimiters;
        for (const auto& f : frames_) {
            if (f->kind == EntityPlan::Kind::multipart) delimiters.push_back(f->boundary);
        }
        // Must come before the fields are written and the frame is pushed, since both depend on
        // writeQuotedPrintable. Delimiters of all open multiparts are passed, because an outer one
        // can end this part too.
        decideQuotedPrintable(plan, facts, ahead_, position_, delimiters);
    }

    std::string written;
    bool labelDone = false;
    bool encodingDone = false;
    for (const std::string_view field : fields) {
        std::string text(field);
        if (plan.relabel && !labelDone && fieldNameIs(field, "content-type")) {
            text = relabelContentType(text, target_);
            labelDone = true;
        }
        if (plan.writeQuotedPrintable && fieldNameIs(field, "content-transfer-encoding")) {
            // One field names the new encoding; a second one would contradict it.
            if (encodingDone) continue;
            text = rewriteTransferEncoding(text);
            encodingDone = true;
        }
        // Encoded words name their own charset, so they are recoded even where the body is opaque;
        // raw 8-bit text then follows the header table.
        text = recodeField(text, target_);
        written += translateHeaderText(plan.headerTable, plan.variant, text);
    }
    if (plan.addLabel) {
        written += "Content-Type: text/plain; charset=";
        written += charsetName(target_);
        written += blank;
    }
    // There was no encoding field to rewrite, so the new encoding is announced in an added one.
    if (plan.writeQuotedPrintable && !encodingDone) {
        written += "Content-Transfer-Encoding: quoted-printable";
        written += blank;
    }
    written += blank;
    out_.write(written.data(), written.size());
    pushEntity(plan);
}

void MimeCopier::finish()
{
    if (inCandidate_) {
        std::size_t index = 0;
        bool close = false;
        inCandidate_ = false;
        // With no more input an undecided line must be settled: "--abc--" without a line end
        // counts as the closing delimiter, while "--ab" goes out as ordinary bytes.
        if (matchCandidate(true, index, close) == 2) {
            delimiter(index, close);
        } else {
            const std::string held = std::move(candidate_);
            candidate_.clear();
            route(held.data(), held.size());
        }
    }
    // An unfinished header or a stage's last bytes are written here, innermost frame first.
    while (!frames_.empty()) {
        closeFrame(*frames_.back());
        frames_.pop_back();
    }
}

}  // namespace qp
