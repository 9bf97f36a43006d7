#include "delivery/mbox_filter.hpp"

#include <algorithm>
#include <cstring>

namespace qp {
namespace {

constexpr std::string_view kFromWord = "From ";
// The '>'s held at a line start go out in pieces of this.
constexpr std::string_view kMarks = ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>";

// The offset of the next LF at or after `from`, or the size when none.
std::size_t nextLineEnd(std::string_view bytes, std::size_t from)
{
    const void* hit = std::memchr(bytes.data() + from, '\n', bytes.size() - from);
    return hit == nullptr ? bytes.size() : static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data());
}

enum class LineStart : std::uint8_t { plain, quoted, undecided };

// How the line that starts at `at` begins: '>'s (`marks` of them) and
// "From " (quoted), anything else (plain), or the piece ends before that is
// known (undecided: `marks` '>'s and `matched` bytes of "From " so far).
LineStart lineStartAt(std::string_view bytes, std::size_t at, std::size_t& marks, std::size_t& matched)
{
    std::size_t word = at;
    while (word < bytes.size() && bytes[word] == '>') ++word;
    marks = word - at;
    matched = 0;
    while (matched < kFromWord.size() && word + matched < bytes.size() &&
           bytes[word + matched] == kFromWord[matched]) {
        ++matched;
    }
    if (matched == kFromWord.size()) return LineStart::quoted;
    return word + matched == bytes.size() ? LineStart::undecided : LineStart::plain;
}

}  // namespace

std::string_view mboxGap(std::string_view tail)
{
    if (tail.empty() || tail.ends_with("\n\n") || tail.ends_with("\n\r\n")) return "";
    if (tail.ends_with('\n')) return "\n";
    return "\n\n";
}

void MboxFilter::begin(std::string_view tail, std::string_view fromLine)
{
    encoder_.writeRaw(mboxGap(tail));
    encoder_.writeRaw(fromLine);
}

void MboxFilter::finish()
{
    envelope_.finish();
    encoder_.finish();
}

void MboxFilter::Encoder::writeRaw(std::string_view bytes)
{
    send(bytes);
}

// The piece goes out in runs of unchanged bytes; a run ends only where a
// byte is left out (the CR of CR LF) or one is put in (the '>' of a quoted
// line). What the piece leaves undecided at its end (a CR, or a line start
// of '>'s and part of "From ") is held in the state and settled by the next
// piece or by finish.
void MboxFilter::Encoder::write(std::string_view bytes)
{
    std::size_t at = settle(bytes);
    std::size_t run = at;
    while (at < bytes.size()) {
        if (atLineStart_) {
            std::size_t marks = 0;
            std::size_t matched = 0;
            const LineStart start = lineStartAt(bytes, at, marks, matched);
            if (start == LineStart::undecided) {
                send(bytes.substr(run, at - run));
                quoteMarks_ = marks;
                fromMatched_ = matched;
                return;
            }
            atLineStart_ = false;
            if (start == LineStart::quoted) {
                send(bytes.substr(run, at - run));
                send(">");
                run = at;
                at += marks + kFromWord.size();
                continue;
            }
        }
        const std::size_t end = nextLineEnd(bytes, at);
        if (end == bytes.size()) {
            // The line goes on in the next piece; a CR at the very end waits
            // for the byte after it.
            if (bytes.back() == '\r') {
                send(bytes.substr(run, bytes.size() - 1 - run));
                pendingCr_ = true;
                return;
            }
            break;
        }
        if (end > at && bytes[end - 1] == '\r') {
            send(bytes.substr(run, end - 1 - run));
            run = end;
        }
        at = end + 1;
        atLineStart_ = true;
    }
    send(bytes.substr(run));
}

// The bytes the last piece left undecided are decided one by one, at most a
// CR or a line start's '>'s and "From "; returns where the piece goes on.
std::size_t MboxFilter::Encoder::settle(std::string_view bytes)
{
    std::size_t at = 0;
    while (at < bytes.size() && (pendingCr_ || holding())) {
        if (!pendingCr_ && fromMatched_ == 0 && bytes[at] == '>') {
            // A line of '>'s that goes on: counted in one step.
            const std::size_t end = std::min(bytes.find_first_not_of('>', at), bytes.size());
            quoteMarks_ += end - at;
            at = end;
            continue;
        }
        step(bytes[at++]);
    }
    return at;
}

// CR LF becomes LF; a CR on its own stays.
void MboxFilter::Encoder::step(char c)
{
    if (pendingCr_) {
        pendingCr_ = false;
        if (c != '\n') quote('\r');
    }
    if (c == '\r') {
        pendingCr_ = true;
        return;
    }
    quote(c);
}

void MboxFilter::Encoder::quote(char c)
{
    if (atLineStart_) {
        if (fromMatched_ == 0 && c == '>') {
            ++quoteMarks_;
            return;
        }
        if (c == kFromWord[fromMatched_]) {
            if (++fromMatched_ < kFromWord.size()) return;
            send(">");
        }
        const bool matchedWhole = fromMatched_ == kFromWord.size();
        releaseHeld();
        atLineStart_ = false;
        if (matchedWhole) return;
    }
    send(std::string_view(&c, 1));
    if (c == '\n') atLineStart_ = true;
}

void MboxFilter::Encoder::releaseHeld()
{
    while (quoteMarks_ != 0) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(quoteMarks_, kMarks.size()));
        send(kMarks.substr(0, count));
        quoteMarks_ -= count;
    }
    send(kFromWord.substr(0, fromMatched_));
    fromMatched_ = 0;
}

// The message ends with a line end and one empty line, so the next "From "
// line starts a message.
void MboxFilter::Encoder::finish()
{
    if (pendingCr_) {
        pendingCr_ = false;
        quote('\r');
    }
    releaseHeld();
    send(lastSent_ == '\n' ? "\n" : "\n\n");
}

void MboxFilter::Encoder::send(std::string_view bytes)
{
    if (bytes.empty()) return;
    out_.write(bytes);
    lastSent_ = bytes.back();
}

}  // namespace qp
