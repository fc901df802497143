#include "discovery/lettercase.h"

#include <dirent.h>
#include <tuple>
#include <utility>
#include <sys/stat.h>

#include "common/files.h"

namespace vellik {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameApartFromCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool present(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

namespace {

// The entry and whether it exists.
std::pair<std::string, bool> lookUp(const std::string& dir, std::string_view name) {
    std::string exact = join(dir, std::string(name));
    if (name.empty() || name == "." || name == "..") return {exact, present(exact)};
    if (present(exact)) return {exact, true};
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return {exact, false};
    std::string best;
    while (dirent* entry = ::readdir(d)) {
        std::string_view candidate = entry->d_name;
        // Several spellings side by side: the first in name order, so the
        // answer does not depend on the order the folder lists them in.
        if (sameApartFromCase(candidate, name) && (best.empty() || candidate < best)) best = candidate;
    }
    ::closedir(d);
    if (best.empty()) return {exact, false};
    return {join(dir, best), true};
}

// Whether every element of relative is a plain name (none empty, "." or "..").
bool plainElements(std::string_view relative) {
    for (size_t at = 0; at <= relative.size();) {
        size_t slash = relative.find('/', at);
        if (slash == std::string_view::npos) slash = relative.size();
        std::string_view element = relative.substr(at, slash - at);
        if (element.empty() || element == "." || element == "..") return false;
        at = slash + 1;
    }
    return true;
}

}  // namespace

std::string findEntry(const std::string& dir, std::string_view name) { return lookUp(dir, name).first; }

std::string findPath(const std::string& base, std::string_view relative) {
    // Mostly the path exists as written: one look at it then answers for
    // every element (the status document asks for every account's save).
    if (plainElements(relative)) {
        std::string whole = join(base, std::string(relative));
        if (present(whole)) return whole;
    }
    std::string path = base;
    bool found = true;
    size_t at = 0;
    while (at < relative.size()) {
        size_t slash = relative.find('/', at);
        if (slash == std::string_view::npos) slash = relative.size();
        std::string_view element = relative.substr(at, slash - at);
        at = slash + 1;
        if (element.empty()) continue;
        if (found) {
            std::tie(path, found) = lookUp(path, element);
        } else {
            path = join(path, std::string(element));
        }
    }
    return path;
}

}  // namespace vellik
