// Fuzz target: the streaming MIME copy over arbitrary bodies.
//
// The input is cut at 0xFF bytes into pieces. The first byte of the input
// chooses the plan (a forced table or a single page, UTF-8 among them, so
// that lengths change) and the size of the
// pieces the body is fed in; each further piece becomes one part of a
// multipart/mixed body with boundary kBoundary: its first byte picks the
// part's header from a small set (text in each transfer encoding, an
// image, binary data, a signed multipart, a forwarded message, none), the
// rest is the part's body as it comes, fake boundaries and all.
//
// The judge is a boundary splitter of its own, not the reader under test:
// both the body and its copy are cut at the lines that are kBoundary
// delimiters, and every segment that began as a part whose content is not
// text (an image, binary data, a signed multipart), as well as the preamble
// and the epilogue, must come out byte for byte. The copy must also not
// depend on the size of the pieces it was fed in. Any violation aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "compose/body_stage.hpp"
#include "compose/mime_copy.hpp"

namespace {

constexpr std::string_view kBoundary = "qp-fuzz";

void check(bool condition, const char* what)
{
    if (condition) return;
    std::fprintf(stderr, "mime_fuzz: %s\n", what);
    std::abort();
}

class StringSink final : public qp::ByteSink {
public:
    void write(const char* bytes, std::size_t count) override { text.append(bytes, count); }
    std::string text;
};

struct PartKind {
    std::string_view header;
    bool keeps;  // not text: must come out as it went in
};

constexpr PartKind kKinds[] = {
    {"Content-Type: text/plain; charset=koi8-r\r\n\r\n", false},
    {"Content-Type: text/plain; charset=cp866\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n", false},
    {"Content-Type: text/html; charset=\"windows-1251\"\r\nContent-Transfer-Encoding: base64\r\n\r\n", false},
    {"Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\n", true},
    {"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n\r\n", true},
    {"Content-Type: multipart/signed; boundary=s; protocol=\"application/pgp-signature\"\r\n\r\n", true},
    {"Content-Type: message/rfc822\r\n\r\n", false},
    {"Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n", false},
    {"", false},
};

// The harness's own splitter: the segments between delimiter lines of
// kBoundary ("--" boundary, "--" for the last, blanks, then the line end or
// the end of the text), each delimiter line kept at the front of the
// segment after it.
std::vector<std::string> segments(const std::string& text)
{
    std::vector<std::string> out(1);
    const std::string delimiter = "--" + std::string(kBoundary);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string_view line = std::string_view(text).substr(at, end - at);
        bool isDelimiter = false;
        if (line.starts_with(delimiter)) {
            std::string_view rest = line.substr(delimiter.size());
            if (rest.starts_with("--")) rest.remove_prefix(2);
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
            isDelimiter = rest.empty() || rest == "\n" || rest == "\r\n" || rest == "\r";
        }
        if (isDelimiter) out.emplace_back();
        out.back().append(line);
        at = end;
    }
    return out;
}

std::string copyOf(const std::string& body, const qp::CopyPlan& plan, std::size_t piece)
{
    StringSink sink;
    qp::MimeCopier copier(plan, sink);
    qp::EntityPlan top;
    top.kind = qp::EntityPlan::Kind::multipart;
    top.boundary = std::string(kBoundary);
    copier.start(top);
    for (std::size_t at = 0; at < body.size(); at += piece) {
        copier.put(body.data() + at, std::min(piece, body.size() - at));
    }
    copier.finish();
    return sink.text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto control = static_cast<std::uint8_t>(input[0]);

    qp::CopyPlan plan;
    plan.set = true;
    plan.active = true;
    switch (control & 3) {
    case 0:
        plan.forced = qp::TableNumber::koiWin;
        plan.target = qp::WIN;
        break;
    case 1:
        plan.target = qp::ALT;
        break;
    case 2:
        plan.target = qp::UTF;  // lengths change
        break;
    default:
        plan.forced = qp::TableNumber::utfKoi;
        plan.target = qp::KOI;
        break;
    }
    static constexpr std::size_t kPieces[] = {1, 2, 3, 7, 64, 4096, 65536};
    const std::size_t piece = kPieces[(control >> 2) % std::size(kPieces)];

    // The body: the preamble, one part per chunk, the epilogue.
    std::string body = "preamble \xf0\r\n";
    std::size_t at = 1;
    while (at <= input.size()) {
        std::size_t end = input.find('\xff', at);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view chunk = input.substr(at, end - at);
        at = end + 1;
        if (chunk.empty()) continue;
        body += "--" + std::string(kBoundary) + "\r\n";
        body += kKinds[static_cast<std::uint8_t>(chunk[0]) % std::size(kKinds)].header;
        body += chunk.substr(1);
        body += "\r\n";
    }
    body += "--" + std::string(kBoundary) + "--\r\nepilogue \xf0\r\n";

    const std::string copy = copyOf(body, plan, piece);
    check(copy == copyOf(body, plan, 65536), "the copy depends on the size of the pieces");

    // Segments that must keep their bytes: the preamble, everything from
    // the closing delimiter on, and each part that starts with the header
    // of a kind that is not text (a fake delimiter in a body starts a part
    // for the judge as it does for the reader).
    const std::vector<std::string> before = segments(body);
    const std::vector<std::string> after = segments(copy);
    check(before.size() == after.size(), "the copy has other delimiter lines");
    const std::string delimiter = "--" + std::string(kBoundary);
    bool closed = false;
    for (std::size_t i = 0; i < before.size(); ++i) {
        const std::string& segment = before[i];
        closed = closed || segment.starts_with(delimiter + "--");
        bool keeps = i == 0 || closed;
        const std::size_t lineEnd = segment.find('\n');
        const std::string_view rest =
            lineEnd == std::string::npos ? std::string_view() : std::string_view(segment).substr(lineEnd + 1);
        for (const PartKind& kind : kKinds) {
            if (kind.keeps && rest.starts_with(kind.header)) keeps = true;
        }
        if (keeps) check(segment == after[i], "a segment that is not text changed");
    }
    return 0;
}
