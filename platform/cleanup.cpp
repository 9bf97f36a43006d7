#include "platform/cleanup.hpp"
#include "platform/internal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace qp::platform {

namespace {

// One registered action. The table is plain data, so the signal handler can
// walk it: a slot is claimed through `state` (free -> filling), filled, and
// then published by setting `kind`; it is withdrawn by clearing `kind` first.
// The atomic stores order the steps for a handler that interrupts them, so
// the handler never sees a slot half filled and registering costs no change
// of the signal mask.
enum class CleanupKind : int { none = 0, remove, truncate, removeAt };
enum class SlotState : int { free = 0, taken };

struct CleanupSlot {
    std::atomic<int> state{0};
    std::atomic<int> kind{0};
    int fd = -1;
    off_t size = 0;
    // A removeAt whose descriptor is the slot's own duplicate (closed when
    // the slot goes), and the descriptor it was registered with, which is
    // what a later registration of the same file names.
    bool ownsFd = false;
    int registeredFd = -1;
    // Registered by the open core when it created the file, not yet taken
    // over by the caller; `closed` once the File that made it was closed.
    bool created = false;
    bool closed = false;
};

CleanupSlot slots[kCleanupSlots];
// The path of each slot, apart from the slots themselves: the walks over
// the table then read a few cache lines, not a page per slot.
constexpr std::size_t kSlotPathSize = 4096;
char slotPaths[kCleanupSlots][kSlotPathSize];

char* pathOf(const CleanupSlot& slot)
{
    return slotPaths[&slot - slots];
}
std::atomic<bool> handlersInstalled{false};

// While a TerminationSignalsHeld guard lives and the handlers are installed,
// the handler only notes the signal (the first one) and returns; the guard
// that ends last carries it out. This holds the signals back as a blocked
// mask would, without two sigprocmask calls per guarded step.
std::atomic<int> holdDepth{0};
std::atomic<int> heldSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler's flags must be lock-free");

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGXFSZ};

void installHandlers();

// A registration is only worth anything when a signal runs it: the
// handlers are installed with the first one.
int claimSlot()
{
    installHandlers();
    for (int i = 0; i < kCleanupSlots; ++i) {
        int expected = static_cast<int>(SlotState::free);
        if (slots[i].state.compare_exchange_strong(expected, static_cast<int>(SlotState::taken))) return i;
    }
    return -1;
}

void releaseSlot(CleanupSlot& slot)
{
    slot.kind.store(static_cast<int>(CleanupKind::none));
    if (slot.ownsFd && slot.fd >= 0) ::close(slot.fd);
    slot.ownsFd = false;
    slot.registeredFd = -1;
    slot.created = false;
    slot.closed = false;
    slot.fd = -1;
    slot.size = 0;
    pathOf(slot)[0] = 0;
    slot.state.store(static_cast<int>(SlotState::free));
}

// Async-signal-safe: ftruncate, unlink and unlinkat only. Each action is taken out of
// its slot before it is carried out, so it runs once even when a signal
// arrives while the fatal path is already cleaning up. Their results are
// not looked at: this is the undoing of a run that is ending, whose failure
// is reported already (or in a signal handler, which can report nothing),
// and each action is the last thing that can be tried for its file.
void carryOut()
{
    for (CleanupSlot& slot : slots) {
        const int kind = slot.kind.exchange(static_cast<int>(CleanupKind::none));
        if (kind == static_cast<int>(CleanupKind::truncate)) {
            (void)::ftruncate(slot.fd, slot.size);
        } else if (kind == static_cast<int>(CleanupKind::remove)) {
            (void)::unlink(pathOf(slot));
        } else if (kind == static_cast<int>(CleanupKind::removeAt)) {
            (void)::unlinkat(slot.fd, pathOf(slot), 0);
        }
    }
}

// The end of a run by a termination signal, with every signal blocked (as
// in the handler, whose sa_mask is full).
void endBySignal(int signalNumber)
{
    carryOut();
    // Die of the signal itself, so that the parent sees what happened: the
    // default action is restored and the signal, blocked while this handler
    // runs, is let through again.
    ::signal(signalNumber, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signalNumber);
    // raise and sigprocmask fail only for an invalid signal or operation;
    // should the signal still not end the process, _exit does.
    (void)::raise(signalNumber);
    (void)::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::_exit(128 + signalNumber);
}

