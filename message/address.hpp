// address.hpp - address records and the parsers that make them.
//
// An AddressRecord keeps an address with the name or comment written beside
// it and the shape it was written in, so that a header can be written back
// the same way. Callers: the header scanner (header values), the command
// line (-t, -f, the -w address file), list files of addresses and
// delivery-error mail. The parsers never fail: malformed text yields fewer
// records. loadListFile ends the run on an unreadable file (config/list_file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/str255.hpp"
#include "support/string_list.hpp"

namespace qp {

// Form flags.
inline constexpr std::uint8_t angleBrackets = 1;  // written in angle brackets
inline constexpr std::uint8_t hasName = 2;        // a name accompanies it
inline constexpr std::uint8_t nameFollows = 4;    // the name stands after the address

struct AddressRecord {
    Str255 address;
    Str255 name;
    std::uint8_t form = 0;
    bool rewritten = false;
};

using AddressList = StringList<AddressRecord>;
using AddressView = ListView<AddressRecord>;

// Appends one record per address of `text` (its first 255 bytes); items
// whose address is empty or exactly "@" are dropped. Nothing is appended once
// `list` holds `maxRecords` records (none of the system's callers sets one:
// the header scanner keeps every address of a header).
void parseAddressList(AddressList& list, std::string_view text,
                      std::size_t maxRecords = static_cast<std::size_t>(-1));
// Joins the value lines (emptying them) into one text of `totalLength` bytes,
// of any length, and parses it; an address of exactly "@" is kept. The
// record bound is as for parseAddressList.
void parseAddressLines(AddressList& list, TextList& valueLines, std::size_t totalLength,
                       std::size_t maxRecords = static_cast<std::size_t>(-1));
void copyAddresses(AddressList& destination, const AddressList& source);

// Appends every address of every line of the list file (config/list_file).
void loadListFile(std::string_view name, AddressList& list);

}  // namespace qp
