// working_copy_bench - writes the working copy of a large translated message
// and shows the throughput and that the peak resident memory stays flat.
//
// Usage: working_copy_bench [megabytes]
// A message of the given size (default 256 MiB) with a Content-Type koi8-r
// header is written into a fresh temporary directory, copied with the
// KOI-ALT translation, and the directory is removed afterwards.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "bench/memory.hpp"
#include "codepage/codepage.hpp"
#include "config/main_config.hpp"
#include "message/header_scan.hpp"
#include "compose/working_copy.hpp"
#include "tests/common/scoped_config.hpp"

using qp::bench::reportMemory;

int main(int argc, char** argv)
{
    const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("qp-working-copy-bench-" + std::to_string(std::rand()));
    std::filesystem::create_directories(dir / "spool");
    const std::string message = (dir / "message.txt").string();
    {
        std::ofstream out(message, std::ios::binary);
        out << "From: joe@host1\r\nTo: anna@local\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\n";
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 251);
        for (std::uint64_t i = 0; i < megabytes; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    reportMemory("after writing input");

    const qp::test::ScopedMainConfig config;
    config->spoolDir = (dir / "spool").string() + "/";
    qp::MessageContext context;
    context.messageFile = message;
    qp::scanHeaders(context);
    context.headersChanged = true;
    context.header(qp::HeaderKind::contentType).rewrite = true;

    const auto start = std::chrono::steady_clock::now();
    const qp::Str255 copy = qp::writeWorkingCopy(context, qp::tableFor(qp::KOI, qp::ALT), qp::ALT);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("copied %lld bytes in %.3f s (%.1f MiB/s) into %s\n", static_cast<long long>(context.size), seconds,
                static_cast<double>(context.size) / (1 << 20) / seconds, copy.str().c_str());
    reportMemory("after the working copy");

    std::filesystem::remove_all(dir);
    return 0;
}
