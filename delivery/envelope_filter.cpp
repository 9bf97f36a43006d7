#include "delivery/envelope_filter.hpp"

#include "support/text.hpp"

namespace qp {
namespace {

constexpr std::string_view kFromWord = "From ";

}  // namespace

void EnvelopeFilter::put(std::string_view bytes)
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (state_ == State::passAll) {
            out_.write(bytes.substr(at));
            return;
        }
        if (state_ == State::skipping) {
            // The envelope line is left out up to its line end.
            const std::size_t end = bytes.find('\n', at);
            if (end == std::string_view::npos) return;
            at = end + 1;
            endOfLine();
            continue;
        }
        if (state_ == State::inLine) {
            // The rest of a header line goes in one piece.
            const std::size_t end = bytes.find('\n', at);
            const std::size_t stop = end == std::string_view::npos ? bytes.size() : end + 1;
            out_.write(bytes.substr(at, stop - at));
            if (end != std::string_view::npos) endOfLine();
            at = stop;
            continue;
        }
        step(bytes[at++]);
    }
}

void EnvelopeFilter::finish()
{
    release();
    state_ = State::passAll;
}

// A line has ended: the next one is decided as well only in the header.
void EnvelopeFilter::endOfLine()
{
    state_ = scope_ == Scope::headerBlock ? State::lineStart : State::passAll;
}

void EnvelopeFilter::release()
{
    if (matched_ != 0) out_.write(std::string_view(held_, matched_));
    matched_ = 0;
}

void EnvelopeFilter::step(char c)
{
    switch (state_) {
    case State::skipping:
        // put() leaves out a whole envelope line at once.
        if (c == '\n') endOfLine();
        return;
    case State::crAtStart:
        // CR LF: the empty line that ends the header.
        out_.write(std::string_view(&c, 1));
        state_ = c == '\n' ? State::passAll : State::inLine;
        return;
    case State::lineStart:
        if (matched_ == 0 && scope_ == Scope::headerBlock && (c == '\n' || c == '\r')) {
            out_.write(std::string_view(&c, 1));
            state_ = c == '\n' ? State::passAll : State::crAtStart;
            return;
        }
        if (upperChar(c) == upperChar(kFromWord[matched_])) {
            held_[matched_++] = c;
            if (matched_ == kFromWord.size()) {
                matched_ = 0;
                state_ = State::skipping;
            }
            return;
        }
        release();
        out_.write(std::string_view(&c, 1));
        if (c == '\n') {
            endOfLine();
        } else {
            state_ = scope_ == Scope::headerBlock ? State::inLine : State::passAll;
        }
        return;
    case State::inLine:
    case State::passAll:
        out_.write(std::string_view(&c, 1));
        if (state_ == State::inLine && c == '\n') endOfLine();
        return;
    }
}

}  // namespace qp
