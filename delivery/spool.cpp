#include "delivery/spool.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "log/log.hpp"
#include "delivery/outcome.hpp"

namespace qp {
namespace {

constexpr std::string_view kIndexList = "INDEX.LST";
constexpr std::string_view kLineEnd = "\r\n";

// Index writes are not reported: the message file is already in place, and
// a reader that misses its index line still finds the file.
void writeIndexLine(platform::File& index, std::string_view line)
{
    std::size_t written = 0;
    (void)index.write(line.data(), line.size(), written);
    (void)index.close();
}

}  // namespace

Str255 indexLine(const Str255& from, const Str255& to, const Str255& path)
{
    const std::size_t room = Str255::capacity - kLineEnd.size();
    std::size_t fromSize = from.size();
    std::size_t toSize = to.size();
    const std::size_t fixed = path.size() + 2;   // the two blanks
    if (fixed + fromSize + toSize > room) {
        // The path is what a reader needs to find the message, so the
        // addresses give way: each keeps at least half of what is left, and
        // a shorter one leaves its unused half to the other.
        const std::size_t budget = room > fixed ? room - fixed : 0;
        fromSize = std::min(fromSize, std::max(budget / 2, budget - std::min(toSize, budget)));
        toSize = std::min(toSize, budget - fromSize);
    }
    std::string text;
    text.append(from.view().substr(0, fromSize));
    text.push_back(' ');
    text.append(to.view().substr(0, toSize));
    text.push_back(' ');
    text.append(path.view());
    // Only a path that leaves no room for the blanks is cut itself; the line
    // still ends in CR LF.
    if (text.size() > room) text.resize(room);
    text.append(kLineEnd);
    return Str255(text);
}

void spoolToDirectory(const Str255& dir, int indexKind, const Delivery& delivery)
{
    BufferedTextFile copy;
    openWorkingCopy(copy, delivery.workingCopy);
    platform::File message;
    const Str255 name = makeUniqueFile(dir, ".MSG", message);
    copyWorkingCopy(message, copy, false);
    fatalIoError("", message.close());
    platform::keepOnFailure(name.view());

    if (indexKind != 2 && indexKind != 3) {
        noteDelivered();
        return;
    }
    const Str255 line = indexLine(delivery.currentFrom, delivery.currentTo, name);
    platform::File index;
    if (indexKind == 2) {
        // Appends exclude each other: the list is opened with writing denied
        // to others, and the line goes out in one write.
        openWithRetry(index, dir + kIndexList);
        (void)index.seekToEnd();
    } else {
        const Str255 indexName = makeUniqueFile(dir, ".IDX", index);
        writeIndexLine(index, line.view());
        platform::keepOnFailure(indexName.view());
        noteDelivered();
        return;
    }
    writeIndexLine(index, line.view());
    noteDelivered();
}

}  // namespace qp
