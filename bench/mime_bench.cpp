// mime_bench - the working copy of a large multipart/mixed message,
// translated part by part, side by side with the same message copied
// untranslated; and the peak resident memory after each.
//
// Usage: mime_bench [megabytes]
// A message of about the given size (default 100 MiB) is written into a
// fresh temporary directory: a multipart/mixed of KOI8-R text parts (8bit,
// quoted-printable and base64) and base64 attachments (an image and a PDF
// of random bytes), repeated. It is read once to have it in the page cache,
// then copied three ways: unchanged (no translation at all: the kernel
// copies the file), untranslated through the MIME reader (a single page
// equal to the parts' own, so every byte goes through the reader and
// nothing is translated) and translated (KOI-WIN for every text part, the
// attachments as they are). The directory is removed afterwards.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/memory.hpp"
#include "codepage/codepage.hpp"
#include "compose/working_copy.hpp"
#include "config/main_config.hpp"
#include "message/header_scan.hpp"
#include "tests/common/scoped_config.hpp"

using qp::bench::reportMemory;

namespace {

std::string base64Lines(const std::string& bytes)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t bits = 0;
        for (std::size_t k = 0; k < 3; ++k) bits = (bits << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(bits >> (18 - 6 * k)) & 63] : '=';
        column += 4;
        if (column == 76) {
            out += "\r\n";
            column = 0;
        }
    }
    if (column != 0) out += "\r\n";
    return out;
}

std::string quotedPrintable(const std::string& bytes)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    std::size_t column = 0;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\r\n";
            column = 0;
            continue;
        }
        if (c == '\r') continue;
        if (column >= 72) {
            out += "=\r\n";
            column = 0;
        }
        if (b >= 0x80 || c == '=') {
            out += '=';
            out += kHex[b >> 4];
            out += kHex[b & 15];
            column += 3;
        } else {
            out += c;
            ++column;
        }
    }
    return out;
}

double timeCopy(qp::MessageContext& context, qp::TableNumber table, const char* label)
{
    const auto start = std::chrono::steady_clock::now();
    const qp::Str255 copy = qp::writeWorkingCopy(context, table, qp::tableTarget(table));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-13s %lld bytes in %.3f s (%.1f MiB/s)\n", label, static_cast<long long>(context.size), seconds,
                static_cast<double>(context.size) / (1 << 20) / seconds);
    reportMemory(label);
    std::filesystem::remove(copy.str());
    return seconds;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("qp-mime-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir / "spool");
    const std::string message = (dir / "message.txt").string();
    {
        std::mt19937 random(22);
        const auto randomBytes = [&](std::size_t n) {
            std::string bytes(n, '\0');
            for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
            return bytes;
        };
        // KOI8-R lines: letters, blanks and punctuation.
        std::string text;
        while (text.size() < 48 * 1024) {
            for (int i = 0; i < 70; ++i) text += static_cast<char>(i % 9 == 8 ? ' ' : 0xC0 + random() % 64);
            text += "\r\n";
        }
        const std::string image = base64Lines(randomBytes(600 * 1024));
        const std::string pdf = base64Lines(randomBytes(300 * 1024));
        const std::string qp = quotedPrintable(text.substr(0, 16 * 1024));
        const std::string textBase64 = base64Lines(text.substr(0, 16 * 1024));

        std::ofstream out(message, std::ios::binary);
        out << "From: joe@host1\r\nTo: anna@local\r\nSubject: bench\r\nMIME-Version: 1.0\r\n"
               "Content-Type: multipart/mixed; boundary=\"=_bench_boundary\"\r\n\r\nThis is MIME.\r\n";
        std::uint64_t written = 0;
        while (written < megabytes << 20) {
            std::string round = "--=_bench_boundary\r\nContent-Type: text/plain; charset=koi8-r\r\n"
                                "Content-Transfer-Encoding: 8bit\r\n\r\n" + text +
                                "\r\n--=_bench_boundary\r\nContent-Type: text/html; charset=koi8-r\r\n"
                                "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + qp +
                                "\r\n--=_bench_boundary\r\nContent-Type: text/plain; charset=koi8-r\r\n"
                                "Content-Transfer-Encoding: base64\r\n\r\n" + textBase64 +
                                "\r\n--=_bench_boundary\r\nContent-Type: image/png\r\n"
                                "Content-Transfer-Encoding: base64\r\n\r\n" + image +
                                "\r\n--=_bench_boundary\r\nContent-Type: application/pdf\r\n"
                                "Content-Transfer-Encoding: base64\r\n\r\n" + pdf + "\r\n";
            out << round;
            written += round.size();
        }
        out << "--=_bench_boundary--\r\n";
    }
    {
        // Into the page cache, so that both copies read from memory.
        std::ifstream in(message, std::ios::binary);
        std::string block(1 << 20, '\0');
        while (in.read(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
    }
    reportMemory("after writing input");

    const qp::test::ScopedMainConfig config;
    config->spoolDir = (dir / "spool").string() + "/";
    qp::MessageContext context;
    context.messageFile = message;
    qp::scanHeaders(context);

    // Five rounds, the three ways side by side in each; the best round of
    // each way counts (the machine is shared: a slow round is someone else).
    double best[3] = {1e9, 1e9, 1e9};
    for (int round = 0; round < 5; ++round) {
        // The message as it is: the kernel copies the file.
        context.headersChanged = false;
        context.copyPlan = qp::CopyPlan{};
        best[0] = std::min(best[0], timeCopy(context, qp::kNoTable, "unchanged"));
        // Through the MIME reader with nothing to translate (a single page
        // equal to the parts' own): the reads and writes of a translation.
        context.headersChanged = true;
        context.copyPlan.set = true;
        context.copyPlan.active = true;
        context.copyPlan.target = qp::KOI;
        best[1] = std::min(best[1], timeCopy(context, qp::kNoTable, "untranslated"));
        context.copyPlan = qp::CopyPlan{};
        context.header(qp::HeaderKind::contentType).rewrite = true;
        best[2] = std::min(best[2], timeCopy(context, qp::TableNumber::koiWin, "translated"));
    }
    std::printf("best of 5: unchanged %.3f s, untranslated %.3f s, translated %.3f s\n", best[0], best[1], best[2]);
    std::printf("translated / untranslated through the reader: %.2f x\n", best[2] / best[1]);
    std::printf("translated / unchanged (kernel copy): %.2f x\n", best[2] / best[0]);
    std::filesystem::remove_all(dir);
    return 0;
}
