// translate_bench.cpp - in-place code-page translation against a plain copy.
//
// Times translateBuffer over a 64 MiB buffer and memcpy of the same amount,
// best of several runs, for three kinds of content: Cyrillic text (most
// bytes need a lookup), random bytes (every other byte does) and ASCII (none
// does). Prints the throughput of each and the ratio translate / memcpy.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codepage/codepage.hpp"

namespace {

constexpr std::size_t kSize = 64u << 20;
constexpr int kRuns = 9;

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

template <typename Work>
double bestOf(Work work)
{
    double best = 1e30;
    for (int run = 0; run < kRuns; ++run) {
        const auto start = std::chrono::steady_clock::now();
        work(run);
        best = std::min(best, seconds(std::chrono::steady_clock::now() - start));
    }
    return best;
}

void fillText(std::vector<char>& buffer)
{
    // "Съешь же ещё этих мягких французских булок, да выпей чаю." in IBM 866
    const std::string line =
        "\x91\xEA\xA5\xE8\xEC \xA6\xA5 \xA5\xE9\xF1 \xED\xE2\xA8\xE5 \xAC\xEF\xA3\xAA\xA8\xE5 "
        "\xE4\xE0\xA0\xAD\xE6\xE3\xA7\xE1\xAA\xA8\xE5 \xA1\xE3\xAB\xAE\xAA, \xA4\xA0 "
        "\xA2\xEB\xAF\xA5\xA9 \xE7\xA0\xEE.\r\n";
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = line[i % line.size()];
}

void fillRandom(std::vector<char>& buffer)
{
    std::mt19937_64 generator(12345);
    for (std::size_t i = 0; i < buffer.size(); i += 8) {
        const std::uint64_t word = generator();
        std::memcpy(buffer.data() + i, &word, std::min<std::size_t>(8, buffer.size() - i));
    }
}

void fillAscii(std::vector<char>& buffer)
{
    const std::string line = "The quick brown fox jumps over the lazy dog.\r\n";
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = line[i % line.size()];
}

}  // namespace

int main()
{
    std::vector<char> source(kSize);
    std::vector<char> target(kSize, 1);
    fillRandom(source);

    volatile char sink = 0;
    const double copy = bestOf([&](int) {
        std::memcpy(target.data(), source.data(), kSize);
        sink = sink + target[kSize / 2];
    });
    const double mib = static_cast<double>(kSize) / (1u << 20);
    std::printf("memcpy            %8.0f MiB/s\n", mib / copy);

    struct Content {
        const char* name;
        void (*fill)(std::vector<char>&);
    };
    const Content contents[] = {{"Cyrillic text", fillText}, {"random bytes", fillRandom}, {"ASCII text", fillAscii}};
    for (const Content& content : contents) {
        content.fill(target);
        // ALT-KOI and KOI-ALT in turn, so that every run sees the same mix.
        const double translate = bestOf([&](int run) {
            qp::translateBuffer(run % 2 == 0 ? qp::TableNumber::altKoi : qp::TableNumber::koiAlt, target.data(), kSize);
            sink = sink + target[kSize / 2];
        });
        std::printf("translate %-13s %8.0f MiB/s  ratio %.2f x memcpy\n", content.name, mib / translate,
                    translate / copy);
    }
    return 0;
}
