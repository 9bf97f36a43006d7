// Finding a name in another letter case: the case variants in byte order,
// the same answer whether the variants are probed or the directory is read,
// and which of the two a lookup chooses.
#include "platform/case_variants.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ownership.hpp"
#include "platform/platform.hpp"
#include "tests/common/test_util.hpp"

namespace qp::platform {
namespace {

using detail::CaseSearch;
using detail::caseSearchCounts;
using test::makeDirectory;
using test::TempDir;
using test::writeFile;

// Every string of the same length that equals `name` ignoring ASCII case,
// sorted: what the enumeration must give, built without it.
std::vector<std::string> variantsBySorting(const std::string& name)
{
    std::vector<std::string> all{std::string()};
    for (const char c : name) {
        std::vector<std::string> longer;
        for (const std::string& head : all) {
            longer.push_back(head + c);
            const bool lower = c >= 'a' && c <= 'z';
            const bool upper = c >= 'A' && c <= 'Z';
            if (lower) longer.push_back(head + static_cast<char>(c - 'a' + 'A'));
            if (upper) longer.push_back(head + static_cast<char>(c - 'A' + 'a'));
        }
        all = std::move(longer);
    }
    std::sort(all.begin(), all.end());
    return all;
}

std::vector<std::string> variantsOf(const std::string& name)
{
    detail::CaseVariants variants(name);
    std::vector<std::string> out;
    std::string variant;
    while (variants.next(variant)) out.push_back(variant);
    return out;
}

TEST(CaseVariants, AreEveryCaseOfTheLettersInByteOrder)
{
    EXPECT_EQ(variantsOf("a1b"), (std::vector<std::string>{"A1B", "A1b", "a1B", "a1b"}));
    const std::string names[] = {
        "",
        "1234.567",
        "Anna",
        "x-1.Msg",
        ".hidden",
        "[z]@^`{~",               // the bytes around the letters do not vary
        "\xc3\xa9t\xc3\xa9",      // UTF-8: only the 't' varies
        "\xe4Z\xff" "b",
        "ABCDEFGHIJKL",           // the most letters that are ever probed
    };
    for (const std::string& name : names) EXPECT_EQ(variantsOf(name), variantsBySorting(name)) << name;
}

TEST(CaseVariants, ProbingIsChosenOnlyWhereItCostsLessThanTheRead)
{
    struct Case {
        std::size_t probes;
        std::int64_t directoryBytes;
        bool pays;
    };
    const Case cases[] = {
        {0, 0, true},
        {8, 0, true},            // beats the read of any directory
        {9, 0, false},
        {15, 4096, false},       // "anna" in a small directory: read it
        {15, -1, false},
        {15, 262144, true},      // "anna" among 10,000 mailboxes: probe
        {512, 262144, true},
        {513, 262144, false},
        {4095, 4096 * 512, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::probingPays(c.probes, c.directoryBytes), c.pays) << c.probes << " " << c.directoryBytes;
    }
    EXPECT_EQ(detail::asciiLetters("\xc3\xa9t1-Zz."), 3U);
}

// Sets how the search goes for one test, and puts the default back.
class SearchMode {
public:
    explicit SearchMode(CaseSearch how) { detail::setCaseSearch(how); }
    ~SearchMode() { detail::setCaseSearch(CaseSearch::choose); }
    SearchMode(const SearchMode&) = delete;
    SearchMode& operator=(const SearchMode&) = delete;
};

std::uint64_t probesSoFar()
{
    return caseSearchCounts().probes;
}

std::uint64_t scansSoFar()
{
    return caseSearchCounts().scans;
}

// Each entry is a file holding its own name, so that what was opened shows.
struct TwinCase {
    const char* label;
    std::vector<std::string> entries;
    std::string asked;
    std::string found;   // empty: no entry in any case
};

const std::vector<TwinCase>& twinCases()
{
    static const std::vector<TwinCase> cases = {
        {"first of several twins", {"Anna", "anna", "ANNa", "aNNA"}, "ANNA", "ANNa"},
        {"asked in another twin's case", {"Anna", "anna", "ANNa"}, "aNNA", "ANNa"},
        {"digits and punctuation stay", {"x-1.Msg", "X-1.msg", "X-2.MSG"}, "X-1.MSG", "X-1.msg"},
        {"non-ASCII bytes never fold", {"\xc3\xa9T\xc3\xa9", "\xc3\x89t\xc3\x89"}, "\xc3\xa9t\xc3\xa9",
         "\xc3\xa9T\xc3\xa9"},
        {"hidden names", {".Hidden", ".hidden", "hidden"}, ".HIDDEN", ".Hidden"},
        {"no twin", {"annab", "ann", "b"}, "ANNA", ""},
        {"no letters", {"1234.5678"}, "1234.5679", ""},
        {"too many letters to probe", {"Abcdefghijklmn", "abcdefghijklmN", "abcdefghijklmn"}, "ABCDEFGHIJKLMN",
         "Abcdefghijklmn"},
    };
    return cases;
}

// The twin as found by each public lookup: resolvePath, Directory::hasEntry
// and Directory::openFileIn.
void expectFound(const TempDir& dir, const TwinCase& c)
{
    const std::string expected = c.found.empty() ? c.asked : c.found;
    EXPECT_EQ(resolvePath(dir / c.asked), dir / expected);
    Directory directory;
    DirectoryLink link = DirectoryLink::none;
    ASSERT_EQ(directory.open(dir.path(), link), kNoError);
    EXPECT_EQ(directory.hasEntry(c.asked), !c.found.empty());
    File file;
    const ErrorCode opened = directory.openFileIn(c.asked, OpenAction::openExisting, {Access::readOnly}, file);
    if (c.found.empty()) {
        EXPECT_EQ(opened, kFileNotFound);
        return;
    }
    ASSERT_EQ(opened, kNoError);
    char buffer[64] = {};
    std::size_t got = 0;
    ASSERT_EQ(file.read(buffer, sizeof buffer, got), kNoError);
    EXPECT_EQ(std::string(buffer, got), c.found);
}

TEST(CaseTwin, ProbingAndReadingTheDirectoryGiveTheFirstTwinInByteOrder)
{
    for (const CaseSearch how : {CaseSearch::probe, CaseSearch::scan, CaseSearch::choose}) {
        const SearchMode mode(how);
        for (const TwinCase& c : twinCases()) {
            SCOPED_TRACE(std::string(c.label) + (how == CaseSearch::probe  ? " (probed)"
                                                 : how == CaseSearch::scan ? " (read)"
                                                                           : " (chosen)"));
            TempDir dir;
            for (const std::string& entry : c.entries) writeFile(dir / entry, entry);
            const std::uint64_t probes = probesSoFar();
            const std::uint64_t scans = scansSoFar();
            expectFound(dir, c);
            const bool tooManyLetters = detail::asciiLetters(c.asked) > detail::kMostProbedLetters;
            if (how == CaseSearch::scan || tooManyLetters) {
                EXPECT_EQ(probesSoFar(), probes);
            } else if (how == CaseSearch::probe) {
                EXPECT_EQ(scansSoFar(), scans);
            }
        }
    }
}

TEST(CaseTwin, TheCaseGivenToCreateNewIsItselfOneOfTheTwins)
{
    // Creating a name that exists in an earlier case fails on that twin, and
    // a name that exists only as given fails on itself: both probe and read.
    for (const CaseSearch how : {CaseSearch::probe, CaseSearch::scan}) {
        const SearchMode mode(how);
        TempDir dir;
        writeFile(dir / "Box", "Box");
        writeFile(dir / "box", "box");
        writeFile(dir / "new", "new");
        Directory directory;
        DirectoryLink link = DirectoryLink::none;
        ASSERT_EQ(directory.open(dir.path(), link), kNoError);
        File file;
        const OpenMode writing{Access::writeOnly};
        EXPECT_EQ(directory.openFileIn("box", OpenAction::createNew, writing, file), kFileExists);
        EXPECT_EQ(directory.openFileIn("new", OpenAction::createNew, writing, file), kFileExists);
        ASSERT_EQ(directory.openFileIn("NEWER", OpenAction::createNew, writing, file), kNoError);
        EXPECT_TRUE(test::fileExists(dir / "NEWER"));
    }
}

TEST(CaseTwin, NamesThatNameNoEntryOfTheDirectoryFindNothing)
{
    for (const CaseSearch how : {CaseSearch::probe, CaseSearch::scan}) {
        const SearchMode mode(how);
        TempDir dir;
        makeDirectory(dir / "sub");
        writeFile(dir / "sub/X", "x");
        Directory directory;
        DirectoryLink link = DirectoryLink::none;
        ASSERT_EQ(directory.open(dir.path(), link), kNoError);
        // A twin is an entry of this directory, never a path below it.
        EXPECT_FALSE(directory.hasEntry("SUB/x"));
        // Longer than any name: the probe cannot tell, the read answers.
        const std::string tooLong = std::string(300, '1') + "x";
        const std::uint64_t scans = scansSoFar();
        EXPECT_EQ(resolvePath(dir / tooLong), dir / tooLong);
        EXPECT_EQ(scansSoFar(), scans + 1);
    }
}

// A directory that answers every probe with `answer` and counts the calls.
class FakeDirectory final : public detail::CaseTwinSource {
public:
    explicit FakeDirectory(Probe answer) : answer_(answer) {}
    std::int64_t directoryBytes() const override { return 1 << 30; }
    Probe probe(const std::string& name) const override
    {
        asked.push_back(name);
        return answer_;
    }
    DIR* openListing() const override
    {
        ++listings;
        return nullptr;
    }

