#include "driver/lmtp_session.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

namespace qp {

namespace {

// A reply line stays well inside the 512 octets a client must accept.
constexpr std::size_t kReplyTextLimit = 400;
// RFC 5321: a path of at most 256 octets with its angle brackets.
constexpr std::size_t kAddressLimit = 254;

char upperAscii(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string upperCopy(std::string_view text)
{
    std::string upper(text);
    for (char& c : upper) c = upperAscii(c);
    return upper;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (upperAscii(text[i]) != prefix[i]) return false;
    }
    return true;
}

std::string_view skipBlanks(std::string_view text)
{
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return text;
}

// An address the engine can hold whole and a reply can quote: printable
// ASCII only, and short enough never to be cut.
bool usableAddress(std::string_view address)
{
    if (address.size() > kAddressLimit) return false;
    return std::all_of(address.begin(), address.end(),
                       [](char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F; });
}

enum class PathStatus : std::uint8_t { ok, syntax, unusable };

// "<address>" at the front of `text` (a quoted local part may hold '>'),
// then the parameters behind it.
PathStatus takePath(std::string_view& text, std::string& address)
{
    text = skipBlanks(text);
    if (text.empty() || text.front() != '<') return PathStatus::syntax;
    bool quoted = false;
    std::size_t end = 1;
    for (; end < text.size(); ++end) {
        const char c = text[end];
        if (c == '\\' && quoted && end + 1 < text.size()) {
            ++end;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == '>' && !quoted) {
            break;
        }
    }
    if (end >= text.size()) return PathStatus::syntax;
    std::string_view inside = text.substr(1, end - 1);
    text.remove_prefix(end + 1);
    if (!text.empty() && text.front() != ' ') return PathStatus::syntax;
    // A source route ("@a,@b:user@c") is obsolete; the mailbox is behind it.
    if (!inside.empty() && inside.front() == '@') {
        const std::size_t colon = inside.find(':');
        if (colon == std::string_view::npos) return PathStatus::syntax;
        inside.remove_prefix(colon + 1);
    }
    if (!usableAddress(inside)) return PathStatus::unusable;
    address.assign(inside);
    return PathStatus::ok;
}

// The next blank-separated word of the parameters.
bool nextParameter(std::string_view& text, std::string_view& word)
{
    text = skipBlanks(text);
    if (text.empty()) return false;
    const std::size_t end = std::min(text.find(' '), text.size());
    word = text.substr(0, end);
    text.remove_prefix(end);
    return true;
}

bool parseSize(std::string_view digits, std::uint64_t& size)
{
    if (digits.empty() || digits.size() > 19) return false;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    return result.ec == std::errc() && result.ptr == digits.data() + digits.size();
}

}  // namespace

LmtpSession::LmtpSession(LmtpBackend& backend, std::string hostName, LmtpLimits limits)
    : backend_(backend), host_(std::move(hostName)), limits_(limits)
{
}

std::string LmtpSession::formatReply(const LmtpReply& reply, bool last)
{
    std::string line = std::to_string(reply.code);
    line += last ? ' ' : '-';
    if (!reply.status.empty()) {
        line += reply.status;
        line += ' ';
    }
    // Reply texts may quote a message's or a file's bytes: nothing in them
    // may end the line or pass for a control sequence.
    std::size_t taken = 0;
    for (char c : reply.text) {
        if (taken++ == kReplyTextLimit) break;
        const auto byte = static_cast<unsigned char>(c);
        line += (byte < 0x20 || byte >= 0x7F) ? '?' : c;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    line += "\r\n";
    return line;
}

std::string LmtpSession::greeting() const
{
    return formatReply(LmtpReply{220, "", host_ + " LMTP quillpost-lmtp ready"});
}

void LmtpSession::reply(std::string& replies, int code, std::string_view status, std::string_view text) const
{
    replies += formatReply(LmtpReply{code, std::string(status), std::string(text)});
}

void LmtpSession::receive(std::string_view bytes, std::string& replies)
{
    while (!bytes.empty() && !closed_) {
        if (state_ == State::data) {
            bytes.remove_prefix(receiveData(bytes, replies));
            continue;
        }
        const std::size_t end = bytes.find('\n');
        const std::size_t taken = end == std::string_view::npos ? bytes.size() : end + 1;
        // Only the first octets of a line that is too long are kept.
        if (line_.size() + taken > kLmtpLineLimit) {
            lineTooLong_ = true;
            line_.clear();
        } else if (!lineTooLong_) {
            line_.append(bytes.substr(0, taken));
        }
        bytes.remove_prefix(taken);
        if (end == std::string_view::npos) return;

        std::string line = std::exchange(line_, {});
        if (std::exchange(lineTooLong_, false)) {
            reply(replies, 500, "5.5.2", "Line too long");
            continue;
        }
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        commandLine(line, replies);
    }
}

void LmtpSession::commandLine(std::string_view line, std::string& replies)
{
    const std::size_t blank = std::min(line.find(' '), line.size());
    const std::string verb = upperCopy(line.substr(0, blank));
    const std::string_view arguments = line.substr(blank);

    if (verb == "LHLO") {
        if (skipBlanks(arguments).empty()) {
            reply(replies, 501, "5.5.4", "Syntax: LHLO hostname");
            return;
        }
        resetTransaction();
        state_ = State::ready;
        std::string size = "SIZE";
        if (limits_.maxMessageSize != 0) size += " " + std::to_string(limits_.maxMessageSize);
        const std::string lines[] = {host_, "PIPELINING", "ENHANCEDSTATUSCODES", "8BITMIME", size};
        for (std::size_t i = 0; i < std::size(lines); ++i) {
            replies += formatReply(LmtpReply{250, "", lines[i]}, i + 1 == std::size(lines));
        }
    } else if (verb == "MAIL") {
        if (state_ == State::start) {
            reply(replies, 503, "5.5.1", "Send LHLO first");
        } else if (state_ == State::transaction) {
            reply(replies, 503, "5.5.1", "Nested MAIL command");
        } else {
            mailFrom(arguments, replies);
        }
    } else if (verb == "RCPT") {
        if (state_ != State::transaction) {
            reply(replies, 503, "5.5.1", "Need MAIL before RCPT");
        } else {
            rcptTo(arguments, replies);
        }
    } else if (verb == "DATA") {
        if (state_ != State::transaction) {
            reply(replies, 503, "5.5.1", "Need MAIL before DATA");
        } else if (!skipBlanks(arguments).empty()) {
            reply(replies, 501, "5.5.4", "DATA takes no arguments");
        } else if (transaction_.recipients.empty()) {
            reply(replies, 503, "5.5.1", "No valid recipients");
        } else {
            startDataPhase(replies);
        }
    } else if (verb == "RSET") {
        resetTransaction();
        reply(replies, 250, "2.0.0", "OK");
    } else if (verb == "NOOP") {
        reply(replies, 250, "2.0.0", "OK");
    } else if (verb == "QUIT") {
        reply(replies, 221, "2.0.0", host_ + " closing connection");
        resetTransaction();
        closed_ = true;
    } else if (verb == "VRFY") {
        reply(replies, 252, "2.5.0", "Cannot verify the user; RCPT will tell");
    } else if (verb == "HELO" || verb == "EHLO") {
        reply(replies, 500, "5.5.1", "This is LMTP: use LHLO");
    } else if (verb.empty()) {
        reply(replies, 500, "5.5.2", "Empty command");
    } else {
        reply(replies, 500, "5.5.1", "Command unrecognized");
    }
}

void LmtpSession::mailFrom(std::string_view arguments, std::string& replies)
{
    arguments = skipBlanks(arguments);
    if (!startsWithNoCase(arguments, "FROM:")) {
        reply(replies, 501, "5.5.4", "Syntax: MAIL FROM:<address>");
        return;
    }
    arguments.remove_prefix(5);
    std::string sender;
    switch (takePath(arguments, sender)) {
    case PathStatus::ok:
        break;
    case PathStatus::syntax:
        reply(replies, 501, "5.5.4", "Syntax: MAIL FROM:<address>");
        return;
    case PathStatus::unusable:
        reply(replies, 501, "5.1.7", "Bad sender address syntax");
        return;
    }
    bool eightBit = false;
    std::string_view word;
    while (nextParameter(arguments, word)) {
        const std::string upper = upperCopy(word);
        std::uint64_t size = 0;
        if (upper.starts_with("SIZE=") && parseSize(word.substr(5), size)) {
            if (limits_.maxMessageSize != 0 && size > limits_.maxMessageSize) {
                reply(replies, 552, "5.3.4", "Message size exceeds fixed limit");
                return;
            }
        } else if (upper == "BODY=8BITMIME") {
            eightBit = true;
        } else if (upper == "BODY=7BIT") {
            eightBit = false;
        } else {
            reply(replies, 555, "5.5.4", "Unsupported parameter " + std::string(word));
            return;
        }
    }
    transaction_ = LmtpTransaction{};
    transaction_.sender = std::move(sender);
    transaction_.eightBit = eightBit;
    state_ = State::transaction;
    reply(replies, 250, "2.1.0", "OK");
}

void LmtpSession::rcptTo(std::string_view arguments, std::string& replies)
{
    arguments = skipBlanks(arguments);
    if (!startsWithNoCase(arguments, "TO:")) {
        reply(replies, 501, "5.5.4", "Syntax: RCPT TO:<address>");
        return;
    }
    arguments.remove_prefix(3);
    std::string recipient;
    const PathStatus status = takePath(arguments, recipient);
    if (status == PathStatus::syntax) {
        reply(replies, 501, "5.5.4", "Syntax: RCPT TO:<address>");
        return;
    }
    if (status == PathStatus::unusable || recipient.empty()) {
        reply(replies, 501, "5.1.3", "Bad recipient address syntax");
        return;
    }
    std::string_view word;
    if (nextParameter(arguments, word)) {
        reply(replies, 555, "5.5.4", "Unsupported parameter " + std::string(word));
        return;
    }
    if (transaction_.recipients.size() >= limits_.maxRecipients) {
        reply(replies, 452, "4.5.3", "Too many recipients");
        return;
    }
    const LmtpReply verdict = backend_.checkRecipient(transaction_, recipient);
    replies += formatReply(verdict);
    if (verdict.code == 250) transaction_.recipients.push_back(std::move(recipient));
}

void LmtpSession::startDataPhase(std::string& replies)
{
    const LmtpReply answer = backend_.startData(transaction_);
    replies += formatReply(answer);
    if (answer.code != 354) return;
    state_ = State::data;
    dataAt_ = DataAt::lineStart;
    lastEndCrLf_ = true;
    lastByteCr_ = false;
    piece_.clear();
    dataSize_ = 0;
    oversize_ = false;
}

std::size_t LmtpSession::receiveData(std::string_view bytes, std::string& replies)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        const char c = bytes[i];
        switch (dataAt_) {
        case DataAt::lineStart:
            if (c == '.') {
                dataAt_ = DataAt::dot;
                ++i;
            } else {
                dataAt_ = DataAt::inLine;
            }
            break;
        case DataAt::dot:
            if (c == '\r') {
                dataAt_ = DataAt::dotCr;
                ++i;
            } else if (c == '\n') {
                // A dot line ended by a bare LF never ends the data.
                emit(".\n");
                lastEndCrLf_ = false;
                dataAt_ = DataAt::lineStart;
                ++i;
            } else {
                // The stuffed dot goes; the rest of the line is data.
                lastByteCr_ = false;
                dataAt_ = DataAt::inLine;
            }
            break;
        case DataAt::dotCr:
            if (c == '\n' && lastEndCrLf_) {
                endOfData(replies);
                return i + 1;
            }
            if (c == '\n') {
                emit(".\r\n");
                lastEndCrLf_ = true;
                dataAt_ = DataAt::lineStart;
                ++i;
            } else {
                emit("\r");
                lastByteCr_ = true;
                dataAt_ = DataAt::inLine;
            }
            break;
        case DataAt::inLine: {
            const std::size_t end = bytes.find('\n', i);
            if (end == std::string_view::npos) {
                emit(bytes.substr(i));
                lastByteCr_ = bytes.back() == '\r';
                return bytes.size();
            }
            emit(bytes.substr(i, end + 1 - i));
            lastEndCrLf_ = end > i ? bytes[end - 1] == '\r' : lastByteCr_;
            lastByteCr_ = false;
            dataAt_ = DataAt::lineStart;
            i = end + 1;
            break;
        }
        }
    }
    return bytes.size();
}

