// Fuzz target: the analysis of one message (header scan, senders and
// recipients, default domain, alias rewriting) over arbitrary file bytes.
//
// Each input is written to one temporary file in /dev/shm (or /tmp) and
// analysed like a message file; the properties every message must keep are
// checked and a violation aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "config/main_config.hpp"
#include "message/header_scan.hpp"
#include "message/matching.hpp"
#include "message/recipients.hpp"
#include "tests/common/scoped_config.hpp"

namespace {

std::string& messagePath()
{
    // Empty until LLVMFuzzerInitialize has created the file. The string is constructed before
    // removeMessage is registered with atexit, so it is still alive when that handler runs.
    static std::string path;
    return path;
}

void removeMessage()
{
    if (!messagePath().empty()) std::remove(messagePath().c_str());
}

void check(bool condition)
{
    if (!condition) std::abort();
}

const qp::AliasGroups& aliasGroups()
{
    static const qp::AliasGroups groups = [] {
        qp::AliasGroups all;
        for (const auto& words : {std::initializer_list<const char*>{"admin", "root", "@local.example"},
                                  std::initializer_list<const char*>{"@new.example", "@old.example"}}) {
            qp::AliasGroup group;
            for (const char* word : words) qp::listAddString(group, word);
            all.add(std::move(group));
        }
        return all;
    }();
    return groups;
}

void checkContext(const qp::MessageContext& context, std::size_t inputSize)
{
    check(context.size == static_cast<std::int64_t>(inputSize));
    // Kinds count from 1 up to and including kHeaderKinds, so slot 0 is not examined.
    for (std::size_t kind = 1; kind <= qp::kHeaderKinds; ++kind) {
        const qp::HeaderSlot& slot = context.headers[kind];
        check(slot.firstLine >= 0 && slot.lineCount >= 0);
        // A firstLine of 0 marks a header that was not found; a found one must span at least one
        // line.
        if (slot.firstLine != 0) check(slot.lineCount >= 1);
        for (const qp::AddressRecord& record : slot.addresses) check(!record.address.empty());
    }
    // These two slots must stay unfilled whatever the input holds, even when it contains such
    // header lines.
    check(context.header(qp::HeaderKind::received).firstLine == 0);
    check(context.header(qp::HeaderKind::envelopeFrom).firstLine == 0);
    // Zero means no charset. The end may lie one past the text: with a contentType of 20
    // characters, charsetEnd may be 21 but not 22. Equal start and end pass.
    if (context.charsetStart != 0) {
        check(context.charsetStart <= context.charsetEnd);
        check(context.charsetEnd <= context.contentType.size() + 1);
    }
    // Holds for an empty input too, so later passes can count on a first sender and a first
    // recipient.
    check(!context.senders.empty() && !context.recipients.empty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    for (const char* dir : {"/dev/shm", "/tmp"}) {
        std::string path = std::string(dir) + "/quillpost-fuzz-XXXXXX";
        // mkstemp replaces the X characters in place, so it needs the writable buffer. The
        // descriptor is closed at once because each input reopens the file by name.
        const int fd = mkstemp(path.data());
        if (fd < 0) continue;
        close(fd);
        messagePath() = path;
        break;
    }
    if (messagePath().empty()) std::abort();
    std::atexit(removeMessage);
    // The settings of every input, for the life of the process.
    static const qp::test::ScopedMainConfig config;
    qp::listAddString(config->locals, "local.example");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Mode "wb" truncates, so a short input keeps no bytes of a longer one before it.
    std::FILE* file = std::fopen(messagePath().c_str(), "wb");
    if (file == nullptr) std::abort();
    if (size != 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    // Buffered bytes may reach the file only here; an unnoticed failure would surface later as a
    // false size mismatch in checkContext.
    if (std::fclose(file) != 0) std::abort();

    qp::MessageContext context;
    context.config = "inbound";
    context.messageFile = messagePath();
    // The order matters: the scan fills the headers, the sender and recipient lists are built from
    // the context, and aliases are applied after the addresses have been qualified.
    qp::scanHeaders(context);
    qp::buildSenderAndRecipients(context);
    qp::qualifyFirstAddresses(context);
    (void)qp::applyAliases(aliasGroups(), context.recipients);
    qp::applyAliasesToHeaders(context, aliasGroups());
    checkContext(context, size);
    return 0;
}
