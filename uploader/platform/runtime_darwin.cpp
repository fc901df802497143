// macOS: the per-user temporary folder that the system makes for each user
// (owner-only, under /var/folders).
#include <climits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace vellik::platform {

std::string runtimeDir() {
    char dir[PATH_MAX] = {};
    size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, dir, sizeof dir);
    if (n == 0 || n > sizeof dir) return "";
    std::string path = dir;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        return "";
    }
    return path;
}

}  // namespace vellik::platform
