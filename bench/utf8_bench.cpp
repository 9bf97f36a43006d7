// utf8_bench.cpp - conversion into and out of UTF-8 against a plain copy.
//
// Converts 64 MiB of Cyrillic text (a pangram with spaces and punctuation,
// CR LF line ends) in 64 KiB blocks, as the working copy does, best of
// several runs: each single-byte page into UTF-8, and UTF-8 into each page.
// Beside each figure is memcpy of the same input bytes. Throughput is given
// on the input side (MiB of input per second) and the output side.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codepage/codepage.hpp"
#include "codepage/utf8.hpp"

namespace {

constexpr std::size_t kSize = 64u << 20;
constexpr std::size_t kBlock = 64u << 10;
constexpr int kRuns = 9;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <typename Work>
double bestOf(Work work)
{
    double best = 1e30;
    for (int run = 0; run < kRuns; ++run) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, seconds(std::chrono::steady_clock::now() - start));
    }
    return best;
}

// "Съешь же ещё этих мягких французских булок, да выпей чаю." in UTF-8.
const std::string kLine =
    "\xD0\xA1\xD1\x8A\xD0\xB5\xD1\x88\xD1\x8C \xD0\xB6\xD0\xB5 \xD0\xB5\xD1\x89\xD1\x91 "
    "\xD1\x8D\xD1\x82\xD0\xB8\xD1\x85 \xD0\xBC\xD1\x8F\xD0\xB3\xD0\xBA\xD0\xB8\xD1\x85 "
    "\xD1\x84\xD1\x80\xD0\xB0\xD0\xBD\xD1\x86\xD1\x83\xD0\xB7\xD1\x81\xD0\xBA\xD0\xB8\xD1\x85 "
    "\xD0\xB1\xD1\x83\xD0\xBB\xD0\xBE\xD0\xBA, \xD0\xB4\xD0\xB0 \xD0\xB2\xD1\x8B\xD0\xBF\xD0\xB5\xD0\xB9 "
    "\xD1\x87\xD0\xB0\xD1\x8E.\r\n";

// Converts `in` block by block into `out` (large enough); returns the size.
std::size_t convertAll(qp::TableNumber table, const std::vector<char>& in, std::vector<char>& out)
{
    qp::StreamConverter converter(table);
    std::size_t produced = 0;
    for (std::size_t at = 0; at < in.size(); at += kBlock) {
        const std::size_t count = std::min(kBlock, in.size() - at);
        const auto result = converter.convert(in.data() + at, count, out.data() + produced, out.size() - produced);
        produced += result.produced;
    }
    return produced + converter.finish(out.data() + produced, out.size() - produced);
}

}  // namespace

int main()
{
    std::vector<char> utf8(kSize);
    for (std::size_t i = 0; i < kSize; ++i) utf8[i] = kLine[i % kLine.size()];
    // Cut at a line end so that no character is split.
    utf8.resize(kSize / kLine.size() * kLine.size());

    std::vector<char> scratch(kSize * qp::kMaxGrowthPerByte + 64);
    volatile char sink = 0;
    const double mib = 1.0 / (1u << 20);

    struct Page {
        const char* name;
        qp::TableNumber into;
        qp::TableNumber from;
    };
    const Page pages[] = {{"IBM 866", qp::TableNumber::utfAlt, qp::TableNumber::altUtf},
                          {"KOI8-R", qp::TableNumber::utfKoi, qp::TableNumber::koiUtf},
                          {"Windows-1251", qp::TableNumber::utfWin, qp::TableNumber::winUtf}};
    for (const Page& page : pages) {
        std::vector<char> single(utf8.size());
        single.resize(convertAll(page.into, utf8, single));

        const auto copyOf = [&](const std::vector<char>& source) {
            return bestOf([&] {
                std::memcpy(scratch.data(), source.data(), source.size());
                sink = sink + scratch[source.size() / 2];
            });
        };
        std::size_t size = 0;
        const double fromUtf8 = bestOf([&] {
            size = convertAll(page.into, utf8, scratch);
            sink = sink + scratch[size / 2];
        });
        const double copyUtf8 = copyOf(utf8);
        std::printf("UTF-8 -> %-12s in %6.0f MiB/s  out %6.0f MiB/s  memcpy of the input %6.0f MiB/s  ratio %.2f x\n",
                    page.name, utf8.size() * mib / fromUtf8, size * mib / fromUtf8, utf8.size() * mib / copyUtf8,
                    fromUtf8 / copyUtf8);

        const double intoUtf8 = bestOf([&] {
            size = convertAll(page.from, single, scratch);
            sink = sink + scratch[size / 2];
        });
        const double copySingle = copyOf(single);
        std::printf("%-12s -> UTF-8 in %6.0f MiB/s  out %6.0f MiB/s  memcpy of the input %6.0f MiB/s  ratio %.2f x\n",
                    page.name, single.size() * mib / intoUtf8, size * mib / intoUtf8,
                    single.size() * mib / copySingle, intoUtf8 / copySingle);
    }
    return 0;
}
