// envelope_filter.hpp - leaves a message's own envelope lines out of a copy.
//
// A line whose first five bytes are "From " in any letter case is an
// envelope line, not a header line. Layouts that write their own framing
// (mbox) or none (Maildir) leave it out: mbox only a leading one, as its
// own "From " line replaces it; Maildir every one in the header block (up
// to the first empty line), where a reader would take it for a broken
// header. Bytes pass through in order otherwise; the filter holds at most
// the five bytes it is still deciding on. Fed in pieces of any size, it
// writes the same bytes. Used by the mbox and Maildir backends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "delivery/backend.hpp"

namespace qp {

class EnvelopeFilter {
public:
    enum class Scope : std::uint8_t { firstLine, headerBlock };
    EnvelopeFilter(ByteSink& out, Scope scope) : out_(out), scope_(scope) {}

    void put(std::string_view bytes);
    // The end of the message: bytes still held are written.
    void finish();
    // From now on every byte passes unchanged.
    bool passing() const { return state_ == State::passAll; }

private:
    enum class State : std::uint8_t { lineStart, crAtStart, inLine, skipping, passAll };
    void step(char c);
    void endOfLine();
    void release();

    ByteSink& out_;
    Scope scope_;
    State state_ = State::lineStart;
    char held_[5] = {};
    std::size_t matched_ = 0;   // bytes of "From " held at a line start
};

}  // namespace qp
