// buffered_read_bench - reads a large file line by line through
// BufferedTextFile and shows that the peak resident memory stays flat.
//
// Usage: buffered_read_bench [file]
// Without an argument a 1 GiB file of mixed line lengths and line ends is
// written into a fresh temporary directory first and removed afterwards.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "bench/memory.hpp"
#include "platform/platform.hpp"
#include "support/buffered_file.hpp"
#include "support/str255.hpp"

using qp::bench::reportMemory;

namespace {

// The writing loop tests this before each line, so the finished file can run past it by up to 401
// bytes: a 400-byte line with a two-byte end may start one byte short.
constexpr std::uint64_t kFileBytes = std::uint64_t{1} << 30;

// Writes kFileBytes of lines: mostly short header-like and body lines, every
// 97th a 400-byte line, with all four kinds of line end.
bool writeTestFile(const std::string& path)
{
    {
        // The new file is created and closed in its own scope, then opened again by path for the
        // buffered writing. Closing by hand lets a failed close be reported.
        qp::platform::File created;
        const qp::platform::OpenMode mode{qp::platform::Access::readWrite, qp::platform::Share::denyNone};
        if (qp::platform::openFile(path, qp::platform::OpenAction::createNew, mode, created) != qp::platform::kNoError) return false;
        if (created.close() != qp::platform::kNoError) return false;
    }
    qp::BufferedTextFile file;
    if (file.openBuffered(path, qp::BufferedMode::writeDenyWrite) != qp::platform::kNoError) return false;
    const std::string_view ends[] = {"\r\n", "\n", "\r", "\n\r"};
    const std::string longLine(400, 'L');
    std::uint64_t written = 0;
    for (std::uint64_t i = 0; written < kFileBytes; ++i) {
        const std::string text = i % 97 == 0 ? longLine : "Line " + std::to_string(i) + " of the benchmark message body";
        const std::string_view end = ends[i % 4];
        if (file.writeText(text) != qp::platform::kNoError || file.writeText(end) != qp::platform::kNoError) return false;
        written += text.size() + end.size();
    }
    // Flushed explicitly, so that a failure here makes the function return false.
    if (file.flushBuffer() != qp::platform::kNoError) return false;
    return file.closeBuffered() == qp::platform::kNoError;
}

}  // namespace

int main(int argc, char** argv)
{
    reportMemory("start");

    std::string path;
    // Stays empty when the caller names a file; the cleanup at the end relies on this to leave
    // that file alone.
    std::filesystem::path tempDir;
    if (argc > 1) {
        path = argv[1];
    } else {
        // The process id keeps the directories of simultaneous runs apart.
        tempDir = std::filesystem::temp_directory_path() / ("buffered_read_bench." + std::to_string(qp::platform::processId()));
        std::filesystem::create_directory(tempDir);
        path = (tempDir / "big.txt").string();
        std::printf("writing %llu bytes to %s\n", static_cast<unsigned long long>(kFileBytes), path.c_str());
        if (!writeTestFile(path)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            std::filesystem::remove_all(tempDir);
            return 1;
        }
        reportMemory("after writing");
    }

    qp::BufferedTextFile file;
    if (const qp::ErrorCode code = file.openBuffered(path, qp::BufferedMode::readShared); code != qp::platform::kNoError) {
        std::fprintf(stderr, "cannot open %s: error %u\n", path.c_str(), qp::platform::errorNumber(code));
        return 1;
    }
    // Used only for the printed size and rate, so a failed query does not stop the run.
    std::uint64_t size = 0;
    (void)file.fileSize(size);
    // VmHWM is a peak that never falls and already includes the writing phase, so only its growth
    // from here to "after reading" belongs to the reading.
    reportMemory("before reading");

    const auto start = std::chrono::steady_clock::now();
    std::uint64_t lines = 0;
    std::uint64_t lineBytes = 0;
    // One line object serves the whole loop; no earlier line is kept.
    qp::Str255 line;
    while (!file.atEnd()) {
        if (const qp::ErrorCode code = file.readLine(line); code != qp::platform::kNoError) {
            std::fprintf(stderr, "read error %u\n", qp::platform::errorNumber(code));
            return 1;
        }
        ++lines;
        lineBytes += line.size();
    }
    // Taken before the close and the memory report, so neither counts in the rate.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (void)file.closeBuffered();
    reportMemory("after reading");

    // For example, 1073741824 bytes in 2 s print as 512 MiB/s.
    std::printf("%llu bytes, %llu lines (%llu bytes kept) in %.2f s: %.0f MiB/s\n",
                static_cast<unsigned long long>(size), static_cast<unsigned long long>(lines),
                static_cast<unsigned long long>(lineBytes), seconds,
                static_cast<double>(size) / (1024.0 * 1024.0) / seconds);

    if (!tempDir.empty()) {
        (void)qp::platform::deleteFile(path);
        std::filesystem::remove_all(tempDir);
    }
    return 0;
}
