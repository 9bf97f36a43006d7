// case_variants.hpp - an entry of a directory found in another letter case
// without reading a large directory whole.
//
// Called by paths.cpp (a component of a path) and directory.cpp (an entry of
// an open directory) when a name is missing as written. The answer is always
// the one a read of the whole directory gives: the entry that equals the name
// ignoring ASCII case, the first in byte order when there are several. It is
// found either by asking for the case variants of the name one at a time in
// byte order, stopping at the first that exists (cheap for a name with few
// letters in a large directory), or by reading the directory; findCaseTwin
// chooses per call from the number of letters and the directory's size.
//
// Return convention: findCaseTwin returns the entry's name, empty when there
// is none or the directory cannot be read. Nothing here prints. Internal to
// platform/ (and its tests).
#pragma once

#include <dirent.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qp::platform::detail {

// What a directory offers the search; the callers implement it for a path
// and for a descriptor.
class CaseTwinSource {
public:
    enum class Probe : std::uint8_t { exists, missing, unknown };

    // The directory's size in bytes (st_size), or -1 when it cannot be had.
    virtual std::int64_t directoryBytes() const = 0;
    // Whether the entry `name` exists, looked at without following a link:
    // unknown for any failure other than "no such entry".
    virtual Probe probe(const std::string& name) const = 0;
    // The directory opened for reading (closed by the caller with closedir),
    // or nullptr.
    virtual DIR* openListing() const = 0;

protected:
    ~CaseTwinSource() = default;
};

// The entry of `source` that equals `name` ignoring ASCII case, the first in
// byte order; empty when there is none. With `nameMissing` the caller has
// just found `name` itself missing, so it is not asked for again. A name
// holding '/' or a NUL byte names no entry.
std::string findCaseTwin(std::string_view name, bool nameMissing, const CaseTwinSource& source);

// The number of bytes of `name` that are ASCII letters.
std::size_t asciiLetters(std::string_view name);

// A name with more letters than this is never probed (2^12 = 4096 names).
inline constexpr std::size_t kMostProbedLetters = 12;

// Whether asking for `probes` names one at a time costs no more than reading
// a directory of `directoryBytes` (its st_size; 0 when not known) whole.
bool probingPays(std::size_t probes, std::int64_t directoryBytes);

// The case variants of a name (at most kMostProbedLetters letters) in byte
// order. Upper case sorts before lower case and the bytes that are not ASCII
// letters are the same in every variant, so the order is a binary count over
// the letters, the leftmost letter the most significant, 0 for upper case:
// "a1b" gives "A1B", "A1b", "a1B", "a1b".
class CaseVariants {
public:
    explicit CaseVariants(std::string_view name);
    // Sets `variant` to the next variant; false after the last.
    bool next(std::string& variant);

private:
    std::string name_;
    std::array<std::size_t, kMostProbedLetters> letters_{};
    std::size_t letterCount_ = 0;
    std::uint32_t counter_ = 0;
};

// For the tests: how findCaseTwin searches (choose is the default; probe
// still reads the directory for a name with too many letters or a probe that
// cannot tell), and how many probes and directory reads it made in this
// process. setCaseSearch writes testSeams().caseSearch.
enum class CaseSearch : std::uint8_t { choose, probe, scan };
void setCaseSearch(CaseSearch how);

struct CaseSearchCounts {
    std::uint64_t probes = 0;
    std::uint64_t scans = 0;
};
CaseSearchCounts caseSearchCounts();

}  // namespace qp::platform::detail
