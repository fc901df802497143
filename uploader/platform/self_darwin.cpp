/*
 * macOS: finds the running program's file through dyld and realpath, and gives a file's device,
 * inode, size and modification time from stat, so that two looks at one path can tell whether a
 * new file took its place.
 */
#include "platform/self.h"

#include "platform/filetime.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <sys/stat.h>
#include <mach-o/dyld.h>
#include <vector>

namespace vellik::platform {

Result<std::string> runningProgram() {
    uint32_t size = 0;
    // The first call, given no buffer, only writes into size the length the path needs.
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> path(size + 1, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0) return makeError("the program's path is unknown");
    // realpath allocates the resolved path; it is copied into a string and then freed.
    char* real = ::realpath(path.data(), nullptr);
    if (real == nullptr) return systemError("realpath", errno);
    std::string resolved = real;
    std::free(real);
    return resolved;
}

Result<FileIdentity> fileIdentity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
    FileIdentity id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::int64_t>(st.st_size);
    // The modification time comes from modifiedTime and is kept as nanoseconds since the epoch.
    id.modifiedNanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 modifiedTime(st).time_since_epoch())
                                 .count();
    return id;
}

}  // namespace vellik::platform
