// Linux: the user's runtime folder, when the session has one that is truly
// private.
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace vellik::platform {

std::string runtimeDir() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (dir == nullptr || dir[0] != '/') return "";
    struct stat st {};
    if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) return "";
    return dir;
}

}  // namespace vellik::platform
