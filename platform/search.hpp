// search.hpp - the program's directory search by pattern.
//
// Called by driver/ (message patterns) and config/ (the user scan).
// Return convention: ErrorCode, 0 on success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"

namespace qp::platform {

enum class SearchKind : std::uint8_t {
    files,         // regular files (a symbolic link counts as what it points to)
    directories,   // directories other than "." and ".."
};

// One directory search: wildcards '*' and '?' in the last component of the
// pattern, matched ignoring ASCII case ("*.*" matches every name); names that
// begin with '.' are hidden and never match. Names come without their
// directory, in byte order. The name standing for the unnamed copy of
// standard input (files.hpp) is found as if it were there.
class DirectorySearch {
public:
    DirectorySearch() = default;
    DirectorySearch(DirectorySearch&&) noexcept = default;
    DirectorySearch& operator=(DirectorySearch&&) noexcept = default;

    // Starts the search; kFileNotFound (or kPathNotFound) when nothing matches.
    [[nodiscard]] ErrorCode first(std::string_view pattern, SearchKind kind, std::string& name);
    // The next name; kNoMoreFiles when the search is exhausted.
    [[nodiscard]] ErrorCode next(std::string& name);
    bool isOpen() const { return open_; }
    void close();

private:
    std::vector<std::string> names_;
    std::size_t nextIndex_ = 0;
    bool open_ = false;
};

}  // namespace qp::platform
