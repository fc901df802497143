// An anonymous in-memory file that a fuzz target fills with each input, so
// that the code under test meets the bytes as it meets a file on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

// A new such file, or -1; a target makes one and keeps it for every input.
inline int memoryFile(const char* name) { return ::memfd_create(name, MFD_CLOEXEC); }

// Replaces the file's content with data; false when that fails.
inline bool refill(int fd, const std::uint8_t* data, size_t size) {
    if (fd < 0 || ::ftruncate(fd, 0) != 0) return false;
    for (size_t done = 0; done < size;) {
        ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}
