#include "delivery/mbox_filter.hpp"

namespace qp {
namespace {

constexpr std::string_view kFromWord = "From ";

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
    for (const char c : bytes) emit(c);
    flush();
}

// CR LF becomes LF; a CR on its own stays.
void MboxFilter::Encoder::write(std::string_view bytes)
{
    for (const char c : bytes) {
        if (pendingCr_) {
            pendingCr_ = false;
            if (c != '\n') quote('\r');
        }
        if (c == '\r') {
            pendingCr_ = true;
            continue;
        }
        quote(c);
    }
    flush();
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
            emit('>');
        }
        for (; quoteMarks_ > 0; --quoteMarks_) emit('>');
        for (std::size_t i = 0; i < fromMatched_; ++i) emit(kFromWord[i]);
        const bool matchedWhole = fromMatched_ == kFromWord.size();
        fromMatched_ = 0;
        atLineStart_ = false;
        if (matchedWhole) return;
    }
    emit(c);
    if (c == '\n') atLineStart_ = true;
}

// The message ends with a line end and one empty line, so the next "From "
// line starts a message.
void MboxFilter::Encoder::finish()
{
    if (pendingCr_) quote('\r');
    pendingCr_ = false;
    for (; quoteMarks_ > 0; --quoteMarks_) emit('>');
    for (std::size_t i = 0; i < fromMatched_; ++i) emit(kFromWord[i]);
    fromMatched_ = 0;
    if (lastEmitted_ != '\n') emit('\n');
    emit('\n');
    flush();
}

void MboxFilter::Encoder::emit(char c)
{
    if (used_ == sizeof(staged_)) flush();
    staged_[used_++] = c;
    lastEmitted_ = c;
}

void MboxFilter::Encoder::flush()
{
    if (used_ == 0) return;
    out_.write(std::string_view(staged_, used_));
    used_ = 0;
}

}  // namespace qp