void LmtpSession::emit(std::string_view bytes)
{
    dataSize_ += bytes.size();
    if (oversize_) return;
    if (limits_.maxMessageSize != 0 && dataSize_ > limits_.maxMessageSize) {
        // Nothing more is kept; the data is still read to its end, so the
        // client's next command is read as a command.
        oversize_ = true;
        piece_.clear();
        backend_.abandonData();
        return;
    }
    while (!bytes.empty()) {
        const std::size_t room = kDataPiece - piece_.size();
        const std::size_t taken = std::min(room, bytes.size());
        piece_.append(bytes.substr(0, taken));
        bytes.remove_prefix(taken);
        if (piece_.size() == kDataPiece) flushPiece();
    }
}

void LmtpSession::flushPiece()
{
    if (piece_.empty()) return;
    backend_.data(piece_);
    piece_.clear();
}

void LmtpSession::endOfData(std::string& replies)
{
    state_ = State::ready;
    const std::size_t owed = transaction_.recipients.size();
    if (oversize_) {
        for (std::size_t i = 0; i < owed; ++i) reply(replies, 552, "5.3.4", "Message size exceeds fixed limit");
    } else {
        flushPiece();
        std::vector<LmtpReply> answers = backend_.endData(transaction_);
        // One reply is owed per accepted recipient, whatever the backend
        // gave: a client waits for each of them.
        answers.resize(owed, LmtpReply{451, "4.3.0", "No result for this recipient"});
        for (const LmtpReply& answer : answers) replies += formatReply(answer);
    }
    transaction_ = LmtpTransaction{};
}

void LmtpSession::resetTransaction()
{
    transaction_ = LmtpTransaction{};
    if (state_ == State::transaction) state_ = State::ready;
}

void LmtpSession::clientGone()
{
    if (state_ == State::data && !oversize_) backend_.abandonData();
    state_ = State::ready;
    closed_ = true;
}

void LmtpSession::timedOut(std::string& replies)
{
    if (closed_) return;
    reply(replies, 421, "4.4.2", host_ + " idle timeout, closing connection");
    clientGone();
}

}  // namespace qp
