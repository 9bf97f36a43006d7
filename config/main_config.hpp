// main_config.hpp - the settings of the main configuration file.
//
// Read once at start-up into the process-wide MainConfig, which is
// read-only afterwards: mainConfig() hands out a const reference, and only
// loadMainConfig writes (into the settings of a test's ScopedMainConfig
// while one is installed, see test_seams.hpp). An unset CONFIGFILE becomes
// programDir() + "QUILLPS2.CFG" when loading. What a run learns later (the
// dry run's private SPOOLDIR, the user scan of USERS = *) is kept in the
// RunState (run_state.hpp), not here. The file is found through -c, the ETC
// environment variable or the program's directory; loading replaces
// programDir() by the file's directory and tells the log its file name.
// Every error ends the run (log/log.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "codepage/codepage.hpp"
#include "config/layouts.hpp"
#include "config/list_file.hpp"
#include "support/str255.hpp"
#include "support/string_list.hpp"

namespace qp {

enum class ErrorReport : std::uint8_t { NONE = 0, BODY = 1, HEADER = 2, FILE = 3 };

struct MainConfig {
    Str255 mailDir = "c:\\mptn\\etc\\mail\\";
    // SPOOLDIR as configured; a run writes in spoolDir() (run_state.hpp),
    // which is a private directory in a dry run.
    Str255 spoolDir = "c:\\mptn\\etc\\spool\\";
    // The USERS names. With USERS = * the names found in MAILDIR join them
    // in localUsers() only when a run asks for the whole list; isLocalUser
    // answers for one name without reading MAILDIR whole.
    TextList users;
    bool scanUserDirectories = false;
    TextList locals;
    TextList postmasters;
    Str255 routeFile;
    Str255 logFile;
    AliasGroups aliases;
    Pop3Type pop3Type = Pop3Type::POP3D;
    XlatCode xlat = kXlatAbsent;
    XlatCode buildEnc = kXlatAbsent;
    TextList noLog;
    Str255 errCfg;
    ErrorReport errUser = ErrorReport::NONE;
    ErrorReport errPostmaster = ErrorReport::BODY;
    Str255 configFile;
    // SYSLOG: the facility the log records also go to; none by default.
    std::optional<std::uint8_t> syslogFacility;
};

// The process-wide settings, read-only.
const MainConfig& mainConfig();

// The directory where list files and the default route file are looked up:
// ends in a separator, or empty for the current directory. Set at start to
// the program's own directory, then to the main configuration file's.
const Str255& programDir();
void setProgramDir(const Str255& directory);

// Finds and reads the main configuration (cfgName: the -c value, may be
// empty) into mainConfig(), starting from the defaults, and forgets the
// user scan of the settings it replaces. A bad line ends the run with
// "Config file " + configFile + " - error in line " + N + ": " and the
// reason, which names the key or word that was wrong. Numbers given for
// POP3TYPE, ERRUSER and ERRPOSTMASTER are checked as written (258 is not
// taken for its low byte 2).
void loadMainConfig(const Str255& cfgName);

// The local users: the USERS names, then (USERS = *) what the layout calls a
// mailbox in MAILDIR, scanned on the first call. A symbolic link is never a
// mailbox, nor is a name the layout's row skips (an MBOX dot-lock).
const TextList& localUsers();

// Whether `upperName` (upper-cased) is a local user: the same answer as a
// search of localUsers(), but an existing mailbox of that name is found by
// one look-up, without the scan.
bool isLocalUser(std::string_view upperName);

}  // namespace qp
