/*
 * Linux: the running program is the target of /proc/self/exe, and a file's identity comes from
 * stat.
 */
#include "platform/self.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace vellik::platform {

Result<std::string> runningProgram() {
    // realpath resolves the /proc link and every link in its target, returning a buffer freed
    // below.
    char* real = ::realpath("/proc/self/exe", nullptr);
    if (real == nullptr) return systemError("realpath", errno);
    std::string path = real;
    std::free(real);
    return path;
}

Result<FileIdentity> fileIdentity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
    FileIdentity id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::int64_t>(st.st_size);
    // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005.
    id.modifiedNanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return id;
}

}  // namespace vellik::platform
