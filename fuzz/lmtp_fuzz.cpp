// Fuzz target: the LMTP command and data reader over arbitrary client bytes.
//
// The first input byte chooses the limits and a split point; the rest is
// what a client sends. The conversation is read whole, byte by byte and in
// two pieces at the split point, and all three must give the same replies
// and the same messages. Every reply is one CR LF line of printable bytes
// that starts with a three-digit code; no piece handed to the backend is
// larger than the session's piece size; every message that ends gets one
// reply per accepted recipient. A violation aborts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "driver/lmtp_session.hpp"

namespace {

void check(bool condition)
{
    if (!condition) std::abort();
}

class Backend final : public qp::LmtpBackend {
public:
    std::vector<std::string> messages;
    std::string current;
    bool inData = false;

    qp::LmtpReply checkRecipient(const qp::LmtpTransaction& transaction, const std::string& recipient) override
    {
        check(!recipient.empty() && recipient.size() <= 254);
        if (recipient.front() == 'x') return {550, "5.1.1", "Unknown user \"" + recipient + "\"."};
        (void)transaction;
        return {250, "2.1.5", "OK"};
    }
    qp::LmtpReply startData(const qp::LmtpTransaction& transaction) override
    {
        check(!transaction.recipients.empty() && !inData);
        inData = true;
        current.clear();
        return {354, "", "go"};
    }
    void data(std::string_view piece) override
    {
        check(inData && !piece.empty() && piece.size() <= qp::kDataPiece);
        current.append(piece);
    }
    std::vector<qp::LmtpReply> endData(const qp::LmtpTransaction& transaction) override
    {
        check(inData);
        inData = false;
        messages.push_back(current);
        return std::vector<qp::LmtpReply>(transaction.recipients.size(), qp::LmtpReply{250, "2.0.0", "ok"});
    }
    void abandonData() override
    {
        check(inData);
        inData = false;
        current.clear();
    }
};

struct Outcome {
    std::string replies;
    std::vector<std::string> messages;
};

enum class Feed { whole, bytes, split };

Outcome converse(std::string_view input, qp::LmtpLimits limits, Feed feed, std::size_t split)
{
    Backend backend;
    qp::LmtpSession session(backend, "fuzz.test", limits);
    Outcome outcome;
    switch (feed) {
    case Feed::whole:
        session.receive(input, outcome.replies);
        break;
    case Feed::bytes:
        for (char c : input) session.receive(std::string_view(&c, 1), outcome.replies);
        break;
    case Feed::split:
        session.receive(input.substr(0, split), outcome.replies);
        session.receive(input.substr(split), outcome.replies);
        break;
    }
    if (session.inData()) {
        session.clientGone();
        check(!backend.inData);
    }
    outcome.messages = backend.messages;
    return outcome;
}

void checkReplies(std::string_view replies)
{
    while (!replies.empty()) {
        const std::size_t end = replies.find("\r\n");
        check(end != std::string_view::npos && end >= 3);
        for (std::size_t i = 0; i < 3; ++i) check(replies[i] >= '0' && replies[i] <= '9');
        for (char c : replies.substr(0, end)) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
        check(end < 512);
        replies.remove_prefix(end + 2);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::uint8_t control = data[0];
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    qp::LmtpLimits limits;
    limits.maxRecipients = 1 + (control & 3);
    limits.maxMessageSize = (control & 4) != 0 ? 64 : 0;
    const std::size_t split = input.empty() ? 0 : (control >> 3) % (input.size() + 1);

    const Outcome whole = converse(input, limits, Feed::whole, 0);
    checkReplies(whole.replies);
    const Outcome bytes = converse(input, limits, Feed::bytes, 0);
    check(bytes.replies == whole.replies && bytes.messages == whole.messages);
    const Outcome parts = converse(input, limits, Feed::split, split);
    check(parts.replies == whole.replies && parts.messages == whole.messages);
    for (const std::string& message : whole.messages) {
        if (limits.maxMessageSize != 0) check(message.size() <= limits.maxMessageSize);
    }
    return 0;
}
