// Tests of the ends of a Str255: an empty text has no first or last byte,
// and the bytes a longer earlier value left behind never show through.
#include "support/str255.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qp {
namespace {

TEST(Str255Ends, EmptyTextGivesZero)
{
    struct Case {
        const char* label;
        Str255 text;
        char front;
        char back;
    };
    Str255 cleared("stale bytes");
    cleared.clear();
    Str255 truncated("xyz");
    truncated.truncate(0);
    Str255 assigned("longer text");
    assigned.assign("");
    const std::string overlong = std::string(254, 'a') + "bc";
    const Case cases[] = {
        {"default", Str255(), 0, 0},
        {"cleared", cleared, 0, 0},
        {"truncated to nothing", truncated, 0, 0},
        {"assigned the empty text", assigned, 0, 0},
        {"one byte", Str255("q"), 'q', 'q'},
        {"several", Str255("first last"), 'f', 't'},
        {"cut at 255", Str255(overlong), 'a', 'b'},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.text.front(), c.front) << c.label;
        EXPECT_EQ(c.text.back(), c.back) << c.label;
    }
}

}  // namespace
}  // namespace qp
