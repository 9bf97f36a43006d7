/*
 * Pins down how host errno values become ErrorCode values and which codes carry a message text.
 * The two halves meet in errorFromErrno: the last test passes its results for ENOMEM and ESPIPE to
 * errorText, where the first has a text and the second gives an empty one.
 */
#include "platform/platform.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace qp::platform {
namespace {

TEST(ErrorFromErrno, MapsTheConditionsTheSystemNames)
{
    struct Case {
        int hostErrno;
        ErrorCode expected;
    };
    const Case cases[] = {
        {ENOENT, kFileNotFound}, {ENOTDIR, kPathNotFound}, {EACCES, kAccessDenied}, {EPERM, kAccessDenied},
        {EEXIST, kFileExists},   {ENOSPC, kDiskFull},      {EDQUOT, kDiskFull},     {ENOEXEC, kNotExecutable},
    };
    for (const Case& c : cases) EXPECT_EQ(errorFromErrno(c.hostErrno), c.expected) << "errno " << c.hostErrno;
}

TEST(ErrorFromErrno, OtherConditionsGetStableDistinctPositiveNumbers)
{
    const ErrorCode a = errorFromErrno(ESPIPE);
    const ErrorCode b = errorFromErrno(ECHILD);
    EXPECT_GT(errorNumber(a), 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, errorFromErrno(ESPIPE));
    // An unlisted errno that landed on one of these would make callers mistake, say, a failed seek
    // for a missing file.
    for (ErrorCode known : {kFileNotFound, kPathNotFound, kAccessDenied, kSharingViolation, kFileExists, kDiskFull,
                            kNotExecutable}) {
        EXPECT_NE(a, known);
    }
}

TEST(ErrorText, EveryNamedCodeHasATextEndingInCrLf)
{
    for (ErrorCode code : {kFileNotFound, kPathNotFound, kAccessDenied, kSharingViolation, kNoMoreFiles, kFileExists,
                           kDiskFull, kNotExecutable, kNotOwner, kTimeout, errorFromErrno(ENOMEM)}) {
        const std::string_view text = errorText(code);
        // Stops the test before size() - 2 could wrap around on an empty text.
        ASSERT_GE(text.size(), 3u) << errorNumber(code);
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << errorNumber(code);
        EXPECT_EQ(text.find("\r\n"), text.size() - 2) << errorNumber(code);
    }
    EXPECT_TRUE(errorText(errorFromErrno(ESPIPE)).empty());
}

}  // namespace
}  // namespace qp::platform
