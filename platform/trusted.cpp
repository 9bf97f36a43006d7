// trusted.cpp - the trusted walk, the directories it holds, and the places
// names below them are reached from.
#include "platform/trusted.hpp"
#include "platform/internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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
constexpr std::string_view kChanged = "changed while it was checked";

// A registered trusted directory: its key (the host path as written, with
// one closing '/'), and once walked, the descriptor held for the run and
// the resolved spelling of the key.
struct TrustedDirectory {
    std::string key;
    std::string resolved;
    int fd = -1;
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
};

std::vector<WalkedDirectory>& walkedDirectories()
{
    static std::vector<WalkedDirectory> list;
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

int openRoot()
{
    return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// One walk in progress: the directory reached, its path as walked (for the
// texts), and whether its entries must belong to root or this account.
class Walk {
public:
    ~Walk()
    {
        if (fd_ >= 0) ::close(fd_);
    }

    ErrorCode run(const std::string& absolute, bool& lastWasLink, bool judgeLast)
    {
        lastWasLink = false;
        if (const ErrorCode rc = restartAtRoot(); rc != kNoError) return rc;
        std::deque<std::string> todo;
        pushComponents(todo, absolute);
        int links = 0;
        while (!todo.empty()) {
            const std::string component = todo.front();
            todo.pop_front();
            if (component == ".") continue;
            const bool last = todo.empty();
            std::string entry = component;
            struct stat info {};
            if (::fstatat(fd_, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                const int failure = errno;
                if (failure != ENOENT || component == "..") return failure == ENOENT ? kPathNotFound : errorFromErrno(failure);
                entry = detail::caseTwinIn(fd_, component, true);
                if (entry.empty() || ::fstatat(fd_, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return kPathNotFound;
            }
            const std::string shown = component == ".." ? parentText(at_) : joined(at_, entry);
            if (onlyTrustedEntries_ && component != ".." && !detail::trustedOwner(static_cast<std::uint32_t>(info.st_uid))) {
                return refuse(shown, kForeignInSticky);
            }
            if (S_ISLNK(info.st_mode)) {
                if (!detail::trustedOwner(static_cast<std::uint32_t>(info.st_uid))) return refuse(shown, kForeignLink);
                if (++links > kMostLinks) return refuse(shown, kTooManyLinks);
                std::string target(PATH_MAX, '\0');
                const ssize_t n = ::readlinkat(fd_, entry.c_str(), target.data(), target.size());
                if (n <= 0) return errorFromErrno(errno);
                target.resize(static_cast<std::size_t>(n));
                if (last) lastWasLink = true;
                pushComponents(todo, target);
                if (target.front() == '/') {
                    if (const ErrorCode rc = restartAtRoot(); rc != kNoError) return rc;
                }
                continue;
            }
            if (!S_ISDIR(info.st_mode)) return kPathNotFound;
            const int next = ::openat(fd_, entry.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) return errno == ENOENT || errno == ENOTDIR ? kPathNotFound : errorFromErrno(errno);
            struct stat opened {};
            if (::fstat(next, &opened) != 0 || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) {
                ::close(next);
                return refuse(shown, kChanged);
            }
            ::close(fd_);
            fd_ = next;
            at_ = shown;
            // The directory reached last is judged only as far as its
            // writers go when the caller judges its owner itself (a user's
            // mailbox directory, a spool target).
            if (const ErrorCode rc = judge(opened, !todo.empty() || judgeLast); rc != kNoError) return rc;
        }
        return kNoError;
    }

    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    ErrorCode restartAtRoot()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = openRoot();
        at_ = "/";
        if (fd_ < 0) return errorFromErrno(errno);
        struct stat info {};
        if (::fstat(fd_, &info) != 0) return errorFromErrno(errno);
        return judge(info);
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
    std::string at_;
    bool onlyTrustedEntries_ = false;
};

std::string absoluteOf(const std::string& path)
{
    if (!path.empty() && path.front() == '/') return path;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
    return joined(cwd, path);
}

// A held directory that was removed since (tests and dry runs remove and
// make directories within one process) is walked again.
bool removedSince(int fd)
{
    struct stat info {};
    return ::fstat(fd, &info) != 0 || info.st_nlink == 0;
}

// The held descriptor of a registered directory, walked at its first use:
// the descriptor, or -1 with `error` (kPathNotFound: not there (yet)).
int heldDescriptor(TrustedDirectory& directory, ErrorCode& error)
{
    error = kNoError;
    if (directory.fd >= 0 && !removedSince(directory.fd)) return directory.fd;
    // A descriptor given out once stays open for the run: a clean-up
    // registration may still name an entry through it.
    if (directory.fd >= 0) retiredDescriptors().push_back(directory.fd);
    directory.fd = -1;
    bool lastWasLink = false;
    const int fd = detail::walkTrusted(directory.key, lastWasLink, error, true);
    if (fd < 0) return -1;
    directory.fd = fd;
    directory.resolved = withClosingSeparator(resolvePath(directory.key));
    return fd;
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
    trustedDirectories().push_back(TrustedDirectory{std::move(key), {}, -1});
}

void clearTrustedDirectories()
{
    for (TrustedDirectory& directory : trustedDirectories()) {
        if (directory.fd >= 0) ::close(directory.fd);
    }
    trustedDirectories().clear();
    for (WalkedDirectory& directory : walkedDirectories()) {
        if (directory.fd >= 0) ::close(directory.fd);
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
    std::string path = resolvePath(systemPath);
    if (path.empty()) path = ".";
    const detail::Place place = detail::placeOf(withoutClosingSeparator(path));
    ErrorCode error = place.refused;
    if (error == kNoError && !place.beneath) {
        bool lastWasLink = false;
        const int fd = detail::walkTrusted(path, lastWasLink, error, true);
        if (fd >= 0) ::close(fd);
    }
    if (error == kAccessDenied) (void)lastTrustRefusal(refusal);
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
    const std::string absolute = absoluteOf(path);
    if (absolute.empty()) {
        error = errorFromErrno(errno);
        return -1;
    }
    Walk walk;
    error = walk.run(absolute, lastWasLink, judgeLast);
    if (error != kNoError) return -1;
    return walk.release();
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
            ::close(walked[i].fd);
            walked.erase(walked.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
        lastWasLink = walked[i].lastWasLink;
        error = kNoError;
        return ::fcntl(walked[i].fd, F_DUPFD_CLOEXEC, 0);
    }
    const int fd = walkTrusted(path, lastWasLink, error, false);
    if (fd < 0) return -1;
    const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (kept >= 0) walkedDirectories().push_back(WalkedDirectory{path, kept, lastWasLink});
    return fd;
}

}  // namespace detail

}  // namespace qp::platform
