/*
 * Holds one constant table of mailbox layouts and the lookups over it. A configured text is turned
 * into a type by pop3TypeNamed, layoutOf turns the type into its row, and mailboxName and
 * scanCountsName then work from that row alone. The table never changes, so references to its rows
 * stay valid for the whole run.
 */
#include "config/layouts.hpp"

#include <array>
#include <cstdlib>

#include "platform/platform.hpp"
#include "support/text.hpp"

namespace qp {
namespace {

constexpr std::array<LayoutRow, 5> kLayouts = {{
    // type           name       no. storage                 dir    lower  file/msg skips
    {Pop3Type::POP3D, "POP3D", 1, Storage::pop3d, false, false, false, ""},
    {Pop3Type::OS2POPS, "OS2POPS", 2, Storage::messageFiles, true, false, true, ""},
    {Pop3Type::WEASEL, "WEASEL", 3, Storage::messageFiles, true, false, true, ""},
    {Pop3Type::MAILDIR, "MAILDIR", 0, Storage::maildir, true, true, true, ""},
    // An mbox's dot-lock lies beside it and is no mailbox.
    {Pop3Type::MBOX, "MBOX", 0, Storage::mbox, false, true, false, ".lock"},
}};

[[noreturn]] void noRowPanic(Pop3Type type)
{
    platform::writeStandardError("panic: no mailbox layout for POP3TYPE value " +
                                 std::to_string(static_cast<int>(type)) + "\n");
    std::abort();
}

}  // namespace

std::span<const LayoutRow> layoutRows()
{
    return kLayouts;
}

bool isPop3Type(Pop3Type type)
{
    switch (type) {
    case Pop3Type::POP3D:
    case Pop3Type::OS2POPS:
    case Pop3Type::WEASEL:
    case Pop3Type::MAILDIR:
    case Pop3Type::MBOX:
        return true;
    }
    return false;
}

const LayoutRow& layoutOf(Pop3Type type)
{
    for (const LayoutRow& row : kLayouts) {
        if (row.type == type) return row;
    }
    noRowPanic(type);
}

std::optional<Pop3Type> pop3TypeNamed(std::string_view text)
{
    std::int32_t number = 0;
    const bool numeric = strToInt(text, number);
    for (const LayoutRow& row : kLayouts) {
        // Numeric text is compared with numbers only, other text with names only. "2" gives
        // OS2POPS, while "0" matches nothing, because 0 in a row marks a layout without a number.
        if (numeric ? row.number != 0 && number == row.number : equalsUpper(text, row.name)) return row.type;
    }
    return std::nullopt;
}

std::string mailboxName(const LayoutRow& row, std::string_view user)
{
    return row.lowerCaseNames ? lowerStr(user) : std::string(user);
}

bool scanCountsName(const LayoutRow& row, std::string_view name)
{
    const std::string_view suffix = row.scanSkipsSuffix;
    // The length test keeps the subtraction below from wrapping. With ".lock", "bob.LOCK" is
    // skipped, but a name that is just ".lock" still counts.
    if (suffix.empty() || name.size() <= suffix.size()) return true;
    return !equalsUpper(name.substr(name.size() - suffix.size()), suffix);
}

}  // namespace qp
