#include "platform/case_variants.hpp"

#include <algorithm>

#include "platform/internal.hpp"
#include "platform/test_seams.hpp"

namespace qp::platform::detail {

namespace {

// The price of one probe in bytes of directory read, and the least a read of
// any directory costs. Measured on ext4 (a virtual disk, warm caches, release
// build): asking for a missing name costs 4-10 us the first time and 1.7-2.6
// us once the kernel remembers the miss (every later delivery asks for the
// same names); reading a directory costs about 9 us for a nearly empty one
// (4096 bytes: open, two getdents64, close) and about 0.35 us per entry or
// 0.013 us per byte of st_size for larger ones (10,000 mailboxes: 262,144
// bytes, 3.4 ms). 512 bytes is one first-time probe, or three remembered
// ones: a name is probed where that beats the read even before the kernel
// knows the misses, and a small directory is read (at most 8 probes).
constexpr std::int64_t kProbeBytes = 512;
constexpr std::int64_t kLeastDirectoryBytes = 4096;

CaseSearchCounts counts;

bool isAsciiLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char upperAscii(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::size_t variantsToProbe(std::size_t letters, bool nameMissing)
{
    const std::size_t all = std::size_t{1} << letters;
    return nameMissing ? all - 1 : all;
}

bool choosesProbing(std::size_t letters, bool nameMissing, const CaseTwinSource& source)
{
    if (letters > kMostProbedLetters || testSeams().caseSearch == CaseSearch::scan) return false;
    if (testSeams().caseSearch == CaseSearch::probe) return true;
    const std::size_t probes = variantsToProbe(letters, nameMissing);
    // Few enough to beat the read of any directory: its size is not needed.
    if (probingPays(probes, 0)) return true;
    const std::int64_t bytes = source.directoryBytes();
    return bytes >= 0 && probingPays(probes, bytes);
}

enum class ProbeOutcome : std::uint8_t { found, none, unsure };

ProbeOutcome probeVariants(std::string_view name, bool nameMissing, const CaseTwinSource& source, std::string& twin)
{
    CaseVariants variants(name);
    std::string variant;
    while (variants.next(variant)) {
        if (nameMissing && variant == name) continue;
        ++counts.probes;
        switch (source.probe(variant)) {
        case CaseTwinSource::Probe::exists:
            twin = std::move(variant);
            return ProbeOutcome::found;
        case CaseTwinSource::Probe::missing:
            break;
        case CaseTwinSource::Probe::unknown:
            return ProbeOutcome::unsure;
        }
    }
    return ProbeOutcome::none;
}

std::string scanFor(std::string_view name, const CaseTwinSource& source)
{
    ++counts.scans;
    DIR* handle = source.openListing();
    if (handle == nullptr) return {};
    std::string best;
    while (const dirent* entry = ::readdir(handle)) {
        const std::string_view found = entry->d_name;
        if (!equalIgnoringCase(found, name)) continue;
        if (best.empty() || found < best) best = found;
    }
    ::closedir(handle);
    return best;
}

}  // namespace

std::size_t asciiLetters(std::string_view name)
{
    return static_cast<std::size_t>(std::count_if(name.begin(), name.end(), isAsciiLetter));
}

bool probingPays(std::size_t probes, std::int64_t directoryBytes)
{
    const std::int64_t readCost = std::max(directoryBytes, kLeastDirectoryBytes);
    return static_cast<std::int64_t>(probes) <= readCost / kProbeBytes;
}

CaseVariants::CaseVariants(std::string_view name) : name_(name)
{
    for (std::size_t i = 0; i < name_.size() && letterCount_ < kMostProbedLetters; ++i) {
        if (isAsciiLetter(name_[i])) letters_[letterCount_++] = i;
    }
}

bool CaseVariants::next(std::string& variant)
{
    if (counter_ >= (std::uint32_t{1} << letterCount_)) return false;
    for (std::size_t j = 0; j < letterCount_; ++j) {
        const std::size_t bit = letterCount_ - 1 - j;
        char& c = name_[letters_[j]];
        c = ((counter_ >> bit) & 1U) != 0 ? lowerAscii(c) : upperAscii(c);
    }
    ++counter_;
    variant = name_;
    return true;
}

std::string findCaseTwin(std::string_view name, bool nameMissing, const CaseTwinSource& source)
{
    if (name.empty() || name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) return {};
    if (choosesProbing(asciiLetters(name), nameMissing, source)) {
        std::string twin;
        switch (probeVariants(name, nameMissing, source, twin)) {
        case ProbeOutcome::found:
            return twin;
        case ProbeOutcome::none:
            return {};
        case ProbeOutcome::unsure:
            break;   // the read gives the answer
        }
    }
    return scanFor(name, source);
}

void setCaseSearch(CaseSearch how)
{
    testSeams().caseSearch = how;
}

CaseSearchCounts caseSearchCounts()
{
    return counts;
}

}  // namespace qp::platform::detail
