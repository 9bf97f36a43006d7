// entry.hpp - the program's start: settings, configuration, dispatch.
//
// Returns the exit code of a completed run (0); usage and fatal errors end
// the process themselves with 1 and 3.
#pragma once

namespace qp {

int runQuillpost(int argc, char** argv);

}  // namespace qp
