// platform.hpp - the operating-system services of Quillpost, built on POSIX.
//
// This folder is the only code that calls POSIX file, process or semaphore
// functions. Everything above it speaks in the system's own terms: paths as
// the user wrote them (either separator, an optional drive prefix, any letter
// case), open actions with access and sharing modes, and the system's error
// numbers.
//
// This header only gathers the modules, each of which is its own header:
// errors, paths, identity, files, directory, trusted, search, process,
// time, semaphores, cleanup and faults (ownership.hpp stands apart). A
// caller may include just the module it uses. What only platform/ itself
// shares lives in internal.hpp, which no other folder includes.
//
// Return convention: I/O operations return an ErrorCode, 0 on success. An
// out-parameter is defined only when the call succeeded. Nothing here prints
// or ends the process.
#pragma once

#include "platform/cleanup.hpp"
#include "platform/directory.hpp"
#include "platform/errors.hpp"
#include "platform/faults.hpp"
#include "platform/files.hpp"
#include "platform/identity.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/search.hpp"
#include "platform/semaphores.hpp"
#include "platform/time.hpp"
#include "platform/trusted.hpp"
