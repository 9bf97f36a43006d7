// trusted.cpp - the trusted walk, the directories it holds, and the places
// names below them are reached from.
#include "platform/trusted.hpp"
#include "platform/internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

namespace qp::platform {

namespace {

// More links than this on one walk is a loop.
constexpr int kMostLinks = 40;

constexpr std::string_view kForeignLink = "a symbolic link owned by another account";
constexpr std::string_view kForeignDirectory = "a directory owned by another account";
constexpr std::string_view kWritableByOthers = "a directory that every account can write";
constexpr std::string_view kWritableByGroup = "a directory that a group this process is not in can write";
constexpr std::string_view kForeignInSticky = "owned by another account in a directory that others can write";
constexpr std::string_view kTooManyLinks = "too many symbolic links";

// A registered trusted directory: its key (the host path as written, with
// one closing '/'), and once walked, the descriptor held for the run and
// the resolved spelling of the key.
struct TrustedDirectory {
    std::string key;
    std::string resolved;
    int fd = -1;
    bool owned = false;          // else the descriptor is a passed directory's (below)
    std::int64_t checkedAt = 0;  // when it was last found still there (stillThere)
};

std::vector<TrustedDirectory>& trustedDirectories()
{
    static std::vector<TrustedDirectory> list;
    return list;
}

// Spool targets and other directories walked outside the registered ones,
// by host path: each walked once per run.
struct WalkedDirectory {
    std::string path;
    int fd = -1;
    bool lastWasLink = false;
    bool owned = true;   // else a passed directory's descriptor
};

std::vector<WalkedDirectory>& walkedDirectories()
{
    static std::vector<WalkedDirectory> list;
    return list;
}

// The directories the walks of this run went through, held open so that
// the next walk starts where an earlier one already was: the three trusted
// directories of a delivery (SPOOLDIR, MAILDIR, the log's folder) usually
// share most of their way from the root. Each is known by its path as
// walked (absolute, every component a directory entry that was opened: no
// link, "." or ".." left in it) and was judged in full on the way, owner
// included; `onlyTrustedEntries` carries its sticky rule to the next walk.
struct PassedDirectory {
    std::string path;
    int fd = -1;
    bool onlyTrustedEntries = false;
};

// Enough for the paths of one configuration, and few descriptors beside a
// caller's limit; further directories are walked one descriptor at a time.
constexpr std::size_t kMostPassed = 32;

std::vector<PassedDirectory>& passedDirectories()
{
    static std::vector<PassedDirectory> list;
    return list;
}

std::vector<int>& retiredDescriptors()
{
    static std::vector<int> list;
    return list;
}

struct RefusalState {
    bool set = false;
    TrustRefusal refusal;
};

RefusalState& refusalState()
{
    static RefusalState state;
    return state;
}

std::string withClosingSeparator(std::string path)
{
    while (path.size() > 1 && path.back() == '/' && path[path.size() - 2] == '/') path.pop_back();
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

std::string withoutClosingSeparator(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The groups of the process (its effective group and the supplementary
// ones), read once: no account database is involved.
const std::vector<gid_t>& processGroups()
{
    static std::vector<gid_t> groups = [] {
        std::vector<gid_t> list;
        const int count = ::getgroups(0, nullptr);
        if (count > 0) {
            list.resize(static_cast<std::size_t>(count));
            const int got = ::getgroups(count, list.data());
            list.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        }
        list.push_back(::getegid());
        return list;
    }();
    return groups;
}

bool inProcessGroup(gid_t group)
{
    for (const gid_t g : processGroups()) {
        if (g == group) return true;
    }
    return false;
}

// How a directory on the way may be passed: not at all (`reason` set), or
// only to an entry that root or the running account owns (sticky).
struct DirectoryVerdict {
    std::string_view reason;
    bool onlyTrustedEntries = false;
};

DirectoryVerdict judgeDirectory(const struct stat& info, bool judgeOwner)
{
    DirectoryVerdict verdict;
    if (judgeOwner && !detail::trustedOwner(static_cast<std::uint32_t>(info.st_uid))) {
        verdict.reason = kForeignDirectory;
        return verdict;
    }
    std::string_view writable;
    if ((info.st_mode & S_IWOTH) != 0) {
        writable = kWritableByOthers;
    } else if ((info.st_mode & S_IWGRP) != 0 && !inProcessGroup(info.st_gid)) {
        writable = kWritableByGroup;
    }
    if (writable.empty()) return verdict;
    // A sticky directory lets no one remove or rename another's entry: it
    // is safe to pass into an entry that root or this account owns.
    if ((info.st_mode & S_ISVTX) != 0) {
        verdict.onlyTrustedEntries = true;
    } else {
        verdict.reason = writable;
    }
    return verdict;
}

std::string joined(const std::string& directory, const std::string& name)
{
    if (directory.empty() || directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

std::string parentText(const std::string& path)
{
    const std::string trimmed = withoutClosingSeparator(path);
    const std::size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return trimmed.substr(0, slash);
}

int openRoot()
{
    return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

void pushComponents(std::deque<std::string>& todo, const std::string& path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_front(*it);
}

const PassedDirectory* passedDirectory(const std::string& path)
{
    for (const PassedDirectory& passed : passedDirectories()) {
        if (passed.path == path) return &passed;
    }
    return nullptr;
}

// Keeps `fd`, the directory `path` judged in full, for the later walks of
// the run; false when there is no room (the caller keeps the descriptor).
bool keepPassed(const std::string& path, int fd, bool onlyTrustedEntries)
{
    std::vector<PassedDirectory>& passed = passedDirectories();
    if (passed.size() >= kMostPassed || passedDirectory(path) != nullptr) return false;
    passed.push_back(PassedDirectory{path, fd, onlyTrustedEntries});
    return true;
}

// A held directory that was removed since (tests and dry runs remove and
// make directories within one process) is walked again.
bool removedSince(int fd)
{
    struct stat info {};
    return ::fstat(fd, &info) != 0 || info.st_nlink == 0;
}

// A registered directory is looked at again (removedSince) once this long
// has passed since it was last found there, not at every use: a short run
// uses SPOOLDIR many times within a millisecond of its walk, a long one (a
// batch) still notices a directory that went.
constexpr std::int64_t kRecheckMilliseconds = 100;

std::int64_t nowMilliseconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Whether the held descriptor `fd`, last found there at `checkedAt`, may
// still be used: true at once within the recheck time, else after a look.
bool stillThere(int fd, std::int64_t& checkedAt)
{
    const std::int64_t now = nowMilliseconds();
    if (now - checkedAt < kRecheckMilliseconds) return true;
    if (removedSince(fd)) return false;
    checkedAt = now;
    return true;
}

// Forgets every passed directory that was removed since, keeping its
// descriptor open for what may still name an entry through it.
void forgetRemovedPassed();

// Opens the entry `name` of `at` for the walk, without following it: a
// directory with O_DIRECTORY (which also mounts an automounted one), a
// link or anything else as itself. The descriptor, or -1 with errno.
int openStep(int at, const std::string& name)
{
    const int fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || (errno != ENOTDIR && errno != ELOOP)) return fd;
    // Not a directory: a link (O_PATH with O_NOFOLLOW opens the link
    // itself, which O_DIRECTORY refuses) or some other kind of entry.
    return ::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

// One walk in progress: the directory reached, its path as walked (for the
// texts), and whether its entries must belong to root or this account.
// Each directory is judged on the descriptor opened for it, so the object
// judged is the object the walk goes on from.
class Walk {
public:
    ~Walk() { drop(); }

    ErrorCode run(const std::string& absolute, bool& lastWasLink, bool judgeLast)
    {
        lastWasLink = false;
        followedLink_ = false;
        std::deque<std::string> todo;
        pushComponents(todo, absolute);
        const int start = startAtPassed(todo);
        if (start < 0) {
            if (const ErrorCode rc = restartAtRoot(); rc != kNoError) return rc;
        }
        ErrorCode rc = walk(todo, lastWasLink, judgeLast);
        if (rc == kPathNotFound && start >= 0 && removedSince(start)) {
            // The directory started from was removed since: the walk from
            // the root finds what stands at its path now.
            forgetRemovedPassed();
            lastWasLink = false;
            followedLink_ = false;
            todo.clear();
            pushComponents(todo, absolute);
            rc = restartAtRoot();
            if (rc == kNoError) rc = walk(todo, lastWasLink, judgeLast);
        }
        return rc;
    }

    // The directory reached, for the caller to keep: `borrowed` set when it
    // is a passed directory's descriptor (open for the run; not to be
    // closed), else the caller's own.
    int release(bool& borrowed)
    {
        const int fd = fd_;
        borrowed = borrowed_;
        fd_ = -1;
        borrowed_ = false;
        return fd;
    }

    // The path the walk reached, and whether a link was followed on the way.
    const std::string& reached() const { return at_; }
    bool followedLink() const { return followedLink_; }

private:
    ErrorCode walk(std::deque<std::string>& todo, bool& lastWasLink, bool judgeLast)
    {
        int links = 0;
        while (!todo.empty()) {
            const std::string component = todo.front();
            todo.pop_front();
            if (component == ".") continue;
            const bool last = todo.empty();
            std::string entry = component;
            int next = openStep(fd_, entry);
            if (next < 0) {
                const int failure = errno;
                if (failure != ENOENT || component == "..") return failure == ENOENT ? kPathNotFound : errorFromErrno(failure);
                entry = detail::caseTwinIn(fd_, component, true);
                if (entry.empty()) return kPathNotFound;
                next = openStep(fd_, entry);
                if (next < 0) return errno == ENOENT ? kPathNotFound : errorFromErrno(errno);
            }
            struct stat info {};
            if (::fstat(next, &info) != 0) {
                const int failure = errno;
                ::close(next);
                return errorFromErrno(failure);
            }
            const std::string shown = component == ".." ? parentText(at_) : joined(at_, entry);
            if (onlyTrustedEntries_ && component != ".." && !detail::trustedOwner(static_cast<std::uint32_t>(info.st_uid))) {
                ::close(next);
                return refuse(shown, kForeignInSticky);
            }
            if (S_ISLNK(info.st_mode)) {
                const ErrorCode rc = followLink(next, info, shown, last, ++links, todo, lastWasLink);
                ::close(next);
                if (rc != kNoError) return rc;
                continue;
            }
            if (!S_ISDIR(info.st_mode)) {
                ::close(next);
                return kPathNotFound;
            }
            // The directory reached last is judged only as far as its
            // writers go when the caller judges its owner itself (a user's
            // mailbox directory, a spool target).
            const bool judgeOwner = !todo.empty() || judgeLast;
            moveTo(next, shown);
            if (const ErrorCode rc = judge(info, judgeOwner); rc != kNoError) return rc;
            if (judgeOwner && keepPassed(at_, fd_, onlyTrustedEntries_)) borrowed_ = true;
        }
        return kNoError;
    }

    // A link on the way (`fd`, opened as itself): followed when root or this
    // account owns it, its target's components walked next.
    ErrorCode followLink(int fd, const struct stat& info, const std::string& shown, bool last, int links,
                         std::deque<std::string>& todo, bool& lastWasLink)
    {
        if (!detail::trustedOwner(static_cast<std::uint32_t>(info.st_uid))) return refuse(shown, kForeignLink);
        if (links > kMostLinks) return refuse(shown, kTooManyLinks);
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
        if (n <= 0) return errorFromErrno(errno);
        target.resize(static_cast<std::size_t>(n));
        followedLink_ = true;
        if (last) lastWasLink = true;
        pushComponents(todo, target);
        if (target.front() == '/') return restartAtRoot();
        return kNoError;
    }

    // Starts at the deepest passed directory that the path begins with (its
    // leading plain components): its descriptor, and those components
    // taken off `todo`; -1 when there is none.
    int startAtPassed(std::deque<std::string>& todo)
    {
        if (passedDirectories().empty()) return -1;
        const PassedDirectory* best = passedDirectory("/");
        std::size_t taken = 0;
        std::string prefix;
        for (std::size_t i = 0; i < todo.size(); ++i) {
            const std::string& component = todo[i];
            if (component == "." || component == "..") break;
            prefix += '/';
            prefix += component;
            const PassedDirectory* passed = passedDirectory(prefix);
            if (passed == nullptr) continue;
            best = passed;
            taken = i + 1;
        }
        if (best == nullptr) return -1;
        drop();
        fd_ = best->fd;
        borrowed_ = true;
        at_ = best->path;
        onlyTrustedEntries_ = best->onlyTrustedEntries;
        todo.erase(todo.begin(), todo.begin() + static_cast<std::ptrdiff_t>(taken));
        return fd_;
    }

    ErrorCode restartAtRoot()
    {
        if (const PassedDirectory* root = passedDirectory("/")) {
            drop();
            fd_ = root->fd;
            borrowed_ = true;
            at_ = "/";
            onlyTrustedEntries_ = root->onlyTrustedEntries;
            return kNoError;
        }
        const int fd = openRoot();
        if (fd < 0) return errorFromErrno(errno);
        moveTo(fd, "/");
        struct stat info {};
        if (::fstat(fd_, &info) != 0) return errorFromErrno(errno);
        if (const ErrorCode rc = judge(info); rc != kNoError) return rc;
        if (keepPassed(at_, fd_, onlyTrustedEntries_)) borrowed_ = true;
        return kNoError;
    }

    // Goes on from the walk's own new descriptor `fd`.
    void moveTo(int fd, const std::string& shown)
    {
        drop();
        fd_ = fd;
        at_ = shown;
    }

    void drop()
    {
        if (fd_ >= 0 && !borrowed_) ::close(fd_);
        fd_ = -1;
        borrowed_ = false;
    }

    ErrorCode judge(const struct stat& info, bool judgeOwner = true)
    {
        const DirectoryVerdict verdict = judgeDirectory(info, judgeOwner);
        if (!verdict.reason.empty()) return refuse(at_, verdict.reason);
        onlyTrustedEntries_ = verdict.onlyTrustedEntries;
        return kNoError;
    }

    ErrorCode refuse(const std::string& path, std::string_view reason)
    {
        detail::noteRefusal(path, std::string(reason));
        return kAccessDenied;
    }

    int fd_ = -1;
    bool borrowed_ = false;
    std::string at_;
    bool onlyTrustedEntries_ = false;
    bool followedLink_ = false;
};

void forgetRemovedPassed()
{
    std::vector<PassedDirectory>& passed = passedDirectories();
    for (std::size_t i = 0; i < passed.size();) {
        struct stat info {};
        if (::fstat(passed[i].fd, &info) == 0 && info.st_nlink != 0) {
            ++i;
            continue;
        }
        retiredDescriptors().push_back(passed[i].fd);
        passed.erase(passed.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

std::string absoluteOf(const std::string& path)
{
    if (!path.empty() && path.front() == '/') return path;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
    return joined(cwd, path);
}

// What a walk gives its caller: the directory's descriptor (-1 on a
// failure), whether it is a passed directory's (open for the run, not the
// caller's to close), and the path it reached.
struct Walked {
    int fd = -1;
    bool borrowed = false;
    bool lastWasLink = false;
    bool followedLink = false;
    std::string reached;
};

Walked walkFrom(const std::string& path, ErrorCode& error, bool judgeLast)
{
    Walked walked;
    const std::string absolute = absoluteOf(path);
    if (absolute.empty()) {
        error = errorFromErrno(errno);
        return walked;
    }
    Walk walk;
    error = walk.run(absolute, walked.lastWasLink, judgeLast);
    if (error != kNoError) return walked;
    walked.fd = walk.release(walked.borrowed);
    walked.followedLink = walk.followedLink();
    walked.reached = walk.reached();
    return walked;
}

// The held descriptor of a registered directory, walked at its first use:
// the descriptor, or -1 with `error` (kPathNotFound: not there (yet)).
int heldDescriptor(TrustedDirectory& directory, ErrorCode& error)
{
    error = kNoError;
    if (directory.fd >= 0 && stillThere(directory.fd, directory.checkedAt)) return directory.fd;
    if (directory.fd >= 0) {
        // A descriptor given out once stays open for the run: a clean-up
        // registration may still name an entry through it.
        if (directory.owned) retiredDescriptors().push_back(directory.fd);
        forgetRemovedPassed();
    }
    directory.fd = -1;
    const Walked walked = walkFrom(directory.key, error, true);
    if (walked.fd < 0) return -1;
    directory.fd = walked.fd;
    directory.owned = !walked.borrowed;
    directory.checkedAt = nowMilliseconds();
    // The walk met every component as it is spelled on the disk; with no
    // link on the way that is the resolved spelling of the key.
    if (!walked.followedLink && directory.key.front() == '/') {
        directory.resolved = withClosingSeparator(walked.reached);
    } else {
        directory.resolved = withClosingSeparator(resolvePath(directory.key));
    }
    return walked.fd;
}

// The registered directory a host path lies in (the longest key that
// starts it), and the rest of the path below it; nullptr when none.
TrustedDirectory* trustedDirectoryOf(const std::string& path, std::string& rest)
{
    TrustedDirectory* best = nullptr;
    std::size_t bestLength = 0;
    const std::string asDirectory = withClosingSeparator(path);
    for (TrustedDirectory& directory : trustedDirectories()) {
        for (const std::string* key : {&directory.key, &directory.resolved}) {
            if (key->empty() || key->size() <= bestLength) continue;
            if (asDirectory.compare(0, key->size(), *key) != 0) continue;
            best = &directory;
            bestLength = key->size();
            rest = path.size() >= key->size() ? path.substr(key->size()) : std::string();
        }
    }
    return best;
}

}  // namespace

void addTrustedDirectory(std::string_view systemPath)
{
    std::string key = hostPath(systemPath);
    if (key.empty()) return;
    key = withClosingSeparator(std::move(key));
    for (const TrustedDirectory& directory : trustedDirectories()) {
        if (directory.key == key) return;
    }
    trustedDirectories().push_back(TrustedDirectory{std::move(key), {}, -1, false, 0});
}

void clearTrustedDirectories()
{
    for (TrustedDirectory& directory : trustedDirectories()) {
        if (directory.fd >= 0 && directory.owned) ::close(directory.fd);
    }
    trustedDirectories().clear();
    for (PassedDirectory& directory : passedDirectories()) ::close(directory.fd);
    passedDirectories().clear();
    for (WalkedDirectory& directory : walkedDirectories()) {
        if (directory.fd >= 0 && directory.owned) ::close(directory.fd);
    }
    walkedDirectories().clear();
    for (const int fd : retiredDescriptors()) ::close(fd);
    retiredDescriptors().clear();
    clearTrustRefusal();
}

bool lastTrustRefusal(TrustRefusal& refusal)
{
    if (!refusalState().set) return false;
    refusal = refusalState().refusal;
    return true;
}

void clearTrustRefusal()
{
    refusalState() = RefusalState{};
}

std::string refusalDescription(const TrustRefusal& refusal)
{
    return refusal.path + ": " + refusal.reason;
}

ErrorCode checkTrustedDirectory(std::string_view systemPath, TrustRefusal& refusal)
{
    clearTrustRefusal();
    // A registered directory, or one below it, as written needs no lookup:
    // its held descriptor (or the walk that makes it) answers.
    std::string path;
    if (detail::asWrittenCandidate(systemPath, false, path)) {
        const detail::Place place = detail::placeOf(withoutClosingSeparator(path));
        if (place.beneath || place.refused != kNoError) {
            // `refusal` stays empty when the walk noted none.
            if (place.refused == kAccessDenied) (void)lastTrustRefusal(refusal);
            return place.refused;
        }
    }
    path = resolvePath(systemPath);
    if (path.empty()) path = ".";
    const detail::Place place = detail::placeOf(withoutClosingSeparator(path));
    ErrorCode error = place.refused;
    if (error == kNoError && !place.beneath) {
        const Walked walked = walkFrom(path, error, true);
        if (walked.fd >= 0 && !walked.borrowed) ::close(walked.fd);
    }
    if (error == kAccessDenied) (void)lastTrustRefusal(refusal);   // empty when none was noted
    return error;
}

namespace detail {

bool trustedOwner(std::uint32_t owner)
{
    return owner == 0 || owner == static_cast<std::uint32_t>(::geteuid());
}

void noteRefusal(std::string path, std::string reason)
{
    RefusalState& state = refusalState();
    state.set = true;
    state.refusal = TrustRefusal{std::move(path), std::move(reason)};
}

int walkTrusted(const std::string& path, bool& lastWasLink, ErrorCode& error, bool judgeLast)
{
    const Walked walked = walkFrom(path, error, judgeLast);
    lastWasLink = walked.lastWasLink;
    if (walked.fd < 0 || !walked.borrowed) return walked.fd;
    const int fd = ::fcntl(walked.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) error = errorFromErrno(errno);
    return fd;
}

Place placeOf(const std::string& hostPath)
{
    Place place;
    place.name = hostPath;
    std::string rest;
    TrustedDirectory* directory = trustedDirectoryOf(hostPath, rest);
    if (directory == nullptr) return place;
    ErrorCode error = kNoError;
    const int fd = heldDescriptor(*directory, error);
    if (fd < 0) {
        // Missing: what is below it is missing too, and the path says so.
        if (error != kPathNotFound) place.refused = kAccessDenied;
        return place;
    }
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    place.dirFd = fd;
    place.name = rest.empty() ? std::string(".") : withoutClosingSeparator(rest);
    place.beneath = true;
    return place;
}

ParentAt::~ParentAt()
{
    if (owned && fd >= 0) ::close(fd);
}

ErrorCode parentOf(const Place& place, ParentAt& parent)
{
    const std::string name = place.name.size() > 1 ? withoutClosingSeparator(place.name) : place.name;
    const std::size_t slash = name.rfind('/');
    if (slash == std::string::npos) {
        parent.fd = place.dirFd;
        parent.owned = false;
        parent.leaf = name;
        return kNoError;
    }
    parent.leaf = name.substr(slash + 1);
    const std::string directory = slash == 0 ? std::string("/") : name.substr(0, slash);
    if (!place.beneath) {
        // Only the last component is acted on; the path to it is the
        // caller's as before.
        parent.fd = place.dirFd;
        parent.owned = false;
        parent.leaf = name;
        return kNoError;
    }
    const int fd = openPathBeneath(place.dirFd, directory, O_PATH | O_DIRECTORY, true);
    if (fd < 0) {
        if (errno == ELOOP || errno == EXDEV) return kAccessDenied;
        return errno == ENOENT || errno == ENOTDIR ? kPathNotFound : errorFromErrno(errno);
    }
    parent.fd = fd;
    parent.owned = true;
    return kNoError;
}

ErrorCode parentOfPath(const std::string& hostPath, ParentAt& parent)
{
    const Place place = placeOf(hostPath);
    if (place.refused != kNoError) return place.refused;
    return parentOf(place, parent);
}

int walkedDirectory(const std::string& path, bool& lastWasLink, ErrorCode& error)
{
    std::vector<WalkedDirectory>& walked = walkedDirectories();
    for (std::size_t i = 0; i < walked.size(); ++i) {
        if (walked[i].path != path) continue;
        if (removedSince(walked[i].fd)) {
            if (walked[i].owned) retiredDescriptors().push_back(walked[i].fd);
            walked.erase(walked.begin() + static_cast<std::ptrdiff_t>(i));
            forgetRemovedPassed();
            break;
        }
        lastWasLink = walked[i].lastWasLink;
        error = kNoError;
        return ::fcntl(walked[i].fd, F_DUPFD_CLOEXEC, 0);
    }
    const Walked reached = walkFrom(path, error, false);
    lastWasLink = reached.lastWasLink;
    if (reached.fd < 0) return -1;
    // Kept for the run; the caller gets a descriptor of its own.
    walkedDirectories().push_back(WalkedDirectory{path, reached.fd, reached.lastWasLink, !reached.borrowed});
    const int fd = ::fcntl(reached.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) error = errorFromErrno(errno);
    return fd;
}

}  // namespace detail

}  // namespace qp::platform
