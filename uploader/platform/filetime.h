// A file's modification time with its nanoseconds, from a stat record whose
// field for it is named differently on macOS.
#pragma once

#include <chrono>
#include <sys/stat.h>

namespace vellik::platform {

inline std::chrono::system_clock::time_point modifiedTime(const struct stat& st) {
#ifdef __APPLE__
    const timespec& m = st.st_mtimespec;
#else
    const timespec& m = st.st_mtim;
#endif
    auto since = std::chrono::seconds(m.tv_sec) + std::chrono::nanoseconds(m.tv_nsec);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

}  // namespace vellik::platform
