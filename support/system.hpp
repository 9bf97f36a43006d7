// system.hpp - the program's own directory, system error texts, uniquely
// named files, external programs and the pseudo-random generator.
//
// makeUniqueFileIn reports a missing directory as an error code; the
// operation that ends the run for it is makeUniqueFile in log/log.hpp.
// runProgram reports through its result and never ends the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "support/str255.hpp"

namespace qp {

using ErrorCode = platform::ErrorCode;

// The directory of the program's executable, ending in its separator.
Str255 programDirectory();

// The explanation of a system error number, ending in CR LF, at most 255
// bytes; a code without a text of its own gets
// " <!!!> Error = N" CR LF CR LF "No help is available for the message ID number requested." CR LF.
Str255 systemMessageText(ErrorCode code);

// Seeds the generator once per run from the millisecond counter and the
// process id, so that instances started together draw different numbers.
void seedRandom();
// Seeds the generator from a given value, so that a test can know in advance
// which numbers the next draws give.
void seedRandomWith(std::uint64_t seed);
// A uniform number from 0 to `limit` - 1.
std::uint32_t randomBelow(std::uint32_t limit);

// Creates a new empty file dir + random decimal name + ext (up to 256
// attempts, 1 ms apart) and hands it over open in `mode`: the caller writes
// through the descriptor that created the file and never opens the name
// again, so nobody can swap the name for something else in between.
// Returns 0 with `name` and `file` set, kPathNotFound when `dir` does not
// exist, or, after 256 failed attempts, the last attempt's error with `name`
// set to the last candidate (which was not created and may belong to someone
// else, so it must not be written).
inline constexpr platform::OpenMode kUniqueFileMode{platform::Access::writeOnly, platform::Share::denyWrite};
[[nodiscard]] ErrorCode makeUniqueFileIn(const Str255& dir, std::string_view ext, Str255& name, platform::File& file,
                                         platform::OpenMode mode = kUniqueFileMode);

// For tests: called with the name of every unique file right after it was
// created and before it is handed over (null: nothing is called), so that a
// test can do to the name what another process could do in that moment.
// Writes testSeams().uniqueFileCreated.
using UniqueFileSeam = void (*)(const Str255& name);
void setUniqueFileSeam(UniqueFileSeam seam);

// Runs a program to completion. `words` are its arguments, each passed as one
// argument, never re-split or read by a shell. A name ending in ".EXE" or
// ".COM" (any case) starts directly; anything else runs through the command
// interpreter named by COMSPEC (default "CMD.EXE") as "/C" program words...
// Result: the start's error code when it failed (2 for a missing program
// file), 0 when the child ended with 0, else 65536 + the child's exit code.
std::uint32_t runProgram(const Str255& program, const std::vector<std::string>& words);

}  // namespace qp
