// mbox_filter.hpp - the framing of one message in a Unix mbox file.
//
// What the mbox backend stacks between the message and the file:
//   - the line ends a mailbox lacks, so that the message starts on a clean
//     line after an empty one (a mailbox left mid-line by a killed writer
//     would otherwise swallow the next message): mboxGap;
//   - the message's "From sender date" line (mboxFromLine, layout.hpp);
//   - a leading envelope line of the message left out (EnvelopeFilter);
//   - CR LF written as LF (a lone CR stays);
//   - every line of '>'s followed by "From " quoted with one more '>'
//     (reversible: ">From " becomes ">>From "); the '>'s are counted, not
//     kept, so no line needs memory;
//   - a line end and one empty line after the message.
// Fed in pieces of any size, the filter writes the same bytes. It works on
// whole pieces: it looks only at line ends and at the first bytes of each
// line, and hands the bytes between the places it changes to the sink in
// one write each (a piece of LF lines without a line to quote is one write).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "delivery/backend.hpp"
#include "delivery/envelope_filter.hpp"

namespace qp {

// The line ends to write before a message into a mailbox whose last bytes
// are `tail` (up to three; empty for an empty mailbox): none when it ends
// in an empty line, LF when it ends in a line end, two LFs otherwise.
std::string_view mboxGap(std::string_view tail);

class MboxFilter {
public:
    explicit MboxFilter(ByteSink& out) : encoder_(out), envelope_(encoder_, EnvelopeFilter::Scope::firstLine) {}

    // Before the message: the gap after `tail` and the "From " line.
    void begin(std::string_view tail, std::string_view fromLine);
    void put(std::string_view bytes) { envelope_.put(bytes); }
    void finish();

private:
    class Encoder final : public ByteSink {
    public:
        explicit Encoder(ByteSink& out) : out_(out) {}
        void write(std::string_view bytes) override;
        void writeRaw(std::string_view bytes);
        void finish();

    private:
        std::size_t settle(std::string_view bytes);
        void step(char c);
        void quote(char c);
        void releaseHeld();
        void send(std::string_view bytes);
        bool holding() const { return quoteMarks_ != 0 || fromMatched_ != 0; }

        ByteSink& out_;
        bool pendingCr_ = false;         // a CR ended the last piece
        bool atLineStart_ = true;
        std::uint64_t quoteMarks_ = 0;   // '>' held at the start of the line
        std::size_t fromMatched_ = 0;    // bytes of "From " held after them
        char lastSent_ = '\n';
    };

    Encoder encoder_;
    EnvelopeFilter envelope_;
};

}  // namespace qp
