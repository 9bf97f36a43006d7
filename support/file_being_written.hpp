// file_being_written.hpp - the one file the run is writing now.
//
// A failed write ends the run with a text that names neither the file nor
// the operation; a front door that wants to say which file could not be
// written reads it here. Set where a working copy, a message file, a
// Maildir file or a spooled error message is created (its full system
// path, under the name it is written with); a front door clears it when a
// step begins and reads it when the step fails. Nothing here affects what
// is written.
#pragma once

#include <string>
#include <string_view>

namespace qp {

void noteFileBeingWritten(std::string_view path);
void forgetFileBeingWritten();
// Empty when no file has been noted since the last forget.
const std::string& fileBeingWritten();

}  // namespace qp
