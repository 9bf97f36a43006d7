#include "platform/platform.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

namespace qp::platform {

namespace {

bool existsAsWritten(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The entry of `directory` that equals `component` ignoring ASCII case, the
// first in byte order when there are several; empty when there is none.
std::string findIgnoringCase(const std::string& directory, std::string_view component)
{
    DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
    if (dir == nullptr) return {};
    std::string best;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (!detail::equalIgnoringCase(name, component)) continue;
        if (best.empty() || name < best) best = name;
    }
    ::closedir(dir);
    return best;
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
    // The common case, a path written in the case it exists in, costs one
    // lstat and no directory scan.
    if (path.empty() || existsAsWritten(path)) return path;

    std::string resolved;
    std::size_t pos = 0;
    if (path[0] == '/') {
        resolved = "/";
        pos = 1;
    }
    bool searching = true;   // false once a component is missing: nothing below it exists
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        const std::string_view component = std::string_view(path).substr(pos, end - pos);
        std::string next = resolved;
        if (searching && !component.empty() && component != "." && component != "..") {
            const std::string candidate = resolved + std::string(component);
            if (!existsAsWritten(candidate)) {
                const std::string found = findIgnoringCase(resolved, component);
                if (found.empty()) {
                    searching = false;
                    next += component;
                } else {
                    next += found;
                }
            } else {
                next = candidate;
            }
        } else {
            next += component;
        }
        resolved = std::move(next);
        if (end == path.size()) break;
        resolved += '/';
        pos = end + 1;
    }
    return resolved;
}

}  // namespace qp::platform
