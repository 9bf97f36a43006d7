// layouts.hpp - the mailbox layouts (POP3TYPE) as one table.
//
// Each layout is one row: the name and number POP3TYPE takes, what its
// mailbox is (a file or a directory), whether mailbox names are the user
// name in lower case, whether each message is a file of its own, which
// names of MAILDIR the user scan skips, and the storage kind whose backend
// (delivery/) writes it. The configuration loader, the user scan, delivery,
// error mail and the trace all ask the row; nothing branches on the type
// elsewhere.
//
// A Pop3Type without a row is a programming error: layoutOf ends the
// process at once (a panic, with a line on standard error) rather than
// fall back to another layout that would write mail in the wrong form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qp {

// MAILDIR and MBOX are named only: the numbers 1 to 3 are the original ones.
enum class Pop3Type : std::uint8_t { POP3D = 1, OS2POPS = 2, WEASEL = 3, MAILDIR = 4, MBOX = 5 };

// The kind of writer a layout needs; delivery/backend.hpp has one backend
// per kind (the spool drop uses messageFiles as well).
enum class Storage : std::uint8_t {
    pop3d,          // one file per user, messages separated by CR LF CR LF
    mbox,           // one Unix mbox file per user, with its dot-lock
    messageFiles,   // one ".MSG" file per message in the user's directory
    maildir,        // tmp/ -> new/ of a Maildir
};

struct LayoutRow {
    Pop3Type type;
    std::string_view name;        // as POP3TYPE takes it (any case)
    std::uint8_t number;          // as POP3TYPE takes it; 0: by name only
    Storage storage;
    bool mailboxIsDirectory;      // MAILDIR + name + separator, else the file MAILDIR + name
    bool lowerCaseNames;          // the mailbox name is the user name in lower case
    bool filePerMessage;          // every message is a file of its own
    std::string_view scanSkipsSuffix;   // names ending so (any case) are no mailbox; empty: none
};

// Every row, in the order POP3TYPE names are looked up.
std::span<const LayoutRow> layoutRows();

// Whether `type` is one of the enumerators (a switch over all of them, so
// the compiler names one that is missing here).
bool isPop3Type(Pop3Type type);

// The row of `type`; a type without one ends the process (panic).
const LayoutRow& layoutOf(Pop3Type type);

// The layout POP3TYPE = `text` names: a row's name in any case, or its
// number as written (258 is not taken for its low byte 2).
std::optional<Pop3Type> pop3TypeNamed(std::string_view text);

// The name of the mailbox of `user` under this layout (the user name, or
// its lower-case form).
std::string mailboxName(const LayoutRow& row, std::string_view user);

// Whether the user scan counts the entry `name` of MAILDIR as a mailbox
// (its kind and links are the scan's own checks).
bool scanCountsName(const LayoutRow& row, std::string_view name);

}  // namespace qp
