// lmtp_session.hpp - the LMTP protocol (RFC 2033) as bytes in, replies out.
//
// LmtpSession reads what the client sends, in pieces of any size, and
// appends the replies it owes to a text the caller writes out: commands
// (LHLO, MAIL FROM with SIZE= and BODY=, RCPT TO, DATA, RSET, NOOP, QUIT,
// VRFY), the message data with dot-unstuffing, and one reply per accepted
// recipient after the data. The engine is reached only through LmtpBackend,
// so the session is tested without a process, a file or a socket.
//
// Framing: a command line ends in CR LF or a bare LF and may be at most
// 512 octets with its line end (a longer one is read to its end and answered
// 500 5.5.2). Data lines may be of any length and end in CR LF or a bare LF;
// the data ends only at CR LF "." CR LF (the data's first line counts as
// following a CR LF), so a dot line ended by a bare LF stays data and no
// transaction can be smuggled inside another. A leading dot is removed from
// a line that holds more than the dot; a line of a dot alone that does not
// end the data is kept as sent. Memory is bounded: data is handed to the
// backend in pieces of at most kDataPiece bytes as it arrives.
//
// Called by the quillpost-lmtp program (driver/lmtp.cpp) and the fuzz
// target. Nothing here fails: every problem is a reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qp {

inline constexpr std::size_t kLmtpLineLimit = 512;         // a command line with its CR LF
inline constexpr std::size_t kLmtpDefaultRecipients = 1000;
inline constexpr std::size_t kDataPiece = 64 * 1024;

struct LmtpLimits {
    std::size_t maxRecipients = kLmtpDefaultRecipients;
    std::uint64_t maxMessageSize = 0;   // octets of the unstuffed data; 0: no limit
};

// One envelope address as the client gave it, without its angle brackets
// ("" for the null sender).
struct LmtpTransaction {
    std::string sender;
    std::vector<std::string> recipients;   // the accepted ones, in order
    bool eightBit = false;
};

// A reply: the basic code (250, 550, ...), the enhanced code ("2.1.5") and
// a one-line text.
struct LmtpReply {
    int code = 0;
    std::string status;
    std::string text;
};

// What the session asks of the engine.
class LmtpBackend {
public:
    // The reply to RCPT TO for `recipient` in the transaction so far (whose
    // accepted recipients do not yet include it): 250 to accept it.
    virtual LmtpReply checkRecipient(const LmtpTransaction& transaction, const std::string& recipient) = 0;
    // The data is about to come: a 354 reply accepts it, anything else is
    // sent in its place and no data is read.
    virtual LmtpReply startData(const LmtpTransaction& transaction) = 0;
    // A piece of the unstuffed data (never more than kDataPiece bytes).
    virtual void data(std::string_view piece) = 0;
    // The data is complete: one reply per accepted recipient, in order.
    virtual std::vector<LmtpReply> endData(const LmtpTransaction& transaction) = 0;
    // The data is not wanted after all (the size limit was passed, or the
    // client went away): whatever was kept of it goes.
    virtual void abandonData() = 0;

protected:
    ~LmtpBackend() = default;
};

class LmtpSession {
public:
    LmtpSession(LmtpBackend& backend, std::string hostName, LmtpLimits limits);

    // The 220 greeting.
    std::string greeting() const;
    // Reads the bytes and appends to `replies` what is owed for them.
    void receive(std::string_view bytes, std::string& replies);
    // The client has gone: a message in progress is abandoned.
    void clientGone();
    // The idle time-out passed: the 421 reply, the message in progress
    // abandoned, and the session closed.
    void timedOut(std::string& replies);
    // QUIT was answered, or the time-out: nothing more is read.
    bool closed() const { return closed_; }
    // Whether the message data is being read (for the caller's clean-up).
    bool inData() const { return state_ == State::data; }

    // The text of a reply line ("250 2.0.0 text" CR LF); `last` false gives
    // the "250-" form of a multi-line reply.
    static std::string formatReply(const LmtpReply& reply, bool last = true);

private:
    enum class State : std::uint8_t { start, ready, transaction, data };
    // Where the data reader stands on its line.
    enum class DataAt : std::uint8_t { lineStart, inLine, dot, dotCr };

    void commandLine(std::string_view line, std::string& replies);
    void mailFrom(std::string_view arguments, std::string& replies);
    void rcptTo(std::string_view arguments, std::string& replies);
    void startDataPhase(std::string& replies);
    std::size_t receiveData(std::string_view bytes, std::string& replies);
    void emit(std::string_view bytes);
    void flushPiece();
    void endOfData(std::string& replies);
    void resetTransaction();
    void reply(std::string& replies, int code, std::string_view status, std::string_view text) const;

    LmtpBackend& backend_;
    std::string host_;
    LmtpLimits limits_;
    State state_ = State::start;
    bool closed_ = false;
    LmtpTransaction transaction_;
    std::size_t recipientsOffered_ = 0;
    // The command line being read, and whether it passed the limit.
    std::string line_;
    bool lineTooLong_ = false;
    // The data reader.
    DataAt dataAt_ = DataAt::lineStart;
    bool lastEndCrLf_ = true;   // the line before ended in CR LF (or none came yet)
    bool lastByteCr_ = false;   // the last data byte read was a CR
    std::string piece_;
    std::uint64_t dataSize_ = 0;
    bool oversize_ = false;
};

}  // namespace qp