void onTerminationSignal(int signalNumber)
{
    if (holdDepth.load() > 0) {
        int none = 0;
        // Only the first signal is kept: a later one finds a signal held and
        // ends the run the same way.
        (void)heldSignal.compare_exchange_strong(none, signalNumber);
        return;
    }
    endBySignal(signalNumber);
}

sigset_t terminationSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signalNumber : kTerminationSignals) sigaddset(&set, signalNumber);
    return set;
}

// Whether `slot` removes the entry `name` of the directory `dirFd`
// (AT_FDCWD: the path `name`).
bool removes(const CleanupSlot& slot, int dirFd, const std::string& name)
{
    const int kind = slot.kind.load();
    if (kind == static_cast<int>(CleanupKind::remove)) return dirFd == AT_FDCWD && name == pathOf(slot);
    if (kind == static_cast<int>(CleanupKind::removeAt)) return slot.registeredFd == dirFd && name == pathOf(slot);
    return false;
}

// Forgets every removal registered for exactly this host path (by the path
// or by the trusted directory it lies in); true when there was one.
bool forgetRemovalAt(const std::string& hostPath)
{
    const detail::Place place = detail::placeOf(hostPath);
    bool found = false;
    for (CleanupSlot& slot : slots) {
        if (removes(slot, AT_FDCWD, hostPath) || (place.beneath && removes(slot, place.dirFd, place.name))) {
            releaseSlot(slot);
            found = true;
        }
    }
    return found;
}

// A creation registration whose File has been closed belongs to a file the
// caller kept: it goes at the next step of the table. Until then (a close
// followed at once by the caller's own registration, as a dot-lock is) an
// early end still removes it.
void settleClosedCreations()
{
    for (CleanupSlot& slot : slots) {
        if (slot.created && slot.closed && slot.state.load() != static_cast<int>(SlotState::free)) releaseSlot(slot);
    }
}

// The creation registration of the entry `name` of `dirFd`, taken over by
// the caller's own registration of the same file: -1 when there is none.
int adoptCreation(int dirFd, const std::string& name)
{
    for (int i = 0; i < kCleanupSlots; ++i) {
        CleanupSlot& slot = slots[i];
        if (!slot.created || !removes(slot, dirFd, name)) continue;
        slot.created = false;
        slot.closed = false;
        return i;
    }
    return -1;
}

// Claims a slot for a removal of the entry `name` of `dirFd` and publishes
// it; for a directory other than the current one the slot keeps a
// duplicate of the descriptor (the caller's may close first).
int publishRemoval(int dirFd, const std::string& name, bool duplicate)
{
    if (name.empty() || name.size() >= kSlotPathSize) return -1;
    const int index = claimSlot();
    if (index < 0) return -1;
    CleanupSlot& slot = slots[index];
    std::memcpy(pathOf(slot), name.c_str(), name.size() + 1);
    if (dirFd == AT_FDCWD) {
        slot.kind.store(static_cast<int>(CleanupKind::remove));
        return index;
    }
    slot.registeredFd = dirFd;
    slot.fd = duplicate ? ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0) : dirFd;
    slot.ownsFd = duplicate && slot.fd >= 0;
    if (slot.fd < 0) {
        releaseSlot(slot);
        return -1;
    }
    slot.kind.store(static_cast<int>(CleanupKind::removeAt));
    return index;
}

}  // namespace

// Once the handlers are installed, a guard only counts itself (see
// holdDepth): a signal meanwhile is noted by the handler and carried out
// when the last guard goes. Before that, a signal would end the process
// without any clean-up whenever it came, except during runCleanup, so the
// guard blocks the signals as a mask. The two kinds are told apart by what
// the guard keeps: the mask a guard saved never holds SIGKILL (the kernel
// never blocks it), so a saved set holding SIGKILL marks a counting guard.
// Nothing in a guarded step waits (a create and a registration), so the
// handler's early return interrupts no call that matters.
TerminationSignalsHeld::TerminationSignalsHeld()
{
    static_assert(sizeof(sigset_t) <= sizeof saved_, "a signal mask must fit the guard");
    sigset_t previous;
    sigemptyset(&previous);
    if (handlersInstalled.load()) {
        holdDepth.fetch_add(1);
        sigaddset(&previous, SIGKILL);
    } else {
        const sigset_t held = terminationSet();
        // sigprocmask fails only for an invalid operation (EINVAL), which
        // none of the calls here passes.
        (void)::sigprocmask(SIG_BLOCK, &held, &previous);
    }
    std::memcpy(saved_, &previous, sizeof previous);
}

