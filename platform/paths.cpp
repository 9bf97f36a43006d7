#include "platform/paths.hpp"
#include "platform/internal.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/case_variants.hpp"

namespace qp::platform {

namespace {

bool existsAsWritten(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The directory `directory` (empty for the current one, else ending in '/')
// as the case search sees it: probed by path, read with opendir.
class DirectoryAtPath final : public detail::CaseTwinSource {
public:
    explicit DirectoryAtPath(const std::string& directory) : directory_(directory) {}

    std::int64_t directoryBytes() const override
    {
        struct stat info {};
        if (::stat(listingName(), &info) != 0) return -1;
        return static_cast<std::int64_t>(info.st_size);
    }

    Probe probe(const std::string& name) const override
    {
        struct stat info {};
        if (::lstat((directory_ + name).c_str(), &info) == 0) return Probe::exists;
        return errno == ENOENT ? Probe::missing : Probe::unknown;
    }

    DIR* openListing() const override { return ::opendir(listingName()); }

private:
    const char* listingName() const { return directory_.empty() ? "." : directory_.c_str(); }

    const std::string& directory_;
};

// The entry of `directory` that equals `component` (missing as written)
// ignoring ASCII case, the first in byte order when there are several;
// empty when there is none.
std::string findIgnoringCase(const std::string& directory, std::string_view component)
{
    return detail::findCaseTwin(component, true, DirectoryAtPath(directory));
}

// What this run's case-insensitive searches found: the resolved directory
// plus the component as written, and the entry used for it. A hit is used
// only while the component still does not exist as written (the exact name
// always wins) and the entry found still exists; a name that was not found
// is never remembered, since it may be created at any moment. Kept small:
// when full it is simply emptied.
struct FoundEntry {
    std::string key;
    std::string entry;
};
constexpr std::size_t kFoundEntries = 256;

std::vector<FoundEntry>& foundEntries()
{
    static std::vector<FoundEntry> entries;
    return entries;
}

std::string rememberedEntry(const std::string& key)
{
    for (const FoundEntry& found : foundEntries()) {
        if (found.key == key) return found.entry;
    }
    return {};
}

void rememberEntry(std::string key, const std::string& entry)
{
    std::vector<FoundEntry>& entries = foundEntries();
    for (FoundEntry& found : entries) {
        if (found.key == key) {
            found.entry = entry;
            return;
        }
    }
    if (entries.size() >= kFoundEntries) entries.clear();
    entries.push_back(FoundEntry{std::move(key), entry});
}

// The entry of `directory` for `component` when the exact name is missing:
// the one found earlier in this run while it still exists, else a search.
std::string entryIgnoringCase(const std::string& directory, std::string_view component)
{
    std::string key = directory + std::string(component);
    const std::string earlier = rememberedEntry(key);
    if (!earlier.empty() && existsAsWritten(directory + earlier)) return earlier;
    std::string found = findIgnoringCase(directory, component);
    if (!found.empty()) rememberEntry(std::move(key), found);
    return found;
}

// Resolves the components of `rest` (a host path relative to `resolved`,
// which is empty, "/" or ends in '/') one by one: a component that exists as
// written costs one lstat; otherwise its directory is searched ignoring
// case. Below the first component that does not exist nothing is searched.
std::string resolveBelow(std::string resolved, std::string_view rest)
{
    std::size_t pos = 0;
    bool searching = true;
    while (pos <= rest.size()) {
        std::size_t end = rest.find('/', pos);
        if (end == std::string_view::npos) end = rest.size();
        const std::string_view component = rest.substr(pos, end - pos);
        std::string next = resolved;
        if (searching && !component.empty() && component != "." && component != "..") {
            std::string candidate = resolved + std::string(component);
            if (existsAsWritten(candidate)) {
                next = std::move(candidate);
            } else {
                const std::string found = entryIgnoringCase(resolved, component);
                if (found.empty()) {
                    searching = false;
                    next += component;
                } else {
                    next += found;
                }
            }
        } else {
            next += component;
        }
        resolved = std::move(next);
        if (end == rest.size()) break;
        resolved += '/';
        pos = end + 1;
    }
    return resolved;
}

std::string resolveHost(const std::string& path)
{
    // The common case, a path written in the case it exists in, costs one
    // lstat and no directory scan.
    if (path.empty() || existsAsWritten(path)) return path;
    if (path[0] == '/') return resolveBelow("/", std::string_view(path).substr(1));
    return resolveBelow("", path);
}

// The caller spellings of this run: the host form of a name as shown, and
// the host path it was found under. Few entries (the names of one command
// line and the message being processed), so a plain list.
struct Spelling {
    std::string shown;
    std::string found;
};

std::vector<Spelling>& spellings()
{
    static std::vector<Spelling> list;
    return list;
}

const Spelling* recordedSpelling(const std::string& path)
{
    for (const Spelling& entry : spellings()) {
        if (entry.shown == path) return &entry;
    }
    return nullptr;
}

}  // namespace

std::string hostPath(std::string_view systemPath)
{
    std::size_t start = 0;
    if (systemPath.size() >= 2 && systemPath[1] == ':') {
        const char drive = systemPath[0];
        if ((drive >= 'a' && drive <= 'z') || (drive >= 'A' && drive <= 'Z')) start = 2;
    }
    std::string path(systemPath.substr(start));
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    return path;
}

std::string resolvePath(std::string_view systemPath)
{
    const std::string path = hostPath(systemPath);
    if (!spellings().empty()) {
        if (const Spelling* entry = recordedSpelling(path)) return entry->found;
    }
    return resolveHost(path);
}

void useCallerSpelling(std::string_view shown, std::string_view typed)
{
    if (shown.size() != typed.size() || !detail::equalIgnoringCase(shown, typed)) return;
    const std::string shownHost = hostPath(shown);
    dropCallerSpelling(shown);
    if (shownHost.empty()) return;
    // A pattern names no one file: its directory is searched as typed.
    const std::size_t slash = shownHost.rfind('/');
    const std::string_view last = std::string_view(shownHost).substr(slash == std::string::npos ? 0 : slash + 1);
    if (last.find_first_of("*?") != std::string_view::npos) return;
    // The typed name usually exists as typed: one lstat settles it.
    std::string found = hostPath(typed);
    if (!existsAsWritten(found)) {
        found = resolveHost(found);
        if (!existsAsWritten(found)) return;
    }
    spellings().push_back(Spelling{shownHost, std::move(found)});
}

void dropCallerSpelling(std::string_view shown)
{
    const std::string shownHost = hostPath(shown);
    std::vector<Spelling>& list = spellings();
    for (std::size_t i = 0; i < list.size();) {
        if (list[i].shown == shownHost) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

namespace detail {

bool asWrittenCandidate(std::string_view systemPath, bool directoryOnly, std::string& host)
{
    host = hostPath(systemPath);
    if (host.empty()) return false;
    if (spellings().empty()) return true;
    if (!directoryOnly) return recordedSpelling(host) == nullptr;
    const std::size_t slash = host.rfind('/');
    if (slash == std::string::npos || slash == 0) return true;
    return recordedSpelling(host.substr(0, slash)) == nullptr;
}

std::string resolveParent(std::string_view systemPath)
{
    const std::string path = hostPath(systemPath);
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    if (slash == 0) return path;
    std::string directory = resolvePath(path.substr(0, slash));
    directory += path.substr(slash);
    return directory;
}

void forgetSpellingOf(const std::string& hostPath)
{
    std::vector<Spelling>& list = spellings();
    for (std::size_t i = 0; i < list.size();) {
        if (list[i].found == hostPath) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

}  // namespace detail

}  // namespace qp::platform
