#include "platform/platform.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace qp::platform {

namespace {

// One registered action. The table is plain data, so the signal handler can
// walk it: a slot is published by setting `kind` last and withdrawn by
// clearing it first.
enum class CleanupKind : int { none = 0, remove, truncate };

struct CleanupSlot {
    std::atomic<int> kind{0};
    int fd = -1;
    off_t size = 0;
    char path[4096] = {};
};

CleanupSlot slots[kCleanupSlots];
std::atomic<bool> handlersInstalled{false};

int claimSlot()
{
    for (int i = 0; i < kCleanupSlots; ++i) {
        if (slots[i].kind.load() == static_cast<int>(CleanupKind::none) && slots[i].fd == -1 && slots[i].path[0] == 0) {
            return i;
        }
    }
    return -1;
}

void clearSlot(CleanupSlot& slot)
{
    slot.kind.store(static_cast<int>(CleanupKind::none));
    slot.fd = -1;
    slot.size = 0;
    slot.path[0] = 0;
}

// Async-signal-safe: ftruncate and unlink only.
void carryOut()
{
    for (CleanupSlot& slot : slots) {
        const int kind = slot.kind.exchange(static_cast<int>(CleanupKind::none));
        if (kind == static_cast<int>(CleanupKind::truncate)) {
            (void)::ftruncate(slot.fd, slot.size);
        } else if (kind == static_cast<int>(CleanupKind::remove)) {
            (void)::unlink(slot.path);
        }
    }
}

void onTerminationSignal(int signalNumber)
{
    carryOut();
    // Die of the signal itself, so that the parent sees what happened.
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
    ::_exit(128 + signalNumber);
}

}  // namespace

int addRemovalOnFailure(std::string_view name)
{
    const std::string path = resolvePath(name);
    if (path.empty() || path.size() >= sizeof(slots[0].path)) return -1;
    const int index = claimSlot();
    if (index < 0) return -1;
    CleanupSlot& slot = slots[index];
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.kind.store(static_cast<int>(CleanupKind::remove));
    return index;
}

int addTruncationOnFailure(const File& file, std::uint64_t bytes)
{
    if (!file.isOpen()) return -1;
    const int index = claimSlot();
    if (index < 0) return -1;
    CleanupSlot& slot = slots[index];
    slot.fd = file.descriptor();
    slot.size = static_cast<off_t>(bytes);
    slot.path[0] = '\x01';   // marks the slot as taken while it is filled
    slot.kind.store(static_cast<int>(CleanupKind::truncate));
    return index;
}

void dropCleanup(int slot)
{
    if (slot < 0 || slot >= kCleanupSlots) return;
    clearSlot(slots[slot]);
}

void keepOnFailure(std::string_view name)
{
    const std::string path = resolvePath(name);
    for (CleanupSlot& slot : slots) {
        if (slot.kind.load() == static_cast<int>(CleanupKind::remove) && path == slot.path) clearSlot(slot);
    }
}

void runCleanup()
{
    carryOut();
    for (CleanupSlot& slot : slots) clearSlot(slot);
}

void installTerminationHandlers()
{
    if (handlersInstalled.exchange(true)) return;
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigfillset(&action.sa_mask);
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP, SIGXFSZ}) (void)::sigaction(signalNumber, &action, nullptr);
}

}  // namespace qp::platform