TerminationSignalsHeld::~TerminationSignalsHeld()
{
    sigset_t previous;
    std::memcpy(&previous, saved_, sizeof previous);
    if (sigismember(&previous, SIGKILL) != 1) {
        // A valid operation on a saved mask: sigprocmask cannot fail.
        (void)::sigprocmask(SIG_SETMASK, &previous, nullptr);
        return;
    }
    if (holdDepth.fetch_sub(1) != 1) return;
    // A signal that comes after this exchange finds no guard and is
    // handled at once; one that came before is carried out here.
    const int signalNumber = heldSignal.exchange(0);
    if (signalNumber == 0) return;
    sigset_t all;
    sigfillset(&all);
    // A valid operation: sigprocmask cannot fail (and the run ends anyway).
    (void)::sigprocmask(SIG_BLOCK, &all, nullptr);
    endBySignal(signalNumber);
}

int addRemovalOnFailure(std::string_view name)
{
    // A file just created is registered under the path it was created as.
    std::string path;
    if (!detail::takeCreatedPath(name, path)) path = resolvePath(name);
    if (path.empty()) return -1;
    // Below a trusted directory, through its held descriptor.
    const detail::Place place = detail::placeOf(path);
    const int dirFd = place.beneath ? place.dirFd : AT_FDCWD;
    const std::string& entry = place.beneath ? place.name : path;
    const int adopted = adoptCreation(dirFd, entry);
    settleClosedCreations();
    if (adopted >= 0) return adopted;
    return publishRemoval(dirFd, entry, false);
}

int addRemovalInOnFailure(const Directory& directory, std::string_view name)
{
    if (!directory.isOpen()) return -1;
    const std::string entry(name);
    const int adopted = adoptCreation(directory.descriptor(), entry);
    settleClosedCreations();
    if (adopted >= 0) return adopted;
    return publishRemoval(directory.descriptor(), entry, false);
}

int addTruncationOnFailure(const File& file, std::uint64_t bytes)
{
    if (!file.isOpen()) return -1;
    settleClosedCreations();
    const int index = claimSlot();
    if (index < 0) return -1;
    CleanupSlot& slot = slots[index];
    slot.fd = file.descriptor();
    slot.size = static_cast<off_t>(bytes);
    slot.kind.store(static_cast<int>(CleanupKind::truncate));
    return index;
}

void dropCleanup(int slot)
{
    settleClosedCreations();
    if (slot < 0 || slot >= kCleanupSlots) return;
    if (slots[slot].state.load() == static_cast<int>(SlotState::free)) return;
    releaseSlot(slots[slot]);
}

void keepOnFailure(std::string_view name)
{
    settleClosedCreations();
    // A registration under the name as written is the file's own: no lookup.
    std::string host;
    if (detail::asWrittenCandidate(name, false, host) && forgetRemovalAt(host)) return;
    detail::forgetRemovalOf(resolvePath(name));
}

void runCleanup()
{
    // The signals are blocked in earnest here (once, at the end of a run):
    // a handler that only noted a signal could still interrupt a call of
    // the clean-up itself.
    const sigset_t held = terminationSet();
    sigset_t previous;
    sigemptyset(&previous);
    // Valid operations: neither sigprocmask call here can fail.
    (void)::sigprocmask(SIG_BLOCK, &held, &previous);
    carryOut();
    for (CleanupSlot& slot : slots) {
        if (slot.state.load() != static_cast<int>(SlotState::free)) releaseSlot(slot);
    }
    (void)::sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void installTerminationHandlers()
{
    installHandlers();
}

namespace {

void installHandlers()
{
    if (handlersInstalled.exchange(true)) return;
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigfillset(&action.sa_mask);
    // sigaction fails only for a signal that cannot be caught or does not
    // exist; these are all catchable termination signals.
    for (const int signalNumber : kTerminationSignals) (void)::sigaction(signalNumber, &action, nullptr);
}

}  // namespace

namespace detail {

int registerCreated(int dirFd, const std::string& name)
{
    settleClosedCreations();
    const int index = publishRemoval(dirFd, name, dirFd != AT_FDCWD);
    if (index >= 0) slots[index].created = true;
    return index;
}

void createdFileClosed(int slot)
{
    if (slot < 0 || slot >= kCleanupSlots) return;
    if (slots[slot].created) slots[slot].closed = true;
}

void forgetRemovalOf(const std::string& hostPath)
{
    // A path never registered has nothing to forget: not finding it is no
    // failure.
    (void)forgetRemovalAt(hostPath);
}

}  // namespace detail

}  // namespace qp::platform
