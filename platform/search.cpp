#include "platform/search.hpp"
#include "platform/internal.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace qp::platform {

namespace {

char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// '*' matches any run of bytes, '?' exactly one, everything else itself
// ignoring ASCII case. Iterative with one backtrack point, so no pattern can
// make it slow.
bool globMatch(std::string_view pattern, std::string_view name)
{
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t starP = std::string_view::npos;
    std::size_t starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || upper(pattern[p]) == upper(name[n]))) {
            ++p;
            ++n;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// A trailing ".*" also accepts a name without any extension, so "*.*" matches
// every name and "msg*.*" matches "msg1" as well as "msg1.txt".
bool nameMatches(std::string_view pattern, std::string_view name)
{
    if (globMatch(pattern, name)) return true;
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*") {
        const std::string_view stem = pattern.substr(0, pattern.size() - 2);
        return name.find('.') == std::string_view::npos && globMatch(stem, name);
    }
    return false;
}

bool hasWildcard(std::string_view text)
{
    return text.find_first_of("*?") != std::string_view::npos;
}

bool isKind(const std::string& path, SearchKind kind)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    return kind == SearchKind::files ? S_ISREG(info.st_mode) : S_ISDIR(info.st_mode);
}

// The kind of a listed entry: the type the listing gives answers for a
// regular file or a directory at no cost; a symbolic link counts as what
// it points to, and a file system that gives no type is asked.
bool entryIsKind(unsigned char type, const std::string& path, SearchKind kind)
{
    if (type == DT_REG) return kind == SearchKind::files;
    if (type == DT_DIR) return kind == SearchKind::directories;
    if (type != DT_LNK && type != DT_UNKNOWN) return false;
    return isKind(path, kind);
}

bool isDirectory(const std::string& path)
{
    struct stat info {};
    return ::stat(path.empty() ? "." : path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

ErrorCode DirectorySearch::first(std::string_view pattern, SearchKind kind, std::string& name)
{
    close();
    const std::string host = hostPath(pattern);
    const std::size_t slash = host.rfind('/');
    const std::string directoryPart = slash == std::string::npos ? std::string() : host.substr(0, slash + 1);
    const std::string last = slash == std::string::npos ? host : host.substr(slash + 1);
    std::vector<std::string> found;
    if (kind == SearchKind::files && !last.empty() && last.front() != '.' && detail::isUnnamedStandardInput(pattern)) {
        // The unnamed copy of standard input is found under the name that
        // stands for it, though no entry of that name exists: nothing on
        // the disk is asked.
        names_.push_back(last);
        nextIndex_ = 1;
        open_ = true;
        name = last;
        return kNoError;
    }
    const std::string directory = resolvePath(directoryPart);
    if (!isDirectory(directory)) return kPathNotFound;
    if (last.empty() || last.front() == '.') return kFileNotFound;

    if (!hasWildcard(last)) {
        // A plain name is looked up, not scanned for: the resolved path gives
        // the name in the case it exists in.
        const std::string resolved = resolvePath(directory + last);
        const std::string entry = resolved.substr(resolved.rfind('/') + 1);
        if (entry.front() != '.' && detail::equalIgnoringCase(entry, last) && isKind(resolved, kind)) {
            found.push_back(entry);
        }
    } else {
        DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
        if (dir == nullptr) return detail::errorForPath(errno, directory);
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view entryName = entry->d_name;
            if (entryName.front() == '.') continue;   // hidden, and "." and ".."
            if (!nameMatches(last, entryName)) continue;
            std::string candidate(entryName);
            if (!entryIsKind(entry->d_type, directory + candidate, kind)) continue;
            found.push_back(std::move(candidate));
        }
        ::closedir(dir);
    }
    if (found.empty()) return kFileNotFound;

    std::sort(found.begin(), found.end());
    names_ = std::move(found);
    nextIndex_ = 1;
    open_ = true;
    name = names_[0];
    return kNoError;
}

ErrorCode DirectorySearch::next(std::string& name)
{
    if (!open_ || nextIndex_ >= names_.size()) return kNoMoreFiles;
    name = names_[nextIndex_++];
    return kNoError;
}

void DirectorySearch::close()
{
    names_.clear();
    nextIndex_ = 0;
    open_ = false;
}

}  // namespace qp::platform
