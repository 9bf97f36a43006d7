// Feeds arbitrary bytes through the configuration line reader: as settings
// (key = value) and as list-file lines, under every option combination. The
// reader must never crash, hang or return a status outside its contract,
// and its line counter must never run backwards.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/platform.hpp"
#include "support/str255.hpp"
#include "config/config_reader.hpp"

namespace {

const std::string& inputPath()
{
    static const std::string path =
        "/tmp/qp_config_reader_fuzz_" + std::to_string(qp::platform::processId()) + ".cfg";
    return path;
}

bool validStatus(qp::ConfigStatus status, const qp::ConfigReader& reader)
{
    switch (status) {
    case qp::ConfigStatus::ok:
    case qp::ConfigStatus::noEquals:
    case qp::ConfigStatus::end:
        return qp::configError(reader) == qp::platform::kNoError;
    case qp::ConfigStatus::readError:
        return qp::configError(reader) != qp::platform::kNoError;
    }
    return false;
}

void readAll(std::uint8_t options, bool pairs)
{
    qp::ConfigReader reader;
    if (qp::openConfig(inputPath(), reader) != qp::platform::kNoError) return;
    qp::setConfigOptions(reader, options);
    qp::Str255 key;
    qp::Str255 value;
    std::int32_t lastLine = 0;
    for (;;) {
        const qp::ConfigStatus status =
            pairs ? qp::readConfigPair(reader, key, value) : qp::readConfigLine(reader, value);
        if (!validStatus(status, reader) || qp::configLineNumber(reader) < lastLine) std::abort();
        if (!pairs && status == qp::ConfigStatus::noEquals) std::abort();
        lastLine = qp::configLineNumber(reader);
        if (status == qp::ConfigStatus::end) break;
        if (status == qp::ConfigStatus::readError) break;  // callers stop here
        // A key is always normalised: never a leading or trailing blank.
        if (pairs && status == qp::ConfigStatus::ok && !key.empty() && (key[0] == ' ' || key.back() == ' ')) {
            std::abort();
        }
        if (!pairs && value.empty()) std::abort();
    }
    // The end stays the end.
    if (qp::readConfigPair(reader, key, value) != qp::ConfigStatus::end) std::abort();
    qp::closeConfig(reader);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    {
        std::ofstream out(inputPath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    for (std::uint8_t options = 0; options < 8; ++options) {
        readAll(options, true);
        readAll(options, false);
    }
    // The input file goes with each input, so no run leaves it behind.
    std::remove(inputPath().c_str());
    return 0;
}
