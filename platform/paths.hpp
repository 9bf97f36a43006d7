// paths.hpp - system paths (either separator, a drive prefix, any letter
// case) turned into host paths.
//
// Called by every platform operation that takes a name, and by driver/ for
// the names a caller typed. Nothing here fails: a name that does not exist
// is kept as written.
#pragma once

#include <string>
#include <string_view>

namespace qp::platform {

// The host path for a system path: every '\' becomes '/', a leading drive
// prefix ("c:") is dropped. No lookup is made.
std::string hostPath(std::string_view systemPath);

// The host path for a system path with every existing component resolved
// regardless of ASCII letter case: a component that exists as written is kept
// (no directory scan); otherwise the first entry of its directory, in byte
// order, that equals it ignoring case is used. Components that do not exist
// are kept as written, so a new file is created with the case given inside
// the resolved existing parent. What a search found is remembered for the
// rest of the run and used again while the exact name is still missing and
// the entry found still exists (no second scan); a name recorded with
// useCallerSpelling resolves to the caller's file.
std::string resolvePath(std::string_view systemPath);

// Names the caller wrote (a message file or pattern, a list file, the -w
// files) are shown upper-cased but looked up in the caller's own spelling
// first. useCallerSpelling records, for the rest of the run (or until
// dropCallerSpelling), that the system path `shown` stands for the file that
// `typed` resolves to, so that every later use of `shown` (open, delete)
// reaches that file without another search. Nothing is recorded when the
// two differ other than in ASCII case, or when `typed` names no existing
// entry: `shown` is then resolved as usual. Deleting the file through its
// name drops the record.
void useCallerSpelling(std::string_view shown, std::string_view typed);
void dropCallerSpelling(std::string_view shown);

}  // namespace qp::platform
