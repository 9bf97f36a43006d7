/*
 * Checks DirectorySearch against a small tree of files, directories, dot names and symbolic links.
 * The search helper runs first and then next until the names end, and a table compares the
 * collected names and the start error for each pattern and kind. Names are compared as ordered
 * lists, so sorting is part of what is tested. The last test covers the state of a searcher before
 * a start and after close.
 */
#include "platform/platform.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_util.hpp"

namespace qp::platform {
namespace {

class DirectorySearchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"b.txt", "A.TXT", "c.log", "noext", ".hidden.txt", "Sub/inner.txt"}) {
            // Sub has to exist before Sub/inner.txt is written. The call repeats on each pass, so
            // it must accept a directory that is already there.
            test::makeDirectory(dir / "Sub");
            test::writeFile(dir / name, "x");
        }
        test::makeDirectory(dir / "sub2");
        test::makeDirectory(dir / ".hiddendir");
        // Links are classed by what they point to: link.txt is expected among the files and
        // linkdir among the directories.
        ASSERT_EQ(::symlink((dir / "b.txt").c_str(), (dir / "link.txt").c_str()), 0);
        ASSERT_EQ(::symlink((dir / "sub2").c_str(), (dir / "linkdir").c_str()), 0);
    }

    // Every name the search hands out, or the error of its start.
    ErrorCode search(const std::string& pattern, SearchKind kind, std::vector<std::string>& names)
    {
        DirectorySearch searcher;
        std::string name;
        const ErrorCode started = searcher.first(pattern, kind, name);
        if (started != kNoError) return started;
        names.push_back(name);
        while (searcher.next(name) == kNoError) names.push_back(name);
        // The loop has already consumed the end of the search; asking once more must give the same
        // answer rather than restart or fail differently.
        EXPECT_EQ(searcher.next(name), kNoMoreFiles);
        return kNoError;
    }

    test::TempDir dir;
};

TEST_F(DirectorySearchTest, MatchesWildcardsIgnoringCaseInByteOrder)
{
    using Names = std::vector<std::string>;
    struct Case {
        const char* pattern;
        SearchKind kind;
        ErrorCode expected;
        Names names;
    };
    // Byte order puts upper case first, so "Sub" comes before "linkdir" and "sub2". "*.*" also
    // matches "noext", which has no dot. Dot names stay hidden even when spelled out in full. A
    // pattern without matches gives kFileNotFound, but a missing directory gives kPathNotFound.
    const Case cases[] = {
        {"*.txt", SearchKind::files, kNoError, {"A.TXT", "b.txt", "link.txt"}},
        {"*.*", SearchKind::files, kNoError, {"A.TXT", "b.txt", "c.log", "link.txt", "noext"}},
        {"*", SearchKind::files, kNoError, {"A.TXT", "b.txt", "c.log", "link.txt", "noext"}},
        {"?.TXT", SearchKind::files, kNoError, {"A.TXT", "b.txt"}},
        {"N*.*", SearchKind::files, kNoError, {"noext"}},
        {"*O*", SearchKind::files, kNoError, {"c.log", "noext"}},
        {"B.TXT", SearchKind::files, kNoError, {"b.txt"}},
        {"*", SearchKind::directories, kNoError, {"Sub", "linkdir", "sub2"}},
        {"SUB", SearchKind::directories, kNoError, {"Sub"}},
        {"SUB\\*.txt", SearchKind::files, kNoError, {"inner.txt"}},
        {"sub", SearchKind::files, kFileNotFound, {}},
        {"b.txt", SearchKind::directories, kFileNotFound, {}},
        {".hidden.txt", SearchKind::files, kFileNotFound, {}},
        {".h*", SearchKind::directories, kFileNotFound, {}},
        {"*.zip", SearchKind::files, kFileNotFound, {}},
        {"sub2\\*", SearchKind::files, kFileNotFound, {}},
        {"", SearchKind::files, kFileNotFound, {}},
        {"nodir\\*.txt", SearchKind::files, kPathNotFound, {}},
    };
    for (const Case& c : cases) {
        Names names;
        // An empty pattern is passed on as it is; prefixing the directory would turn it into a
        // path ending in a backslash and test something else.
        const std::string pattern = c.pattern[0] == '\0' ? std::string() : dir.path() + "\\" + c.pattern;
        EXPECT_EQ(search(pattern, c.kind, names), c.expected) << c.pattern;
        EXPECT_EQ(names, c.names) << c.pattern;
    }
}

TEST_F(DirectorySearchTest, NextWithoutAStartAndAfterCloseFindsNothing)
{
    DirectorySearch searcher;
    std::string name;
    EXPECT_EQ(searcher.next(name), kNoMoreFiles);
    // The pattern matches several files, so names are still pending when close is called and
    // kNoMoreFiles cannot come from an exhausted search.
    ASSERT_EQ(searcher.first(dir / "*.txt", SearchKind::files, name), kNoError);
    EXPECT_TRUE(searcher.isOpen());
    searcher.close();
    EXPECT_FALSE(searcher.isOpen());
    EXPECT_EQ(searcher.next(name), kNoMoreFiles);
}

}  // namespace
}  // namespace qp::platform