    mutable std::vector<std::string> asked;
    mutable int listings = 0;

private:
    Probe answer_;
};

TEST(CaseTwin, OnlyNamesOfThisDirectoryAreAskedForAndADoubtfulProbeReads)
{
    using Probe = detail::CaseTwinSource::Probe;
    for (const std::string& name : {std::string("a/b"), std::string("ab\0c", 4), std::string()}) {
        const FakeDirectory fake(Probe::exists);
        EXPECT_EQ(detail::findCaseTwin(name, false, fake), "");
        EXPECT_TRUE(fake.asked.empty());
        EXPECT_EQ(fake.listings, 0);
    }
    const FakeDirectory missing(Probe::missing);
    EXPECT_EQ(detail::findCaseTwin("aB", true, missing), "");
    EXPECT_EQ(missing.asked, (std::vector<std::string>{"AB", "Ab", "ab"}));
    EXPECT_EQ(missing.listings, 0);
    const FakeDirectory doubtful(Probe::unknown);
    EXPECT_EQ(detail::findCaseTwin("aB", false, doubtful), "");
    EXPECT_EQ(doubtful.asked, (std::vector<std::string>{"AB"}));
    EXPECT_EQ(doubtful.listings, 1);
}

TEST(CaseTwin, ALargeDirectoryIsNotReadForANameWithFewLetters)
{
    // MAILDIR with a thousand mailboxes, the one asked for in lower case.
    TempDir dir;
    makeDirectory(dir / "mail");
    makeDirectory(dir / "mail/anna");
    for (int i = 0; i < 1000; ++i) makeDirectory(dir / ("mail/u" + std::to_string(10000 + i)));

    const std::uint64_t scans = scansSoFar();
    std::uint64_t probes = probesSoFar();
    EntryInfo info;
    ASSERT_EQ(inspectEntry(dir / "mail/ANNA", info), kNoError);
    EXPECT_EQ(info.kind, EntryKind::directory);
    EXPECT_EQ(scansSoFar(), scans);
    EXPECT_EQ(probesSoFar(), probes + 15);   // "anna" is the last of the 16 variants

    // Found once, remembered for the run: neither probed nor read again.
    probes = probesSoFar();
    EXPECT_EQ(resolvePath(dir / "mail/ANNA"), dir / "mail/anna");
    Directory box;
    DirectoryLink link = DirectoryLink::none;
    ASSERT_EQ(box.open(dir / "mail/ANNA/", link), kNoError);
    EXPECT_EQ(probesSoFar(), probes);
    EXPECT_EQ(scansSoFar(), scans);

    // The exact name costs neither.
    probes = probesSoFar();
    EXPECT_EQ(resolvePath(dir / "mail/u10500"), dir / "mail/u10500");
    Directory mail;
    ASSERT_EQ(mail.open(dir / "mail", link), kNoError);
    EXPECT_TRUE(mail.hasEntry("u10500"));
    EXPECT_EQ(probesSoFar(), probes);
    EXPECT_EQ(scansSoFar(), scans);

    // Too many letters for the probes: the directory is read.
    EXPECT_FALSE(mail.hasEntry("ANNABELLESMITHSON"));
    EXPECT_EQ(scansSoFar(), scans + 1);

    // A small directory is read rather than probed 15 times.
    makeDirectory(dir / "few");
    makeDirectory(dir / "few/anna");
    probes = probesSoFar();
    EXPECT_EQ(resolvePath(dir / "few/ANNA"), dir / "few/anna");
    EXPECT_EQ(probesSoFar(), probes);
    EXPECT_EQ(scansSoFar(), scans + 2);
}

}  // namespace
}  // namespace qp::platform
