// held_file.hpp - a file held open the way another mail program holds a
// mailbox it is writing.
//
// Called by the delivery tests that make a writer wait for, or give up on,
// a mailbox in use. Header-only. Returns the platform error code of the
// open (0 = success); `held` keeps the file open until it is closed or goes.
#pragma once

#include <string>

#include "platform/platform.hpp"
#include "tests/common/test_util.hpp"

namespace qp::test {

// An empty file at `path` (written anew), open for writing with every other
// writer denied.
[[nodiscard]] inline ErrorCode holdAsWriter(const std::string& path, platform::File& held)
{
    writeFile(path, "");
    return platform::openFile(path, platform::OpenAction::openExisting,
                              {platform::Access::writeOnly, platform::Share::denyWrite}, held);
}

}  // namespace qp::test
